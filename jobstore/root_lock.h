// One process per client root. Two engines on one root would download the same jobs into the same
// directories, so whoever starts an engine first takes an exclusive lock on a file inside the root and
// keeps it until the process ends (the kernel drops it then, so a crashed process never blocks the next
// start). The lock file is opened without following a link and only used when it is a regular file;
// its descriptor is not inherited by programs the process starts.
#pragma once

constexpr const char* kClientRootLockName = "quarrybox.lock";

enum ClientRootLockResult {
    kClientRootLocked = 0,        // this process holds the root (also when it already held it)
    kClientRootBusy = 1,          // another process holds it
    kClientRootUnlockable = 2,    // no lock could be taken (no locks on this file system, no lock file)
};

// Takes the lock of root. err (may be null) receives the errno behind kClientRootUnlockable, else 0.
// Where the file system offers no locks (ENOLCK, EOPNOTSUPP: a network home) the caller starts
// anyway: refusing would block every start there.
int LockClientRoot(const char* root, int* err);

// One exclusive lock attempt on an open file, without waiting: kClientRootLocked (held now, until fd is
// closed), kClientRootBusy (another open file holds it) or kClientRootUnlockable (errno in err). Tests
// imitate a file system without locks with KXSetLockFailureForTesting.
int TryExclusiveLock(int fd, int* err);
