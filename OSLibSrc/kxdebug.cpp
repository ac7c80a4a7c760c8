/*
 * Formats error, debug and message lines, puts process name, time and a type letter in front, and
 * sends them to the standard streams and to two log files of limited size. KXDebugInit has to run
 * first for the files, because an empty path makes WriteToLog return at once. KX_Panic feeds the
 * error log, KX_Debug and KX_Message feed the debug log through DebugLine, and both paths meet in
 * WriteToLog. That function counts lines, has _KXDebugInfoCheckLogSize measure the file at
 * intervals and switches the log off or on; while it is off, lines go to an overflow file. The
 * state is process-wide and unlocked. Some helpers call KX_Panic themselves, so once-only flags
 * are set before those calls to stop endless recursion.
 */
#include "kxdebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kxconfig.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxvector.h"

namespace {

struct _KXDebugPrivateData {
    // Non-zero copies lines to the terminal: debug lines to standard output, error lines to
    // standard error.
    unsigned char stdDevice;
    char logDir[KXCONFIG_PATH_SIZE];
    // Below 1, KX_Debug and KX_Message give no output at all.
    int debugLevel;
    unsigned char debugLog;
    char debugPath[KXCONFIG_PATH_SIZE];
    unsigned char errorLog;
    char errorPath[KXCONFIG_PATH_SIZE];
    char processName[KXDEBUG_NAME_SIZE];
    // What KXDebugIsLogging returns: the state of both log settings as KXDebugInit read them.
    unsigned char logging;
    // Lines written between two size checks of a log.
    int checkLines;
    // In bytes; a file of exactly this size still passes.
    int maxSize;
};

constexpr const char* kUnknownProcess = "KXUnknownProcess";
constexpr const char* kRotateCommand = "/etc/cron.hourly/cron.logrotate.hourly";
constexpr const char* kModuleName = "OSLibSrc/KXDebugInfo";
constexpr int kInitialLineCount = 99999;
constexpr int kOverflowLines = 100;

// The braces zero the rest, so the paths start empty, and that marks the module as not initialised
// for WriteToLog.
_KXDebugPrivateData Defaults() {
    _KXDebugPrivateData d{};
    d.debugLevel = KXDEBUG_DEFAULT_LEVEL;
    d.debugLog = 1;
    d.errorLog = 1;
    snprintf(d.processName, sizeof d.processName, "%s", kUnknownProcess);
    d.checkLines = KXDEBUG_DEFAULT_CHECK_LINES;
    d.maxSize = KXDEBUG_DEFAULT_MAX_SIZE;
    return d;
}

_KXDebugPrivateData gDbg = Defaults();

// Starts far above the usual check interval, so the first debug line written already triggers a
// size check. KXDebugInit gives the error counter a different start.
int nDebugLogLines = kInitialLineCount;
int nErrorLogLines = kInitialLineCount;
// These tell whether the file can be used at present, while debugLog and errorLog in gDbg tell
// whether the log is wanted. WriteToLog changes only these.
unsigned char bAllowDebug = 1;
unsigned char bAllowPanic = 1;
unsigned char reported_log_file_error = 0;
unsigned char reported_error_file_problem = 0;
// One rotation per process, shared by both logs, until KXDebugResetState.
unsigned char haveForkedLogRotate = 0;
unsigned char been_here = 0;
int nTmpErrorLines = 0;
int nTmpDebugLines = 0;
int gbUseSyslog = 0;

std::string gOverflowDir = "/tmp";
int (*gSleep)(unsigned int) = KXSleep;

// One of the two logs: which flags, counters and files it uses.
struct LogKind {
    const char* path;
    // This and the two counters are pointers, so WriteToLog changes the module's own state even
    // though it gets a const LogKind.
    unsigned char* allow;
    int* lines;
    int* tmpLines;
    const char* overflowName;
    const char* tooBig;
};

LogKind ErrorKind() {
    return {gDbg.errorPath, &bAllowPanic, &nErrorLogLines, &nTmpErrorLines, "error_junk",
            "too big.  Saving 100 lines to tmp/error_junk"};
}
LogKind DebugKind() {
    return {gDbg.debugPath, &bAllowDebug, &nDebugLogLines, &nTmpDebugLines, "debug_junk",
            "too big.  Saving 100 lines to tmp/debug_junk"};
}

std::string Prefix(char type) {
    time_t now = time(nullptr);
    char when[64] = "";
    ctime_r(&now, when);
    // ctime_r ends its text with a line break, which would split the log line.
    when[strcspn(when, "\n")] = '\0';
    char prefix[80];
    // Fixed columns: 20 for the name, 24 for the time and one for the type, each with a comma,
    // make 48 characters. "KXUnknownProcess" is padded with four blanks, and a longer name is cut
    // at 20.
    snprintf(prefix, sizeof prefix, "%-20.20s,%-24.24s,%c,", gDbg.processName, when, type);
    return prefix;
}

// Never through a link, a hard link or a FIFO planted at the log's name.
FILE* OpenAppend(const char* path) {
    int fd = KXOpenAppendOwnFile(path, false);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
    // Once fdopen succeeds, the stream owns the descriptor; only when it fails must the descriptor
    // be closed here.
    if (!f && fd >= 0) close(fd);
    return f;
}

// Opening the log for each line means that no old file is held open across a rotation.
bool AppendToFile(const char* path, const std::string& text) {
    FILE* f = OpenAppend(path);
    if (!f) return false;
    bool ok = KXFWrite(text.data(), 1, text.size(), f) == text.size();
    // Output is buffered, so a full disk may show only at the close. The close stands first in the
    // expression so that it also runs after a short write.
    return KXFClose(f) == 0 && ok;
}

// The overflow files lie in a folder everyone may write to: never follow a link planted there, and only
// ever write a plain file of our own that no one else may write to.
void WriteOverflow(const LogKind& k, const std::string& line) {
    std::string path = gOverflowDir + "/" + k.overflowName;
    ++*k.tmpLines;
    // The first 100 lines are appended; the 101st sets the counter back to 0, empties the file and
    // becomes its first line. This bounds the file however long the log stays off.
    bool restart = *k.tmpLines > kOverflowLines;
    if (restart) *k.tmpLines = 0;
    int fd = KXOpenAppendOwnFile(path.c_str(), false);
    if (fd < 0) return;
    struct stat st;
    // Tests the open descriptor, not the name, so the file cannot be exchanged between test and
    // write. It must also come before ftruncate, or a file that fails the test would be emptied.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return;
    }
    if (restart && ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    // A failure is dropped: reporting it through KX_Panic could lead straight back to this
    // function.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

void WriteNotice(const LogKind& k, const std::string& line, size_t prefixLen, const char* notice) {
    if (gbUseSyslog) return;
    FILE* f = OpenAppend(k.path);
    if (!f) return;
    // When the log has just been switched on again, the current line has not been written yet and
    // goes in here. When it has just been switched off, the line is already in the file and only
    // the notice is added.
    if (*k.allow) KXFWrite(line.data(), 1, line.size(), f);
    std::string prefix = line.substr(0, prefixLen);
    KXFPrintf(f, "%s%s log file %s\n", prefix.c_str(), prefix.c_str(), notice);
    KXFClose(f);
}

// The file side of a line, shared by both logs.
void WriteToLog(const LogKind& k, bool isError, const std::string& line, size_t prefixLen) {
    if (!k.path[0]) return;  // not initialised: no file to write
    // While the log is on, lines are appended, and a check that may rotate runs once the counter
    // passes checkLines: with 1000, on the 1001st line. While it is off, lines are only counted,
    // and the check may switch the log on again but never rotates.
    if (*k.allow) {
        bool written = gbUseSyslog || AppendToFile(k.path, line);
        if (!written) {
            // Stop writing to the file until a size check finds it usable; the overflow file keeps the lines.
            *k.allow = 0;
            if (isError) {
                // Goes to standard error directly, because KX_Panic would come back here for the
                // same broken log.
                if (!reported_error_file_problem) {
                    reported_error_file_problem = 1;
                    if (gDbg.stdDevice)
                        fprintf(stderr, "%s: cannot open panic log file [%s] for logging\n %s", "KX_Panic", k.path,
                                line.c_str());
                }
            } else if (!reported_log_file_error) {
                // The report goes to the error log, not this one. The flag is set first and keeps
                // it to a single report.
                reported_log_file_error = 1;
                KX_Panic("%s: cannot open debug log file [%s] for logging : \n  %s", "KX_Debug", k.path,
                         line.c_str());
            }
        } else if (++*k.lines > gDbg.checkLines) {
            *k.lines = 0;
            *k.allow = static_cast<unsigned char>(_KXDebugInfoCheckLogSize(k.path, 1));
            if (!*k.allow) WriteNotice(k, line, prefixLen, k.tooBig);
        }
    } else if (++*k.lines > gDbg.checkLines) {
        *k.lines = 0;
        *k.allow = static_cast<unsigned char>(_KXDebugInfoCheckLogSize(k.path, 0));
        if (*k.allow) WriteNotice(k, line, prefixLen, "writable.  Using log file again.");
    }
    // Tested after the steps above, so the line that switched the log off is saved too, while one
    // that switched it on is not stored twice.
    if (!*k.allow) WriteOverflow(k, line);
}

void DebugLine(int level, const char* message) {
    // KX_Message relies on this test, since it formats without checking the level.
    if (gDbg.debugLevel < 1 || level > gDbg.debugLevel) return;
    if (!gDbg.stdDevice && !gDbg.debugLog) return;
    // Only negative levels are marked 'D'; level 0 and above, KX_Message included, get 'M'.
    std::string prefix = Prefix(level >= 0 ? 'M' : 'D');
    std::string line = prefix + message;
    if (gDbg.stdDevice) fputs(line.c_str(), stdout);
    if (!gDbg.debugLog) return;
    WriteToLog(DebugKind(), false, line, prefix.size());
}

int ReadFlag(const char* key, unsigned char current) {
    int v = KXConfig_GetInteger(key, 0);
    // Any non-zero number becomes 1; a missing setting keeps the current value.
    return v == KXCONFIG_NOT_SET ? current : (v != 0);
}

int ReadInt(const char* key, int current) {
    int v = KXConfig_GetInteger(key, 0);
    return v == KXCONFIG_NOT_SET ? current : v;
}

void LogPath(char* out, const char* key, const char* fallback) {
    // The configured name is placed below the log directory. One of 128 or more characters does
    // not fit, so the fallback name is used.
    char name[128];
    int size = sizeof name;
    if (KXConfig_GetString(key, 0, name, &size) == 0)
        KXBuildPath(out, KXCONFIG_PATH_SIZE, "%s/%s", gDbg.logDir, name);
    else
        KXBuildPath(out, KXCONFIG_PATH_SIZE, "%s/%s", gDbg.logDir, fallback);
}

}  // namespace

int KXDebugInit(const char* processName, int fileOnly) {
    // The result is not needed: if it fails, KXConfig_StartPoint gives the default home and the
    // reads below keep the defaults.
    KXConfig_Init();
    // Settings start afresh, but the allow flags, the debug line counter and the once-only flags
    // carry over; KXDebugResetState resets those.
    gDbg = Defaults();
    if (processName) snprintf(gDbg.processName, sizeof gDbg.processName, "%s", processName);
    KXBuildPath(gDbg.logDir, sizeof gDbg.logDir, "%s/%s", KXConfig_StartPoint(), "/tmp/log");

    gDbg.stdDevice = static_cast<unsigned char>(ReadFlag("DebugStdDeviceEnable", gDbg.stdDevice));
    gDbg.debugLog = static_cast<unsigned char>(ReadFlag("DebugDebugLogEnable", gDbg.debugLog));
    gDbg.debugLevel = ReadInt("DebugLevel", gDbg.debugLevel);
    LogPath(gDbg.debugPath, "DebugDebugLogFileName", "kxdebug.log");
    gDbg.errorLog = static_cast<unsigned char>(ReadFlag("DebugErrorLogEnable", gDbg.errorLog));
    if (fileOnly) gDbg.errorLog = 1;
    LogPath(gDbg.errorPath, "DebugErrorLogFileName", "kxerror.log");
    gDbg.checkLines = ReadInt("DebugCheckSizeLineNumber", gDbg.checkLines);
    // Ten below the limit, so the eleventh error line written brings the first size check instead
    // of a whole interval passing.
    nErrorLogLines = gDbg.checkLines - 10;
    gDbg.maxSize = ReadInt("DebugMaxLogFileSize", gDbg.maxSize);
    // Taken before the overrides below, so the STDOUT variable does not change what
    // KXDebugIsLogging returns.
    gDbg.logging = gDbg.debugLog && gDbg.errorLog;

    // fileOnly wins, and STDOUT is then not looked at. Otherwise its mere presence counts, even
    // with an empty value, and moves debug output from the file to the terminal while errors still
    // reach their log.
    if (fileOnly) {
        gDbg.stdDevice = 0;
        gDbg.debugLog = 1;
        gDbg.errorLog = 1;
    } else if (getenv("STDOUT")) {
        gDbg.errorLog = 1;
        gDbg.stdDevice = 1;
        gDbg.debugLog = 0;
    }
    if (gbUseSyslog) {
        snprintf(gDbg.debugPath, sizeof gDbg.debugPath, "%s", "/var/log/messages");
        snprintf(gDbg.errorPath, sizeof gDbg.errorPath, "%s", "/var/log/messages");
        return 0;
    }
    struct stat st;
    if (KXStat(gDbg.logDir, &st) == 0) return 0;
    const char* verb = "access";
    if (errno == ENOENT) {
        // The directory sits two levels below the home, so its parent may be missing too.
        if (KXMkDirParents(gDbg.logDir, 0755) == 0) return 0;
        verb = "create";
    }
    // The settings stay in force after this failure. Later calls still work, and a line whose log
    // cannot be opened goes to the overflow file.
    fprintf(stderr, "%d %s: cannot %s directory [%s] %s\n", KXGetPid(), "KXDebugInit", verb, gDbg.logDir,
            strerror(errno));
    return KX_ERROR_DIR_ACCESS;
}

// Nothing to release, as the log files are closed again after each line.
int KXDebugQuit() { return 0; }

// Logs and returns; it does not end the process, so callers must handle the error themselves. A
// message longer than the buffer is cut.
int KX_Panic(const char* format, ...) {
    char message[KXDEBUG_MESSAGE_SIZE] = "";
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // Printed without a prefix whatever the settings are. With stdDevice set, the prefixed line
    // goes to standard error as well.
    fputs(message, stdout);
    if (!gDbg.stdDevice && !gDbg.errorLog) return 0;
    std::string prefix = Prefix('E');
    std::string line = prefix + message;
    if (gDbg.stdDevice) fputs(line.c_str(), stderr);
    if (!gDbg.errorLog) return 0;
    WriteToLog(ErrorKind(), true, line, prefix.size());
    return 0;
}

int KX_Debug(int level, const char* format, ...) {
    // Tested before formatting, so a suppressed call costs little. With debugLevel 40, level 90 is
    // dropped, while 40 and below pass.
    if (gDbg.debugLevel < 1 || level > gDbg.debugLevel) return 0;
    char message[KXDEBUG_MESSAGE_SIZE] = "";
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    DebugLine(level, message);
    return 0;
}

int KX_Message(const char* format, ...) {
    char message[KXDEBUG_MESSAGE_SIZE] = "";
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // Level 0 passes whenever debugLevel is 1 or more.
    DebugLine(0, message);
    return 0;
}

int KXDebugIsLogging() { return gDbg.logging ? 1 : 0; }

// Returns 1 when the log may be written and 0 when it should be switched off. It may block the
// caller for five seconds.
int _KXDebugInfoCheckLogSize(const char* path, int mayRotate) {
    if (!path || !*path) return 0;
    struct stat st;
    if (KXStat(path, &st) != 0) {
        if (!been_here) {
            // Set before KX_Panic, which can reach this function again through the error log.
            been_here = 1;
            KX_Panic("%d %s:%d KXStat(%s) error %s\n", KXGetPid(), kModuleName, __LINE__, path, strerror(errno));
        }
        return 0;
    }
    // Compared in 64 bits, so the size of a very large file is not cut.
    if (static_cast<int64_t>(st.st_size) <= static_cast<int64_t>(gDbg.maxSize)) return 1;
    if (mayRotate && !haveForkedLogRotate) {
        // Set before KX_Panic for the same reason: a nested call then finds it set and does not
        // fork again.
        haveForkedLogRotate = 1;
        KX_Panic("%d %s:%d file %s too large %lu\n", KXGetPid(), kModuleName, __LINE__, path,
                 static_cast<unsigned long>(st.st_size));
        // Presence alone counts. It skips the rotation, but the wait and the result of 1 stay the
        // same.
        if (!getenv("ZUM_TEST_ALLOW_LARGE_LOG_FILES")) {
            // Made before the fork: the child may only make async-signal-safe calls.
            char failed[256];
            int n = snprintf(failed, sizeof failed, "%s: cannot run command [%s]!\n", "_KXDebugInfoCheckLogSize",
                             kRotateCommand);
            pid_t pid = fork();
            if (pid < 0) {
                KX_Panic("%s: cannot fork new process!\n", "_KXDebugInfoCheckLogSize");
            } else if (pid == 0) {
                // Returns only if the shell itself cannot be started; a script that fails is the
                // shell's to report.
                execl("/bin/sh", "sh", "-c", kRotateCommand, static_cast<char*>(nullptr));
                ssize_t w = write(STDERR_FILENO, failed, n > 0 ? static_cast<size_t>(n) : 0);
                (void)w;
                // Not exit, which would flush the copy of the parent's stdio buffers and print
                // that text twice.
                _exit(255);
            }
        }
        // Gives the script time to work. The file is not measured again here; if it is still too
        // large, the next check returns 0.
        gSleep(5);
        return 1;
    }
    // Reached when the file is too large and rotation is either not allowed or already used up.
    gSleep(5);
    return 0;
}

int KXDebugHelp(const char* topic) {
    // The null pointer at the end is what stops the print loop, so it must stay last in each
    // table.
    static const char* const kDesc[] = {
        "    Debug and error output is sent to $KXHOME/log/kxerror.log and",
        "    kxdebug.log.  Every \"DebugCheckSizeLineNumber\" lines, the size of the",
        "    file is compared to \"DebugMaxLogFileSize\".  If the file exceeds this ",
        "    size, then an error is logged, and lograte is run.  The process sleeps 5",
        "    seconds to wait for logrotate to complete.  Subsequent size limit",
        "    violations stops log output and sleeps for 5 seconds.  The single last",
        "    line of output is written to /tmp/*_junk for debugging purposes.",
        nullptr};
    static const char* const kEnv[] = {
        "    STDOUT                      If set, sends debug information to standard output.",
        "                                The default is 0.", nullptr};
    static const char* const kConfig[] = {
        "    DebugStdDeviceEnable        1 sends debug information to standard output.",
        "                                The default is 0.",
        "    DebugLevel                  Not used.",
        "    DebugDebugLogEnable         1 (default) enables debug logging",
        "    DebugDebugLogFileName       Complete path to debug log.  Default",
        "                                is /kestrelton/log/kxdebug.log",
        "    DebugErrorLogEnable         1 (default) enables error logging",
        "    DebugErrorLogFileName       Complete path to error log.  Default is",
        "                                /kestrelton/log/kxerror.log",
        "    DebugCheckSizeLineNumber    Number of output lines between file",
        "                                size checks.  Default 1000.",
        "    DebugMaxLogFileSize         Maximum size of kxdebug.log or kxerror.log",
        "                                Default is 2 * 1024 * 1024",
        "",
        nullptr};
    static const char* const kFiles[] = {
        "    /tmp/debug_junk             Last line of full debug log",
        "    /tmp/error_junk             Last line of full error log",
        "    /kestrelton/log/kxdebug.log   debug information (See DebugDebugLogFileName)",
        "    /kestrelton/log/kxerror.log   All error reports (See DebugErrorLogFileName)",
        "",
        nullptr};
    if (!topic) return 0;
    const char* const* lines = nullptr;
    if (strcmp(topic, "DESC") == 0) lines = kDesc;
    else if (strcmp(topic, "ENV") == 0) lines = kEnv;
    else if (strcmp(topic, "CONFIG") == 0) lines = kConfig;
    else if (strcmp(topic, "FILES") == 0) lines = kFiles;
    // An unknown topic leaves lines null and prints nothing.
    for (; lines && *lines; ++lines) puts(*lines);
    return 0;
}

void KXDebugSetOverflowDir(const char* dir) { gOverflowDir = dir && *dir ? dir : "/tmp"; }
// Null restores KXSleep, so gSleep can be called without a test.
void KXDebugSetSleepFunction(int (*sleepFn)(unsigned int)) { gSleep = sleepFn ? sleepFn : KXSleep; }
// This and the three getters below return pointers into gDbg, whose text changes with the next
// KXDebugInit or KXDebugResetState; copy it to keep it.
const char* KXDebugLogDirectory() { return gDbg.logDir; }
const char* KXDebugDebugLogPath() { return gDbg.debugPath; }
const char* KXDebugErrorLogPath() { return gDbg.errorPath; }
const char* KXDebugProcessName() { return gDbg.processName; }

// The overflow directory and the sleep function are kept. The paths become empty, so nothing is
// written to files until KXDebugInit runs again.
void KXDebugResetState() {
    gDbg = Defaults();
    nDebugLogLines = nErrorLogLines = kInitialLineCount;
    bAllowDebug = bAllowPanic = 1;
    reported_log_file_error = reported_error_file_problem = haveForkedLogRotate = been_here = 0;
    nTmpErrorLines = nTmpDebugLines = 0;
}
