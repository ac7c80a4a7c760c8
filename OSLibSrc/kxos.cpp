#include "kxos.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

// ---- sleep and clock ----

namespace {

// Sleeps the full duration; a signal only resumes the wait, it never cuts it short.
void SleepFor(uint64_t milliseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000L);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int KXSleep(unsigned int seconds) {
    SleepFor(static_cast<uint64_t>(seconds) * 1000u);
    return 0;
}

int KXMilliSleep(unsigned int milliseconds) {
    SleepFor(milliseconds);
    return 0;
}

int KXGetTimeOfDay(struct timeval* tv) { return gettimeofday(tv, nullptr); }

int KXSetTimeOfDay(const struct timeval* tv) { return settimeofday(tv, nullptr); }

// ---- text ----

int KXStrNCaseCmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

int KXSnprintf(char* buffer, int size, const char* format, ...) {
    if (!buffer || size < 1 || !format) return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    return n;
}

// ---- streams ----

FILE* KXFOpen(const char* path, const char* mode) { return fopen(path, mode); }
int KXFseek(FILE* stream, long offset, int origin) { return fseek(stream, offset, origin); }
long KXFTell(FILE* stream) { return ftell(stream); }
int KXFileNo(FILE* stream) { return fileno(stream); }
int KXFGetc(FILE* stream) { return fgetc(stream); }
int KXFPutc(int c, FILE* stream) { return fputc(c, stream); }
char* KXFGets(char* buffer, int size, FILE* stream) { return fgets(buffer, size, stream); }
int KXFPuts(const char* text, FILE* stream) { return fputs(text, stream); }

int KXFPrintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stream, format, ap);
    va_end(ap);
    return n;
}

size_t KXFRead(void* buffer, size_t itemSize, size_t itemCount, FILE* stream) {
    return fread(buffer, itemSize, itemCount, stream);
}
size_t KXFWrite(const void* buffer, size_t itemSize, size_t itemCount, FILE* stream) {
    return fwrite(buffer, itemSize, itemCount, stream);
}
int KXFClose(FILE* stream) { return fclose(stream); }
FILE* KXPipeOpen(const char* command, const char* mode) { return popen(command, mode); }
int KXPipeClose(FILE* stream) { return pclose(stream); }

// ---- descriptors and paths ----

int KXOpen(const char* path, int flags, int mode) { return open(path, flags, static_cast<mode_t>(mode)); }
int64_t KXLSeek(int fd, int64_t offset, int origin) { return lseek(fd, static_cast<off_t>(offset), origin); }
int KXUnlink(const char* path) { return unlink(path); }
int KXDup(int fd) { return dup(fd); }
int KXAccess(const char* path, int mode) { return access(path, mode); }
int KXStat(const char* path, struct stat* st) { return stat(path, st); }
int KXFStat(int fd, struct stat* st) { return fstat(fd, st); }
int KXTruncate(const char* path, int64_t length) { return truncate(path, static_cast<off_t>(length)); }
int KXChMod(const char* path, int mode) { return chmod(path, static_cast<mode_t>(mode & 0xFFFF)); }
int KXMkDir(const char* path, int mode) { return mkdir(path, static_cast<mode_t>(mode & 0xFFFF)); }
int KXRmDir(const char* path) { return rmdir(path); }
int KXChDir(const char* path) { return chdir(path); }
char* KXGetCwd(char* buffer, size_t size) { return getcwd(buffer, size); }
int KXFsync(int fd) { return fsync(fd); }
int KXGetPid(void) { return static_cast<int>(getpid()); }

