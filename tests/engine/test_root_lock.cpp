// One engine per client root: a second headless engine on a root another process runs on ends with
// status 1 before its engine starts and leaves the first one running; a root whose file system offers no
// locks still starts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
// told, and is no reason to refuse; a lock file that is not a plain file is neither followed nor waited on.
TEST_F(RootLockTest, ARootThatCannotBeLockedIsStillUsed) {
    struct Case {
        const char* what;
        int failure;        // every flock fails with it (0: real locks)
        const char* plant;  // what stands at the lock file's name: "", "link", "fifo"
        int expect;
    } cases[] = {
        {"no lock service", ENOLCK, "", kClientRootUnlockable},
        {"locks not supported", EOPNOTSUPP, "", kClientRootUnlockable},
        {"a link at the lock's name", 0, "link", kClientRootUnlockable},
        {"a FIFO at the lock's name", 0, "fifo", kClientRootUnlockable},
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
        EXPECT_EQ(err != 0, c.expect == kClientRootUnlockable);
        if (c.failure) { EXPECT_EQ(err, c.failure); }
        KXSetLockFailureForTesting(0);
        struct stat st;
        EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
        // Held by this process now, the root is still this process's to use.
        if (c.expect == kClientRootLocked) { EXPECT_EQ(LockClientRoot(root.c_str(), &err), kClientRootLocked); }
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
