#include "root_lock.h"

#include "kxos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The roots this process holds, by file identity: flock locks belong to one open file, so a second
// open of the same lock file here would find it busy.
std::mutex gHeldMutex;
std::vector<std::pair<dev_t, ino_t>>& HeldLocks() {
    static auto* held = new std::vector<std::pair<dev_t, ino_t>>();
    return *held;
}

}  // namespace

int TryExclusiveLock(int fd, int* err) {
    if (err) *err = 0;
    int rc;
    do rc = KXFlock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return kClientRootLocked;
    if (errno == EWOULDBLOCK) return kClientRootBusy;
    if (err) *err = errno;
    return kClientRootUnlockable;
}

int OpenLockFile(const char* path, bool create) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO planted at the name must not hold up the start.
    const int flags = (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, O_RDWR | flags, 0600);
    // A file the user may not write (or one on a read-only mount) can still be locked.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = open(path, O_RDONLY | flags, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    const int statErr = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (statErr != 0) {
        close(fd);
        errno = statErr;
        return -1;
    }
    return fd;
}

int LockClientRoot(const char* root, int* err) {
    if (err) *err = 0;
    auto fail = [err](int e) {
        if (err) *err = e;
        return KXLocksUnavailable(e) ? kClientRootUnlockable : kClientRootRefused;
    };
    if (!root || !*root) return fail(EINVAL);
    const std::string path = std::string(root) + "/" + kClientRootLockName;
    int fd = OpenLockFile(path.c_str());
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return fail(e);
    }
    std::lock_guard<std::mutex> lock(gHeldMutex);
    for (const auto& held : HeldLocks()) {
        if (held.first == st.st_dev && held.second == st.st_ino) {
            close(fd);
            return kClientRootLocked;
        }
    }
    int e = 0;
    const int rc = TryExclusiveLock(fd, &e);
    if (rc != kClientRootLocked) {
        close(fd);
        return rc == kClientRootBusy ? rc : fail(e);
    }
    // Kept open (and so locked) for the rest of the process.
    HeldLocks().emplace_back(st.st_dev, st.st_ino);
    return kClientRootLocked;
}
