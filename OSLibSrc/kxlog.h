// The run-time log: one line per DBG call, to standard output and to "log1.dat" / "log2.dat" in the log
// directory (the client root directory). Nothing is written before the first InitLog.
//
// Line format: "T%x %s L%d " (thread handle in lower-case hex, local time "dd-mm-yyyy hh:mm:ss", level)
// followed by the caller's message as formatted; no line end is added. Messages are cut to 8347 characters.
// Only levels >= gLogLevel (30) are written. The first file takes 1,000,000 lines after it was opened;
// each later file takes 1,000,001 lines before the log switches to the other name, which is emptied first.
// A "log1.dat" larger than 499,999,999 bytes at start-up is emptied, otherwise appended to.
//
// Any thread may call DBG / DbgPerror at any time; one lock keeps lines whole. Never log secrets.
#pragma once

// The lowest level that is written (30). Levels: 6 traces, 10 protocol dumps, 20 information,
// 30 notable events, 40 errors. Nothing changes it at run time.
extern int gLogLevel;

// Where the log files go: an absolute directory (created with mode 0700 and parents when missing).
// Call before InitLog; afterwards (or with a null/empty/relative path) it changes nothing and returns -1.
// Without it InitLog uses KXDefaultClientRootDir() (kxos.h).
int KXSetLogDirectory(const char* dir);

// Copies the log directory in use (or the one InitLog will use) into buf, NUL-terminated and cut to
// size - 1; returns the full length, or -1 when buf is null or size < 1.
int KXGetLogDirectory(char* buf, int size);

// Test hook: whether lines are also written to standard output (default on).
void KXLogSetStdout(bool on);

// Opens the log on the first call (always returns 0); later calls only log "already called init\n" (30):
// the application and the engine thread both open it, which is no error.
int InitLog(void);

// Writes one line when level >= gLogLevel and the log is open; always returns 0. The format carries its
// own "\n". Must not be called from code that runs while the log's lock is held.
int DBG(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs "Error str: [%s]\n" at level 40 with strerror(errno). The label is not written. Returns 0.
int DbgPerror(const char* label);

// Logs the lowest free descriptor and the heap growth since InitLog (shut-down report). Returns 0.
int DebugPrintRcInfo(void);

// Writes the current local time as "dd-mm-yyyy hh:mm:ss" into dst (at least 20 bytes); returns the
// count of characters written (19 for years 1000 to 9999).
int KXSerializeLocalTime(char* dst);