int KXMkDirParents(const char* path, int mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    for (size_t pos = 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/') continue;
        std::string part = p.substr(0, pos);
        if (mkdir(part.c_str(), static_cast<mode_t>(mode & 0xFFFF)) != 0 && errno != EEXIST) return -1;
    }
    if (stat(p.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// ---- fixed hooks ----

int KXFSInit(void) { return 0; }
int KXGetFlagMode(void) { return 0; }
int KXGetMode(int mode) { return mode; }
int KXGetFlag(int flag) { return flag; }
int KXGetAccMode(int mode) { return mode; }

// ---- files with behaviour of their own ----

int64_t KXFileSize64(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

int KXFileSize(const char* path) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(KXFileSize64(path))));
}

time_t KXGetFileModifyTime(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return st.st_mtime;
}

const char* KXGetFileNameFromFullPath(const char* path) {
    if (!path) return path;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char* KXGetFileNameFromFullPath(char* path) {
    if (!path) return path;
    char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

namespace {

int NegErrno() { return errno ? -errno : -EIO; }

// Opens the folder name below dirfd without following a link; a folder that denies us entry is made
// accessible to its owner once, since the whole tree is to go anyway.
int OpenSubdir(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        if (fchmodat(dirfd, name, S_IRWXU, 0) == 0)
            fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        else
            errno = EACCES;
    }
    return fd;
}

// Deletes everything inside the open folder fd (which this function closes). Names are read first and the
// listing closed, so each level holds one descriptor only.
int RemoveContents(int fd) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int rc = NegErrno();
        close(fd);
        return rc;
    }
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        bool isDir = false;
        if (de->d_type == DT_DIR) {
            isDir = true;
        } else if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
        }
        entries.emplace_back(de->d_name, isDir);
        errno = 0;
    }
    if (errno != 0) {
        int rc = NegErrno();
        closedir(dir);
        return rc;
    }
    // Keep a descriptor of our own for the unlinks; the listing's one goes with closedir.
    int self = dup(dirfd(dir));
    closedir(dir);
    if (self < 0) return NegErrno();

    bool madeWritable = false;
    int rc = 0;
    for (const auto& [name, isDir] : entries) {
        if (isDir) {
            int sub = OpenSubdir(self, name.c_str());
            if (sub < 0) {
                if (errno == ENOTDIR || errno == ELOOP) {
                    // Replaced by a non-folder since the listing: unlink it as an entry.
                } else {
                    rc = NegErrno();
                    break;
                }
            } else {
                rc = RemoveContents(sub);
                if (rc != 0) break;
            }
        }
        int flags = isDir ? AT_REMOVEDIR : 0;
        int r = unlinkat(self, name.c_str(), flags);
        if (r != 0 && isDir && errno == ENOTDIR) r = unlinkat(self, name.c_str(), flags = 0);
        if (r != 0 && (errno == EACCES || errno == EPERM) && !madeWritable) {
            madeWritable = true;
            if (fchmod(self, S_IRWXU) == 0) r = unlinkat(self, name.c_str(), flags);
        }
        if (r != 0 && errno != ENOENT) {
            rc = NegErrno();
            break;
        }
    }
    close(self);
    return rc;
}

}  // namespace

int KXRmDirRecursive(const char* path) {
    if (!path || !*path) return -ENOENT;
    struct stat st;
    if (lstat(path, &st) != 0) return NegErrno();
    if (!S_ISDIR(st.st_mode)) return 0;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        if (chmod(path, S_IRWXU) == 0) fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // Swapped for a link or a file since the check: not ours to delete.
        if (errno == ENOTDIR || errno == ELOOP) return 0;
        return NegErrno();
    }
    int rc = RemoveContents(fd);
    if (rc != 0) return rc;
    if (rmdir(path) != 0) return NegErrno();
    return 0;
}

int KXSafelyRmDirRecursive(const char* path) {
    if (!path || !*path) return -ENOENT;
    struct stat st;
    if (lstat(path, &st) != 0) return NegErrno();
    if (!S_ISDIR(st.st_mode)) return 0;
    std::string moved = std::string(path) + ".rm";
    if (rename(path, moved.c_str()) == 0) return KXRmDirRecursive(moved.c_str());
    return KXRmDirRecursive(path);
}

