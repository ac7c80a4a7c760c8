#include "kxlog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxos.h"
#include "kxshown.h"
#include "kxutf8.h"

int gLogLevel = 30;

namespace {

constexpr size_t kLineSize = 8448;
constexpr size_t kMessageBound = 8348;  // including the NUL: a message keeps at most 8347 characters
constexpr long kLinesPerFile = 1000000;
constexpr int64_t kMaxStartSize = 499999999;
constexpr char kLog1[] = "log1.dat";
constexpr char kLog2[] = "log2.dat";

// The lock exists from the start (static initialisation) so no thread can ever see it half made;
// logOpen is what tells DBG that InitLog has run.
pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> logOpen{false};
std::atomic<int> alreadyInit{0};
std::atomic<bool> logToStdout{true};

// Guarded by logMutex once the log is open; before that only InitLog / KXSetLogDirectory touch them, and
// they take the lock as well.
FILE* logfp = nullptr;
long lineCounter = 0;
const char* nextLogFileName = nullptr;
std::string logDirectory;  // absolute, no trailing slash

// Heap marks for the shut-down report; never freed, kept reachable here.
void* volatile memStart = nullptr;
void* volatile memEnd = nullptr;

std::string LogPath(const char* name) {
    if (logDirectory.empty() || logDirectory == "/") return std::string("/") + name;
    return logDirectory + "/" + name;
}

// Opens a log file owner-only, never through a link. truncate: empty it; otherwise append.
FILE* OpenLogFile(const char* name, bool truncate) {
    std::string path = LogPath(name);
    // Never truncating or appending through a hard link or FIFO planted at the name either.
    int fd = KXOpenAppendOwnFile(path.c_str(), truncate);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    FILE* fp = fdopen(fd, "a");
    if (!fp) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

// Writes t as local "dd-mm-yyyy hh:mm:ss" into dst (20 bytes); years past 9999 are cut, never overrun.
int FormatLocalTime(time_t t, char* dst) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
    int n = snprintf(dst, 20, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 20 ? n : 19;
}

// Formats a whole line (prefix and message) into line; returns its length.
size_t FormatLine(char* line, int level, const char* format, va_list ap) {
    // Called with the log's lock held: the time text is remade only when the second changes.
    static time_t cachedSecond = -1;
    static char when[32];
    time_t now = time(nullptr);
    if (now != cachedSecond) {
        cachedSecond = now;
        FormatLocalTime(now, when);
    }
    int n = snprintf(line, kLineSize, "T%lx %s L%d ", static_cast<unsigned long>(pthread_self()), when, level);
    if (n < 0) n = 0;
    size_t used = static_cast<size_t>(n) < kLineSize ? static_cast<size_t>(n) : kLineSize - 1;
    size_t room = kLineSize - used;
    if (room > kMessageBound) room = kMessageBound;
    // Messages quote names and texts from outside (a sender's file names, what a server said): written
    // as they stand, a line break in one would start a line that reads as the program's own. Only the
    // message's own final line end stays; every other control character is written escaped.
    char message[kMessageBound];
    int m = vsnprintf(message, room, format, ap);
    if (m < 0) {
        line[used] = '\0';
        return used;
    }
    size_t len = static_cast<size_t>(m) < room ? static_cast<size_t>(m) : Utf8Cut(message, room - 1, room - 1);
    return used + KXShownInto(line + used, room, message, len);
}

size_t FormatLineV(char* line, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t FormatLineV(char* line, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t n = FormatLine(line, level, format, ap);
    va_end(ap);
    return n;
}

void WriteStdout(const char* line, size_t len) {
    if (logToStdout.load(std::memory_order_relaxed)) fwrite(line, 1, len, stdout);
}

// With the lock held: switches to the other file. A failure is reported on standard output only and
// leaves no file open; the counter starts again, so the next attempt comes after another full file.
void SwitchFiles() {
    if (logfp) {
        fclose(logfp);
        logfp = nullptr;
    }
    const char* name = nextLogFileName ? nextLogFileName : kLog2;
    KXUnlink(LogPath(name).c_str());
    FILE* fp = OpenLogFile(name, true);
    lineCounter = 0;
    if (!fp) {
        char text[256];
        const char* reason = strerror_r(errno, text, sizeof text);
        char msg[kLineSize];
        size_t n = FormatLineV(msg, 40, "Error str: [%s]\n", reason ? reason : "");
        WriteStdout(msg, n);
        return;
    }
    logfp = fp;
    nextLogFileName = strcmp(name, kLog2) == 0 ? kLog1 : kLog2;
}

void ChooseDefaultDirectory() {
    if (!logDirectory.empty()) return;
    logDirectory = KXDefaultClientRootDir();
}

}  // namespace

int KXSetLogDirectory(const char* dir) {
    if (!dir || dir[0] != '/') return -1;
    pthread_mutex_lock(&logMutex);
    int rc = -1;
    if (alreadyInit.load() == 0) {
        std::string d(dir);
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        logDirectory = d;
        rc = 0;
    }
    pthread_mutex_unlock(&logMutex);
    return rc;
}

int KXGetLogDirectory(char* buf, int size) {
    if (!buf || size < 1) return -1;
    pthread_mutex_lock(&logMutex);
    ChooseDefaultDirectory();
    int n = snprintf(buf, static_cast<size_t>(size), "%s", logDirectory.c_str());
    pthread_mutex_unlock(&logMutex);
    return n;
}

void KXLogSetStdout(bool on) { logToStdout.store(on); }

int KXSerializeLocalTime(char* dst) {
    if (!dst) return 0;
    return FormatLocalTime(time(nullptr), dst);
}

int InitLog(void) {
    if (alreadyInit.exchange(1) != 0) {
        DBG(30, "already called init\n");
        return 0;
    }
    memStart = nullptr;
    memEnd = nullptr;
    memStart = malloc(1);

    pthread_mutex_lock(&logMutex);
    ChooseDefaultDirectory();
    bool dirOk = !logDirectory.empty() && KXMkDirParents(logDirectory.c_str(), 0700) == 0;
    int openErrno = 0;
    if (dirOk) {
        bool tooBig = KXFileSize64(LogPath(kLog1).c_str()) > kMaxStartSize;
        logfp = OpenLogFile(kLog1, tooBig);
        if (!logfp) openErrno = errno;
    } else {
        openErrno = logDirectory.empty() ? ENOENT : errno;
    }
    lineCounter = 0;
    nextLogFileName = kLog2;
    logOpen.store(true);
    pthread_mutex_unlock(&logMutex);

    if (openErrno != 0) {
        errno = openErrno;
        DbgPerror("open log file");
    }
    return 0;
}

int DBG(int level, const char* format, ...) {
    if (level < gLogLevel) return 0;
    if (!logOpen.load(std::memory_order_acquire)) return 0;
    if (!format) return 0;
    char line[kLineSize];
    va_list ap;
    va_start(ap, format);
    pthread_mutex_lock(&logMutex);
    size_t len = FormatLine(line, level, format, ap);
    va_end(ap);
    if (++lineCounter > kLinesPerFile) SwitchFiles();
    WriteStdout(line, len);
    if (logfp) fwrite(line, 1, len, logfp);
    pthread_mutex_unlock(&logMutex);
    return 0;
}

int DbgPerror(const char*) {
    char text[256];
    int e = errno;
    // strerror is not thread-safe; the GNU strerror_r returns the text to use.
    const char* s = strerror_r(e, text, sizeof text);
    DBG(40, "Error str: [%s]\n", s ? s : "");
    errno = e;
    return 0;
}

int DebugPrintRcInfo(void) {
    int fd = KXDup(0);
    if (fd == -1) {
        DBG(40, "PrintResourceInfo: test fd failed\n");
    } else {
        DBG(20, "the least available fd is %d\n", fd);
        close(fd);
    }
    memEnd = malloc(1);
    DBG(20, "memStart = %lx, memEnd = %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memStart)),
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memEnd)));
    if (!memEnd || !memStart) {
        DBG(40, "PrintResourceInfo: test mem failed\n");
    } else {
        long used = static_cast<long>(reinterpret_cast<intptr_t>(memEnd) - reinterpret_cast<intptr_t>(memStart));
        DBG(20, "mem used = %ld\n", used);
    }
    return 0;
}
