// One engine per client root: a second headless engine on a root another process runs on ends with
// status 1 before its engine starts and leaves the first one running; a root whose file system offers no
// locks still starts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "kxos.h"
#include "root_lock.h"
#include "test_util.h"

extern char** environ;

namespace {

using engine_runner::EngineProcess;
using engine_runner::RunnerPath;
using engine_runner::WaitFor;

// LockClientRoot in a process of its own, optionally as another user (uid -1: as this one). The child
// keeps what it took until this object goes, so a second one meets the first's lock.
struct LockerChild {
    int result = -1;
    int err = -1;
    pid_t pid = -1;
    int release = -1;   // closing it lets the child end

    LockerChild(const std::string& root, uid_t uid, gid_t gid) {
        int answer[2], hold[2];
        if (pipe(answer) != 0) return;
        if (pipe(hold) != 0) {
            close(answer[0]);
            close(answer[1]);
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(answer[0]);
            close(hold[1]);
            // Entered first: the folders above it may be closed to the other user (a test runner's own).
            if (chdir(root.c_str()) != 0) _exit(2);
            if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(2);
            int got[2] = {-1, -1};
            got[0] = LockClientRoot(".", &got[1]);
            if (write(answer[1], got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(3);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(answer[1]);
        close(hold[0]);
        release = hold[1];
        int got[2] = {-1, -1};
        if (pid > 0 && read(answer[0], got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
            result = got[0];
            err = got[1];
        }
        close(answer[0]);
    }
    ~LockerChild() {
        if (release >= 0) close(release);
        int status;
        if (pid > 0) waitpid(pid, &status, 0);
    }
};

class RootLockTest : public ::testing::Test {
protected:
    std::string base;
    std::vector<std::string> env;
    int webPort = 0;

    void SetUp() override {
        ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
        base = MakeTestDir("qb_rootlock_");
        ASSERT_FALSE(base.empty());
        const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
        webPort = ClosedLoopbackPort();
        env = {"QUARRYBOX_ControlServerHost=127.0.0.1", "QUARRYBOX_WebHost=127.0.0.1",
               "QUARRYBOX_WebPort=" + std::to_string(webPort), "QUARRYBOX_ProbeHosts=" + closed,
               "QUARRYBOX_EchoHost2=127.0.0.1"};
    }
    void TearDown() override { RemoveTestTree(base); }

    std::string MakeRoot(const std::string& name) {
        const std::string root = base + "/" + name;
        EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
        WriteFileText(root + "/kxaccounts.info", "");
        return root;
    }
    // The engine writes its first log line once it holds the root.
    static bool EngineStarted(const std::string& root) {
        return ReadFileText(root + "/log1.dat").find("Client version") != std::string::npos;
    }
    // Its start ends with the version check, which the web host's closed port cuts short; after that
    // line it logs nothing more on its own, however long it took to get there.
    bool StartLogged(const std::string& root) const {
        return ReadFileText(root + "/log1.dat").find("connect to [127.0.0.1:" + std::to_string(webPort) + "] failed") !=
               std::string::npos;
    }
};

TEST_F(RootLockTest, ASecondEngineOnTheSameRootEndsAndTheFirstRunsOn) {
    const std::string root = MakeRoot("root");
    EngineProcess first;
    ASSERT_TRUE(first.Start({"--root", root}, env));
    ASSERT_TRUE(WaitFor([&] { return EngineStarted(root); }, engine_runner::kEngineWaitMs));
    // What a refused engine might write is told from the first one's own start only once that is over.
    ASSERT_TRUE(WaitFor([&] { return StartLogged(root); }, engine_runner::kEngineWaitMs));

    struct Case {
        const char* what;
        std::string root;
        int status;   // of the later engine, -1: still running
    } cases[] = {
        {"the same root", root, 1},
        {"the same root by another path", base + "/./root/", 1},
        {"a root of its own", MakeRoot("other"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logBefore = ReadFileText(root + "/log1.dat");
        EngineProcess later;
        ASSERT_TRUE(later.Start({"--root", c.root}, env));
        EXPECT_EQ(later.Wait(c.status < 0 ? 1500 : engine_runner::kEngineWaitMs), c.status);
        if (c.status < 0) { EXPECT_TRUE(WaitFor([&] { return EngineStarted(c.root); }, engine_runner::kEngineWaitMs)); }
        EXPECT_EQ(later.Stop(), c.status < 0 ? 0 : -1);
        EXPECT_TRUE(first.running());
        // The refused engine wrote nothing into the first one's log.
        if (c.status >= 0) { EXPECT_EQ(ReadFileText(root + "/log1.dat"), logBefore); }
    }
    EXPECT_EQ(first.Stop(), 0);

    // The lock ends with its process: the next engine on the root starts.
    EngineProcess next;
    ASSERT_TRUE(next.Start({"--root", root}, env));
    EXPECT_EQ(next.Wait(1500), -1);
    EXPECT_EQ(next.Stop(), 0);
}

// A home on a network file system whose lock service is unreachable: the root cannot be locked, which is
// told, and is no reason to refuse; a lock file that is not a plain file is neither followed nor waited on,
// and refused, so the start stops.
TEST_F(RootLockTest, ARootThatCannotBeLockedIsStillUsed) {
    struct Case {
        const char* what;
        int failure;        // every flock fails with it (0: real locks)
        const char* plant;  // what stands at the lock file's name: "", "link", "fifo"
        int expect;
    } cases[] = {
        {"no lock service", ENOLCK, "", kClientRootUnlockable},
        {"locks not supported", EOPNOTSUPP, "", kClientRootUnlockable},
        {"a link at the lock's name", 0, "link", kClientRootRefused},
        {"a FIFO at the lock's name", 0, "fifo", kClientRootRefused},
        {"real locks", 0, "", kClientRootLocked},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = MakeRoot("r" + std::to_string(n++));
        const std::string lockPath = root + "/" + kClientRootLockName;
        const std::string target = base + "/target-" + std::to_string(n);
        if (std::string(c.plant) == "link") { ASSERT_EQ(symlink(target.c_str(), lockPath.c_str()), 0); }
        if (std::string(c.plant) == "fifo") { ASSERT_EQ(mkfifo(lockPath.c_str(), 0600), 0); }
        KXSetLockFailureForTesting(c.failure);
        int err = -1;
        EXPECT_EQ(LockClientRoot(root.c_str(), &err), c.expect);
        EXPECT_EQ(err != 0, c.expect != kClientRootLocked);
        if (c.failure) { EXPECT_EQ(err, c.failure); }
        KXSetLockFailureForTesting(0);
        struct stat st;
        EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
        // Held by this process now, the root is still this process's to use.
        if (c.expect == kClientRootLocked) { EXPECT_EQ(LockClientRoot(root.c_str(), &err), kClientRootLocked); }
    }
}

// A lock needs no write access. A lock file the user may only read (mode 0400, or one left owned by root
// by a run under sudo) still keeps the root for one process: the first locker holds it and a second one,
// in another process, is refused. A lock file that cannot be opened at all is no file system without
// locks: it is refused with its errno, so the start stops instead of running unlocked. As root, which no
// mode stops, the lockers run as an unprivileged user.
TEST_F(RootLockTest, ALockFileTheUserCannotWriteStillKeepsTheRoot) {
    const bool asRoot = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    const uid_t user = asRoot ? kNobody : geteuid();
    const gid_t group = asRoot ? kNobody : getegid();
    struct Case {
        const char* what;
        bool present;      // a lock file stands before the first locker
        mode_t mode;
        bool ownedByRoot;  // owned by uid 0 rather than by the user (only where this test runs as root)
        int first;         // what the first locker gets
        int firstErr;
    } cases[] = {
        {"a lock file only the user may read", true, 0400, false, kClientRootLocked, 0},
        {"a lock file root owns and the user may only read", true, 0644, true, kClientRootLocked, 0},
        {"no lock file yet", false, 0, false, kClientRootLocked, 0},
        {"a lock file the user may not even read", true, 0000, false, kClientRootRefused, EACCES},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ownedByRoot && !asRoot) {
            std::fprintf(stderr, "skipped: %s needs root to make the file\n", c.what);
            continue;
        }
        const std::string root = MakeRoot("ro" + std::to_string(n++));
        const std::string lockPath = root + "/" + kClientRootLockName;
        ASSERT_EQ(chown(root.c_str(), user, group), 0);
        if (c.present) {
            WriteFileText(lockPath, "");
            ASSERT_EQ(chown(lockPath.c_str(), c.ownedByRoot ? 0 : user, c.ownedByRoot ? 0 : group), 0);
            ASSERT_EQ(chmod(lockPath.c_str(), c.mode), 0);
        }
        LockerChild first(root, asRoot ? user : uid_t(-1), group);
        EXPECT_EQ(first.result, c.first);
        EXPECT_EQ(first.err, c.firstErr);
        if (c.first == kClientRootLocked) {
            LockerChild second(root, asRoot ? user : uid_t(-1), group);
            EXPECT_EQ(second.result, kClientRootBusy);
            struct stat st{};
            ASSERT_EQ(lstat(lockPath.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (c.present) { EXPECT_EQ(st.st_mode & 0777, c.mode) << "the lock file is left as it was"; }
        }
    }
}

// A program the holder starts (the browser behind the opener, the alert process) may outlive it; it
// must not take the lock along, or the next start would find the root in use with nobody running on it.
TEST_F(RootLockTest, AProgramStartedByTheHolderDoesNotKeepTheRoot) {
    const std::string root = MakeRoot("held");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(fds[0]);
        if (LockClientRoot(root.c_str(), nullptr) != kClientRootLocked) _exit(2);
        char prog[] = "sleep";
        char arg[] = "600";
        char* argv[] = {prog, arg, nullptr};
        pid_t started = -1;
        if (posix_spawnp(&started, prog, nullptr, nullptr, argv, environ) != 0) _exit(3);
        if (write(fds[1], &started, sizeof started) != static_cast<ssize_t>(sizeof started)) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    pid_t started = -1;
    EXPECT_EQ(read(fds[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(started, 0);
    // The started program still runs; the holder has ended.
    EXPECT_EQ(kill(started, 0), 0);
    const int fd = open((root + "/" + kClientRootLockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The spawn returns once the program's exec has begun, but the kernel closes the descriptors marked
    // close-on-exec a moment later, so the lock may still be held just then; one that was inherited would
    // stay held for as long as the program runs, far past this wait.
    EXPECT_TRUE(WaitFor([&] { return TryExclusiveLock(fd, nullptr) == kClientRootLocked; }, 60000, 20));
    close(fd);
    kill(started, SIGKILL);
}

}  // namespace