int KXGetFreeSpace(const char* path, unsigned long* kb) {
    struct statvfs sv;
    if (!path || !kb || statvfs(path, &sv) != 0) return -1;
    unsigned long long bytes = static_cast<unsigned long long>(sv.f_bavail) *
                               static_cast<unsigned long long>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    *kb = static_cast<unsigned long>(bytes / 1024u);
    return 0;
}

// ---- directory walk ----

namespace {

// A file system that leaves the type out of its listing (DT_UNKNOWN) gets one look-up of the entry
// itself, never through a link, so links still count as non-folders.
void CopyEntry(DIR* dir, const struct dirent* de, char* name, char* isDir) {
    if (name) {
        size_t n = strnlen(de->d_name, KX_DIR_NAME_SIZE - 1);
        memcpy(name, de->d_name, n);
        name[n] = '\0';
    }
    if (!isDir) return;
    if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        *isDir = fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
        return;
    }
    *isDir = de->d_type == DT_DIR ? 1 : 0;
}

}  // namespace

KXDirectoryIterator KXOpenDirectoryIterator(const char* path, char* name, char* isDir) {
    if (!path) return nullptr;
    DIR* dir = opendir(path);
    if (!dir) return nullptr;
    struct dirent* de = readdir(dir);
    if (!de) {
        closedir(dir);
        return nullptr;
    }
    CopyEntry(dir, de, name, isDir);
    return dir;
}

int KXDirectoryIteratorNextFileName(KXDirectoryIterator it, char* name, char* isDir) {
    if (!it) return 0;
    struct dirent* de = readdir(it);
    if (!de) return 0;
    CopyEntry(it, de, name, isDir);
    return 1;
}

int KXDirectoryIteratorGetLastError(KXDirectoryIterator) { return 0; }

int KXCloseDirectoryIterator(KXDirectoryIterator it) {
    if (!it) return -1;
    return closedir(it);
}

// ---- time texts ----

int KXFormatGmtTime(time_t t, char* dst, size_t size) {
    if (!dst || size < 1) return -1;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        dst[0] = '\0';
        return -1;
    }
    return snprintf(dst, size, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int KXSerializeGmtTime(char* dst) {
    if (!dst) return -1;
    KXFormatGmtTime(time(nullptr), dst, KX_TIME_TEXT_SIZE);
    return 0;
}

int KXReadGmtTime(const char* text, struct tm* tm) {
    if (!text || !tm) return -1;
    int mday, mon, year, hour, min, sec;
    if (sscanf(text, "%d-%d-%d %d:%d:%d", &mday, &mon, &year, &hour, &min, &sec) != 6) return -1;
    tm->tm_mday = mday;
    tm->tm_mon = mon - 1;
    tm->tm_year = year - 1900;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    return 0;
}

time_t KXTimeGm(struct tm* tm) {
    if (!tm) return static_cast<time_t>(-1);
    return timegm(tm);
}

int KXConvertStrTimeToInt(const char* text) {
    static const char* const monStrList[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) return 0;
    size_t len = strnlen(text, 5);
    int day = len > 4 ? static_cast<int>(strtol(text + 4, nullptr, 10)) : 0;
    int month = 0;
    if (len >= 3) {
        for (int i = 0; i < 12; ++i) {
            if (strncmp(text, monStrList[i], 3) == 0) {
                month = i + 1;
                break;
            }
        }
    }
    return month * 100 + day;
}

// ---- threads ----

int KXCreateThread(pthread_t* id, KXThreadEntry entry, void* argument) {
    if (!id || !entry) return -1;
    return pthread_create(id, nullptr, entry, argument) == 0 ? 0 : -1;
}

int KXThreadDetach(pthread_t thread) { return pthread_detach(thread); }

int KXThreadDetachSelf(void) { return pthread_detach(pthread_self()); }

void KXThreadEnd(void) { pthread_exit(nullptr); }

// ---- the client's directory ----

std::string KXDefaultClientRootDir() {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Quarrybox";
    std::string home;
    const char* env = getenv("HOME");
    if (env && env[0] == '/') {
        home = env;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty()) return std::string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home + "/.local/share/Quarrybox";
}
