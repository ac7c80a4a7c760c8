#include "kxos.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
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

struct timespec KXFileClockNow() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool KXTimeClearlyBefore(const struct timespec& t, const struct timespec& reading) {
    int64_t granule = 2000000000;
    if (t.tv_nsec != 0) {
        granule = 1;
        for (long rest = t.tv_nsec; rest % 10 == 0; rest /= 10) granule *= 10;
    }
    const int64_t at = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    return at + granule <= int64_t(reading.tv_sec) * 1000000000 + reading.tv_nsec;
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

// Makes the entry name of dirFd (a folder, not followed if a link) accessible to its owner. The folder
// is pinned with O_PATH first, so a link swapped in meanwhile is never what gets its mode changed.
bool MakeOwnerAccessible(int dirFd, const char* name) {
    int pin = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pin < 0) return false;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin);
    bool ok = chmod(proc, S_IRWXU) == 0;
    close(pin);
    return ok;
}

// Opens the folder name below dirFd for listing without following a link; a folder that denies us
// entry is made accessible to its owner once, since the whole tree is to go anyway.
int OpenSubdir(int dirFd, const char* name) {
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        if (MakeOwnerAccessible(dirFd, name))
            fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        else
            errno = EACCES;
    }
    return fd;
}

// unlinkat, retried once after making the folder writable when it refuses.
int UnlinkEntry(int dirFd, const char* name, int flags) {
    int r = unlinkat(dirFd, name, flags);
    if (r != 0 && (errno == EACCES || errno == EPERM)) {
        int saved = errno;
        if (fchmod(dirFd, S_IRWXU) == 0)
            r = unlinkat(dirFd, name, flags);
        else
            errno = saved;
    }
    if (r != 0 && errno == ENOENT) return 0;  // gone already
    return r == 0 ? 0 : NegErrno();
}

// One folder on the way down: its name in its parent, its identity (to recognise the parent again on
// the way up through ".."), and the subfolders still to delete.
struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;
};

// Deletes every entry of the open folder fd that is not a folder and collects the names of the
// folders. The listing uses a descriptor of its own that is closed before returning.
int ClearFiles(int fd, std::vector<std::string>& subdirs) {
    int listFd = dup(fd);
    if (listFd < 0) return NegErrno();
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        int rc = NegErrno();
        close(listFd);
        return rc;
    }
    std::vector<std::string> files;
    errno = 0;
    while (struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        (isDir ? subdirs : files).emplace_back(de->d_name);
        errno = 0;
    }
    int rc = errno != 0 ? NegErrno() : 0;
    closedir(dir);
    if (rc != 0) return rc;
    for (const std::string& name : files) {
        rc = UnlinkEntry(fd, name.c_str(), 0);
        if (rc != 0) return rc;
    }
    return 0;
}

// Depth-first with an explicit stack of names: only the current folder is held open (plus the
// caller's dirFd, a listing's descriptor and the parent being re-entered), so any depth is deleted
// within a fixed number of descriptors. The way up goes through "..", checked against the identity
// recorded on the way down, so a folder moved away meanwhile never leads outside the tree.
// A name that is no folder (a link included) is unlinked when unlinkOther is set, else left alone.
int RemoveTree(int dirFd, const char* name, bool unlinkOther) {
    int fd = OpenSubdir(dirFd, name);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return unlinkOther ? UnlinkEntry(dirFd, name, 0) : 0;
        return NegErrno();
    }
    std::vector<Level> stack;
    auto enter = [&](int openFd, const std::string& entry) {
        struct stat st;
        if (fstat(openFd, &st) != 0) return NegErrno();
        stack.push_back(Level{entry, st.st_dev, st.st_ino, {}});
        return ClearFiles(openFd, stack.back().subdirs);
    };
    int rc = enter(fd, name);
    while (rc == 0) {
        Level& top = stack.back();
        if (!top.subdirs.empty()) {
            std::string child = std::move(top.subdirs.back());
            top.subdirs.pop_back();
            int sub = OpenSubdir(fd, child.c_str());
            if (sub < 0) {
                // Replaced by a non-folder since the listing: removed as an entry.
                if (errno == ENOTDIR || errno == ELOOP) rc = UnlinkEntry(fd, child.c_str(), 0);
                else if (errno != ENOENT) rc = NegErrno();
                continue;
            }
            close(fd);
            fd = sub;
            rc = enter(fd, child);
            continue;
        }
        // This folder is empty: leave it and remove it from its parent.
        std::string done = std::move(top.name);
        stack.pop_back();
        if (stack.empty()) {
            close(fd);
            fd = -1;
            rc = UnlinkEntry(dirFd, done.c_str(), AT_REMOVEDIR);
            break;
        }
        int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (up < 0) {
            rc = NegErrno();
            break;
        }
        if (fstat(up, &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
            close(up);
            rc = -ESTALE;
            break;
        }
        close(fd);
        fd = up;
        rc = UnlinkEntry(fd, done.c_str(), AT_REMOVEDIR);
    }
    if (fd >= 0) close(fd);
    return rc;
}

