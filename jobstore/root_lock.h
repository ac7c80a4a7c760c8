// One process per client root. Two engines on one root would download the same jobs into the same
// directories, so whoever starts an engine first takes an exclusive lock on a file inside the root and
// keeps it until the process ends (the kernel drops it then, so a crashed process never blocks the next
// start). The lock file is opened without following a link and only used when it is a regular file;
// its descriptor is not inherited by programs the process starts. A lock needs no write access: a lock
// file the user may only read (mode 0400, or left owned by root by a run under sudo) is locked through
// a read-only descriptor, so it keeps the root for one process as any other does.
#pragma once

constexpr const char* kClientRootLockName = "quarrybox.lock";

enum ClientRootLockResult {
    kClientRootLocked = 0,        // this process holds the root (also when it already held it)
    kClientRootBusy = 1,          // another process holds it
    kClientRootUnlockable = 2,    // this file system offers no locks (KXLocksUnavailable)
    kClientRootRefused = 3,       // the lock file cannot be used: not a plain file, or it cannot be opened
};

// Takes the lock of root. err (may be null) receives the errno behind kClientRootUnlockable and
// kClientRootRefused, else 0. Only where the file system offers no locks (ENOLCK, EOPNOTSUPP: a network
// home) may the caller start anyway: refusing would block every start there. Any other failure
// (a link, folder or FIFO at the name, a file that cannot be opened) must stop the start, or a second
// engine could run on the root unnoticed.
int LockClientRoot(const char* root, int* err);

// Opens path for taking a lock on it: read-write where allowed (a network file system's locks may need
// it), else read-only, for a lock works through either; created (mode 0600) when missing and create is
// set. Never through a link, never waiting on a FIFO, not inherited by started programs. A descriptor of
// a plain file, or -1 with errno set (EINVAL for something other than a plain file).
int OpenLockFile(const char* path, bool create = true);

// One exclusive lock attempt on an open file, without waiting: kClientRootLocked (held now, until fd is
// closed), kClientRootBusy (another open file holds it) or kClientRootUnlockable (no lock taken, errno in
// err). Tests
// imitate a file system without locks with KXSetLockFailureForTesting.
int TryExclusiveLock(int fd, int* err);
