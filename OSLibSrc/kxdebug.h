// The portability library's debug and error log: a debug log and an error log in files of their own,
// configured through the configuration module (kxconfig.h) and the environment. Every so many lines the
// size of a log is checked; an oversized log starts the rotation command once per process, and while a log
// cannot be written its lines go to a small overflow file instead ("error_junk", "debug_junk" in /tmp).
//
// Line format: "%-20.20s,%-24.24s,%c," (process name, ctime without its line end, type letter: E error,
// M debug level >= 0, D negative level) followed by the message (at most 2047 characters), which carries
// its own line end. Settings: DebugStdDeviceEnable, DebugLevel, DebugDebugLogEnable,
// DebugDebugLogFileName, DebugErrorLogEnable, DebugErrorLogFileName, DebugCheckSizeLineNumber,
// DebugMaxLogFileSize. Environment: STDOUT, ZUM_TEST_ALLOW_LARGE_LOG_FILES.
//
// Process-wide state without a lock: meant for one thread. Nothing is written to a file before KXDebugInit.
#pragma once

constexpr int KXDEBUG_NAME_SIZE = 65;
constexpr int KXDEBUG_DEFAULT_LEVEL = 10;
constexpr int KXDEBUG_DEFAULT_CHECK_LINES = 1000;
constexpr int KXDEBUG_DEFAULT_MAX_SIZE = 2 * 1024 * 1024;
constexpr int KXDEBUG_MESSAGE_SIZE = 2048;

// 0, or -270 when the log directory ("<home>//tmp/log") can be neither found nor created.
int KXDebugInit(const char* processName, int fileOnly);
int KXDebugQuit();

// Results carry no meaning (0).
int KX_Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
int KX_Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int KX_Message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when the settings enabled both the debug and the error log.
int KXDebugIsLogging();
// 1 when the log file may be written, 0 when not (missing, or too large after a rotation was started).
int _KXDebugInfoCheckLogSize(const char* path, int mayRotate);
// Prints the help text of "DESC", "ENV", "CONFIG" or "FILES" with puts; 0.
int KXDebugHelp(const char* topic);

// Test hooks. The folder of the overflow files ("/tmp" by default; null restores it), and the sleep the
// size check makes after an oversized log (5 seconds; null restores KXSleep).
void KXDebugSetOverflowDir(const char* dir);
void KXDebugSetSleepFunction(int (*sleepFn)(unsigned int seconds));
// Puts every process-wide value (record, counters, once-flags) back to its state at program start.
void KXDebugResetState();
// Read-only views for tests and diagnostics.
const char* KXDebugLogDirectory();
const char* KXDebugDebugLogPath();
const char* KXDebugErrorLogPath();
const char* KXDebugProcessName();