// Splits path into the folder to open and the last component, dropping trailing '/' and "/."
// (which would make the kernel follow a link standing last). False for "/", ".", ".." and paths
// ending in "..".
bool SplitLast(const char* path, std::string& parent, std::string& last) {
    std::string p(path);
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
            p.resize(p.size() - 2);
            if (p.empty()) p = "/";
            continue;
        }
        break;
    }
    size_t slash = p.rfind('/');
    parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    last = slash == std::string::npos ? p : p.substr(slash + 1);
    return !last.empty() && last != "." && last != "..";
}

}  // namespace

int KXRmTreeAt(int dirFd, const char* name) {
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -EINVAL;
    return RemoveTree(dirFd, name, true);
}

int KXRmDirRecursive(const char* path) {
    if (!path || !*path) return -ENOENT;
    std::string parent, last;
    if (!SplitLast(path, parent, last)) return -EINVAL;
    int parentFd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return NegErrno();
    struct stat st;
    int rc;
    if (fstatat(parentFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        rc = NegErrno();
    else if (!S_ISDIR(st.st_mode))
        rc = 0;
    else
        rc = RemoveTree(parentFd, last.c_str(), false);  // swapped for a link since the check: left alone
    close(parentFd);
    return rc;
}

namespace {

std::atomic<int> gLockFailure{0};

std::string RandomTag();

bool IsTag(const char* p) {
    for (int i = 0; i < 8; ++i)
        if (!((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9')))
            return false;
    return true;
}

bool IsRemovalName(const char* name) {
    size_t plen = strlen(KX_REMOVAL_PREFIX);
    return strncmp(name, KX_REMOVAL_PREFIX, plen) == 0 && strlen(name) == plen + 8 && IsTag(name + plen);
}

}  // namespace

int KXFlock(int fd, int operation) {
    int fail = gLockFailure.load();
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    return flock(fd, operation);
}

void KXSetLockFailureForTesting(int err) { gLockFailure.store(err); }

bool KXLocksUnavailable(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

namespace {

// A listing of the folder dirFd is open on, through a descriptor of its own, so the caller's stays where
// it was and is never closed by closedir.
DIR* OpenFolderListing(int dirFd) {
    int walkFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walkFd < 0) return nullptr;
    DIR* dir = fdopendir(walkFd);
    if (!dir) close(walkFd);
    return dir;
}

}  // namespace

int KXFinishCutRemovalsAt(int dirFd) {
    DIR* dir = OpenFolderListing(dirFd);
    if (!dir) return 0;
    std::vector<std::string> dead;
    while (struct dirent* de = readdir(dir)) {
        if (!IsRemovalName(de->d_name)) continue;
        int fd = openat(dirFd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, lst;
        // Held by its remover from before it got this name: a free lock means the remover is gone.
        if (KXFlock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
            fstatat(dirFd, de->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode) &&
            st.st_dev == lst.st_dev && st.st_ino == lst.st_ino && RemoveTree(dirFd, de->d_name, true) == 0)
            dead.push_back(de->d_name);
        close(fd);
    }
    closedir(dir);
    return static_cast<int>(dead.size());
}

int KXSafelyRmTreeAt(int dirFd, const char* name) {
    if (dirFd < 0 || !name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -EINVAL;
    struct stat lst, st;
    if (fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return NegErrno();
    if (!S_ISDIR(lst.st_mode)) return 0;
    (void)KXFinishCutRemovalsAt(dirFd);
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? 0 : NegErrno();
    // Renamed only once it is locked (or cannot be locked here at all): an unlocked tree under the mark
    // would be taken for a dead one by a removal running beside this one.
    bool mayRename = false;
    if (fstat(fd, &st) == 0 && st.st_dev == lst.st_dev && st.st_ino == lst.st_ino) {
        int r;
        while ((r = KXFlock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r != 0 && errno == EWOULDBLOCK) {
            close(fd);
            return 0;  // another removal holds it and is taking it away
        }
        mayRename = r == 0 || KXLocksUnavailable(errno);
    }
    std::string doomed;
    for (int attempt = 0; mayRename && attempt < 16 && doomed.empty(); ++attempt) {
        std::string candidate = std::string(KX_REMOVAL_PREFIX) + RandomTag();
        if (renameat2(dirFd, name, dirFd, candidate.c_str(), RENAME_NOREPLACE) == 0)
            doomed = candidate;
        else if (errno != EEXIST)
            break;
    }
    int rc = doomed.empty() ? RemoveTree(dirFd, name, false) : RemoveTree(dirFd, doomed.c_str(), true);
    close(fd);
    return rc;
}

int KXSafelyRmDirRecursive(const char* path) {
    if (!path || !*path) return -ENOENT;
    std::string parent, last;
    if (!SplitLast(path, parent, last)) return -EINVAL;
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return NegErrno();
    int rc = KXSafelyRmTreeAt(parentFd, last.c_str());
    close(parentFd);
    return rc;
}

// ---- whole-file replacement ----

namespace {

// Eight letters or digits; getrandom when it answers, else the clock and a counter (the O_EXCL
// create catches any clash).
std::string RandomTag() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                     (static_cast<uint64_t>(counter.fetch_add(1)) << 20);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string tag;
    for (unsigned char b : bytes) tag.push_back(kChars[b % (sizeof kChars - 1)]);
    return tag;
}

bool WriteFully(int fd, const unsigned char* p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int KXIsTemporaryFileName(const char* name) {
    return name && strncmp(name, KX_TEMP_PREFIX, strlen(KX_TEMP_PREFIX)) == 0 ? 1 : 0;
}

bool KXIsOwnTemporaryName(const char* name) {
    // KX_TEMP_PREFIX, eight letters or digits, then nothing or '.' and the hint.
    size_t plen = strlen(KX_TEMP_PREFIX), n = name ? strlen(name) : 0;
    if (n < plen + 8 || strncmp(name, KX_TEMP_PREFIX, plen) != 0 || !IsTag(name + plen)) return false;
    return n == plen + 8 || name[plen + 8] == '.';
}

int KXRemoveStaleTemporariesAt(int dirFd, KXTemporaryNameTest isOurs) {
    if (dirFd < 0 || !isOurs) return 0;
    DIR* dir = OpenFolderListing(dirFd);
    if (!dir) return 0;
    int removed = 0;
    const time_t now = time(nullptr);
    while (struct dirent* de = readdir(dir)) {
        if (!isOurs(de->d_name)) continue;
        struct stat lst, st;
        if (fstatat(dirFd, de->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(lst.st_mode)) continue;
        // A writer locks its file the moment after it made it; until then its lock is free too. A time
        // far ahead of the clock (a restore, a user's tool, a clock set back) is no sign of a new file:
        // left out, a dead one would never go.
        if (lst.st_mtime > now - KX_TEMP_SWEEP_AGE && lst.st_mtime < now + KX_TEMP_SWEEP_AGE) continue;
        int fd = openat(dirFd, de->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // A live writer holds its lock until the rename; the same inode must still stand at the name.
        if (KXFlock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_dev == lst.st_dev && st.st_ino == lst.st_ino && unlinkat(dirFd, de->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(dir);
    return removed;
}

int KXRemoveStaleTemporaries(const char* dirPath, KXTemporaryNameTest isOurs) {
    if (!dirPath) return 0;
    int fd = open(*dirPath ? dirPath : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int n = KXRemoveStaleTemporariesAt(fd, isOurs);
    close(fd);
    return n;
}

std::string KXTemporaryName(const char* hint) {
    std::string name = std::string(KX_TEMP_PREFIX) + RandomTag();
    // The name must stay within the 255-byte name limit whatever the hint.
    if (hint && *hint) name += "." + std::string(hint).substr(0, 200);
    return name;
}

int KXCreateTemporaryAt(int dirFd, const char* hint, int mode, std::string* name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string candidate = KXTemporaryName(hint);
        int fd = openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        int r;
        while ((r = KXFlock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0 && !KXLocksUnavailable(errno)) {
            int e = errno;
            (void)unlinkat(dirFd, candidate.c_str(), 0);
            close(fd);
            errno = e;
            return -1;
        }
        // A sweeper that took the name before our lock (possible only once the file looks old, as on a
        // file system whose clock runs far ahead) has unlinked it: make another.
        struct stat st, lst;
        if (r == 0 && (fstat(fd, &st) != 0 || st.st_nlink == 0 ||
                       fstatat(dirFd, candidate.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 ||
                       lst.st_dev != st.st_dev || lst.st_ino != st.st_ino)) {
            close(fd);
            continue;
        }
        if (name) *name = std::move(candidate);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int KXOpenAppendOwnFile(const char* path, bool truncate) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                (attempt ? O_EXCL : 0),
                      0600);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (st.st_nlink > 1) {
            close(fd);
            if (unlink(path) != 0) return -1;
            continue;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (truncate && ftruncate(fd, 0) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = EMLINK;
    return -1;
}

FILE* KXFOpenRegular(const char* path, size_t maxBytes, bool followLink) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        err = EFBIG;
    else {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    FILE* fp = err ? nullptr : fdopen(fd, "r");
    if (!fp) {
        if (!err) err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

int KXReadRegularFile(const char* path, size_t maxBytes, std::string* out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    out->clear();
    FILE* fp = KXFOpenRegular(path, maxBytes);
    if (!fp) return -1;
    char buf[8192];
    size_t n;
    while (out->size() < maxBytes && (n = fread(buf, 1, std::min(sizeof buf, maxBytes - out->size()), fp)) > 0)
        out->append(buf, n);
    bool bad = ferror(fp) != 0;
    fclose(fp);
    if (bad) {
        out->clear();
        errno = EIO;
        return -1;
    }
    return 0;
}

int KXWriteFileAtomic(const char* path, const void* data, size_t len, int mode, int flags) {
    if (!path || !*path || (!data && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return -1;
    }
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        // A folder we may write in but not list (no read permission) still takes the file, unswept.
        dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return -1;
    } else {
        KXRemoveStaleTemporariesAt(dirFd);
    }
    std::string name;
    int fd = KXCreateTemporaryAt(dirFd, base.c_str(), mode, &name);
    if (fd < 0) {
        int saved = errno;
        close(dirFd);
        errno = saved;
        return -1;
    }
    bool ok = WriteFully(fd, static_cast<const unsigned char*>(data), len) && fsync(fd) == 0;
    int saved = errno;
    // Renamed while still locked, so a sweeper never takes a finished temporary for a stale one.
    if (ok && renameat(dirFd, name.c_str(), dirFd, base.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) (void)unlinkat(dirFd, name.c_str(), 0);
    // The data was synced before the rename, so the close (which drops the lock) cannot lose it.
    close(fd);
    if (!ok) {
        close(dirFd);
        errno = saved;
        return -2;
    }
    if (flags & KX_WRITE_SYNC_DIR) {
        // The new content is in place either way; a folder that cannot be synced (some file systems
        // refuse) only weakens what survives a power cut.
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    close(dirFd);
    return 0;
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

std::string KXUserHomeDir(bool* found) {
    std::string home;
    const char* env = getenv("HOME");
    if (env && env[0] == '/') {
        home = env;
    } else {
        struct passwd pw;
        struct passwd* entry = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &entry) == 0 && entry && entry->pw_dir &&
            entry->pw_dir[0] == '/')
            home = entry->pw_dir;
    }
    if (found) *found = !home.empty();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home;
}

std::string KXDefaultClientRootDir() {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Quarrybox";
    bool found = false;
    const std::string home = KXUserHomeDir(&found);
    if (!found) return std::string();
    return home + "/.local/share/Quarrybox";
}
