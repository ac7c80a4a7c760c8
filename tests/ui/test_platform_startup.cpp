// Start-up: the machine identifier, the client root directory and the engine's configuration.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <sys/wait.h>
#include <cstring>

#include "AppStartup.h"
#include "single_instance.h"
#include "client_globals.h"
#include "jobdirs.h"
#include "kxsettings.h"
#include "kxos.h"
#include "root_lock.h"
#include "user_acct.h"
#include "user_defaults.h"
#include "test_util.h"
#include "ui_test_util.h"

namespace {

// Runs the start-up steps singly and then together through ConfigureClient, with client roots
// placed under temporary directories. ConfigureClient carries the stored machine identifier into
// gMachineID and the root into KXRootDir. Both are process-wide, so the failure test compares the
// root with the value it found at its start.
QString MakeTempDir() { return ui_test::MakeTempDir("qb-ui-startup-"); }

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-startup-env-"));

// Returns 0 when stat fails, so a missing path cannot pass for one with the expected mode.
mode_t ModeOf(const QString& path) {
    struct stat st{};
    return stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(StartUp, MachineIdIsMadeOnceAndKept) {
    // Clears any stored identifier first, so that the call below has to make one.
    KXSettingRemove("QuarryboxMachineID");
    const QString first = EnsureMachineId();
    EXPECT_TRUE(QRegularExpression("^[0-9]+-").match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(UserDefaultString("QuarryboxMachineID"), first);
    SetUserDefaultString("QuarryboxMachineID", "42-aa:bb");
    // A stored identifier comes back as it is; nothing new is made while one exists.
    EXPECT_EQ(EnsureMachineId(), QString("42-aa:bb"));
    SetUserDefaultString("QuarryboxMachineID", "");  // an empty identifier counts as missing
    EXPECT_NE(EnsureMachineId(), QString());
}

TEST(StartUp, RootDirectoryIsPrivateWhenNewAndUnchangedWhenPresent) {
    const QString base = MakeTempDir();
    // The parents "a" and "b" are missing as well, so the whole chain has to be made.
    const QString fresh = base + "/a/b/Quarrybox";
    EXPECT_TRUE(PrepareClientRootDirectory(fresh));
    EXPECT_EQ(ModeOf(fresh), 0700u);
    const QString existing = base + "/existing";
    ASSERT_TRUE(QDir().mkdir(existing));
    // Sets a mode other than 0700 explicitly, free of the umask, so a tightened existing folder
    // would be noticed.
    chmod(existing.toLocal8Bit().constData(), 0750);
    EXPECT_TRUE(PrepareClientRootDirectory(existing));
    EXPECT_EQ(ModeOf(existing), 0750u);
    QFile file(base + "/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(PrepareClientRootDirectory(base + "/file"));
    EXPECT_FALSE(PrepareClientRootDirectory(""));
}

TEST(StartUp, ConfiguresTheEngineBeforeAnyThread) {
    const QString root = MakeTempDir() + "/Quarrybox";
    // Must be stored before ConfigureClient runs, which takes the identifier from the settings.
    SetUserDefaultString("QuarryboxMachineID", "7-00:11:22:33:44:55");
    EXPECT_TRUE(ConfigureClient(root));
    EXPECT_STREQ(KXRootDir, root.toLocal8Bit().constData());
    EXPECT_STREQ(gMachineID, "7-00:11:22:33:44:55");
    EXPECT_EQ(totalUserAccts.load(), 0);
    EXPECT_TRUE(QFile::exists(root + "/kxaccounts.info"));
    EXPECT_TRUE(QFile::exists(root + "/log1.dat"));
}

// A root that cannot be made stops the start: nothing is handed to the model or the engine.
TEST(StartUp, ARootThatCannotBeMadeIsAFailure) {
    const QString base = MakeTempDir();
    QFile file(base + "/plain-file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const std::string before = KXRootDir;
    // Three failures: the parent is a plain file, the root itself is one, and the path is empty.
    for (const QString& root : {base + "/plain-file/Quarrybox", base + "/plain-file", QString()}) {
        SCOPED_TRACE(root.toStdString());
        EXPECT_FALSE(ConfigureClient(root));
        EXPECT_EQ(std::string(KXRootDir), before);
    }
}

// A root must leave room for the paths of its messages. One deeper than that (or than the engine's own
// field holds) stops the start before anything is made; the engine never runs on another root or none.
TEST(StartUp, ARootTooDeepForItsMessagesIsRefusedBeforeAnythingIsMade) {
    const QString base = MakeTempDir();
    // base/d/ddd.../ddd... of exactly length bytes; the first folder below base is "d" for every case.
    auto rootOfLength = [&](int length) {
        QString path = base + QStringLiteral("/d");
        while (path.size() < length) {
            const int room = length - int(path.size()) - 1;
            path += QLatin1Char('/') + QString(qMin(200, qMax(room, 1)), QLatin1Char('d'));
        }
        return path.left(length);
    };
    struct Case {
        int length;
        bool configured;
    } cases[] = {
        {int(kMaxClientRootBytes) + 1, false},
        {int(sizeof KXRootDir) + 50, false},
        {int(kMaxClientRootBytes), true},
    };
    for (const Case& c : cases) {
        const QString root = rootOfLength(c.length);
        SCOPED_TRACE(c.length);
        ASSERT_EQ(root.size(), c.length);
        ASSERT_FALSE(root.endsWith(QLatin1Char('/')));
        const std::string before = KXRootDir;
        EXPECT_EQ(ClientRootTooDeep(root), !c.configured);
        EXPECT_EQ(ConfigureClient(root), c.configured);
        if (c.configured) {
            EXPECT_STREQ(KXRootDir, root.toLocal8Bit().constData());
            EXPECT_TRUE(QFile::exists(root + "/kxaccounts.info"));
        } else {
            EXPECT_EQ(std::string(KXRootDir), before);
            EXPECT_FALSE(QFile::exists(base + "/d")) << "nothing is made";
        }
    }
}

// The lock file's name holding a link, a folder or a FIFO is no file system without locks: a second engine
// could run on the root unnoticed, so the start stops with nothing handed on and nothing made through it.
TEST(StartUp, ALockFileThatIsNoPlainFileStopsTheStart) {
    const QString base = MakeTempDir();
    const std::string target = base.toStdString() + "/target";
    WriteFileText(target, "keep");
    struct Case {
        const char* what;
        int (*plant)(const std::string& at, const std::string& target);
    } cases[] = {
        {"a link to a file", [](const std::string& at, const std::string& t) { return symlink(t.c_str(), at.c_str()); }},
        {"a dangling link",
         [](const std::string& at, const std::string& t) { return symlink((t + "-none").c_str(), at.c_str()); }},
        {"a folder", [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0700); }},
        {"a FIFO", [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0600); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = base + "/root" + QString::number(n++);
        ASSERT_TRUE(QDir().mkdir(root));
        ASSERT_EQ(ClientRootLockPath(root), root + "/" + kClientRootLockName);
        ASSERT_EQ(c.plant(ClientRootLockPath(root).toStdString(), target), 0);
        const std::string before = KXRootDir;
        bool inUse = true, refused = false;
        int lockError = 0;
        EXPECT_FALSE(ConfigureClient(root, &inUse, &refused, &lockError));
        EXPECT_TRUE(refused);
        EXPECT_NE(LockFileRefusalText(ClientRootLockPath(root), lockError).indexOf("is not a plain file"), -1)
            << strerror(lockError);
        EXPECT_FALSE(inUse);
        EXPECT_EQ(std::string(KXRootDir), before);
        EXPECT_FALSE(QFile::exists(root + "/kxaccounts.info"));
        EXPECT_FALSE(QFile::exists(root + "/log1.dat"));
        EXPECT_EQ(ReadFileText(target), "keep");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(target + "-none")));
    }
}

// The start names the lock file that stops it and says why: what is no plain file, or why it cannot be
// opened (any failure but a file system without locks stops the start).
TEST(StartUp, ALockFileThatStopsTheStartIsNamedWithItsCause) {
    struct Case {
        int err;
        const char* says;
    } cases[] = {
        {EINVAL, "/r/quarrybox.lock in its folder is not a plain file"},
        {ELOOP, "/r/quarrybox.lock in its folder is not a plain file"},
        {EISDIR, "/r/quarrybox.lock in its folder is not a plain file"},
        {EACCES, "/r/quarrybox.lock in its folder cannot be opened (Permission denied)"},
        {EIO, "/r/quarrybox.lock in its folder cannot be opened (Input/output error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_TRUE(LockFileRefusalText(ClientRootLockPath("/r"), c.err).startsWith(QString::fromLatin1(c.says)))
            << LockFileRefusalText(ClientRootLockPath("/r"), c.err).toStdString();
    }
}

// The root is taken before anything in it is read or written: held by another process it stops the
// start with nothing handed on; on a file system without locks the start goes on and the log says so.
TEST(StartUp, TheRootIsLockedFirstAndAFileSystemWithoutLocksStillStarts) {
    struct Case {
        const char* what;
        bool heldElsewhere;
        int lockFailure;
        bool configured;
        bool logged;   // the log tells that the root could not be locked
    } cases[] = {
        {"held by another process", true, 0, false, false},
        {"no lock service", false, ENOLCK, true, true},
        {"locks not supported", false, EOPNOTSUPP, true, true},
        {"free", false, 0, true, false},
    };
    const std::string scratch = MakeTestDir("qb-ui-rootlock.");
    ASSERT_FALSE(scratch.empty());
    const QString base = QString::fromStdString(scratch);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString root = base + "/root" + QString::number(n++);
        ASSERT_TRUE(QDir().mkdir(root));
        int other = -1;
        if (c.heldElsewhere) {
            // A lock on its own open of the file is, to this process, another process's lock.
            other = open((root + "/" + kClientRootLockName).toLocal8Bit().constData(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(other, 0);
            ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        }
        KXSetLockFailureForTesting(c.lockFailure);
        const std::string before = KXRootDir;
        bool inUse = true;
        // The log stays in the first root this process opened it in; its lines reach standard output too.
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ConfigureClient(root, &inUse), c.configured);
        const std::string logged = ::testing::internal::GetCapturedStdout();
        KXSetLockFailureForTesting(0);
        EXPECT_EQ(inUse, c.heldElsewhere);
        if (c.configured) {
            EXPECT_STREQ(KXRootDir, root.toLocal8Bit().constData());
        } else {
            EXPECT_EQ(std::string(KXRootDir), before);
            EXPECT_FALSE(QFile::exists(root + "/kxaccounts.info"));
            EXPECT_FALSE(QFile::exists(root + "/log1.dat"));
        }
        EXPECT_EQ(logged.find("[" + root.toStdString() + "] cannot be locked") != std::string::npos, c.logged)
            << logged;
        if (other >= 0) close(other);
    }
    RemoveTestTree(scratch);
}

// What ends the process after a quit runs no destructor and no atexit handler: the engine's threads may
// still use what they would tear down. It ends with the status it is given.
std::string gEndMarker;
void MarkEnd() {
    const int fd = open(gEndMarker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}
TEST(StartUp, AQuitEndsTheProcessWithoutDestructorsOrAtexitHandlers) {
    const QString dir = MakeTempDir();
    gEndMarker = (dir + "/atexit-ran").toStdString();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atexit(MarkEnd);
        EndProcessAfterQuit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(PathExists(gEndMarker));
}

// An instance that has begun to quit takes no later start's request: the later start is not answered and
// says so rather than counting on it; nothing reaches the quitting instance.
TEST(SingleInstance, AnInstanceThatQuitsTakesNoRequest) {
    const QString dir = MakeTempDir() + "/run";
    SingleInstance first(dir);
    ASSERT_TRUE(first.acquire());
    int requests = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++requests; });
    first.stopListening();
    std::atomic<bool> done{false};
    bool acquired = true, unreachable = false;
    std::thread second([&] {
        SingleInstance other(dir);
        acquired = other.acquire({QStringLiteral("/home/u/a.txt")});
        unreachable = other.unreachable();
        done = true;
    });
    // The first one's loop turns all the while, as it would until its process ends.
    for (int i = 0; i < 6000 && !done; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    second.join();
    EXPECT_FALSE(acquired);
    EXPECT_TRUE(unreachable);
    EXPECT_EQ(requests, 0);
}

TEST(StartUp, EveryWindowLayoutLoadsAndABrokenOneIsNamed) {
    EXPECT_EQ(UnloadableStartupLayouts(), QStringList());
    const QString dir = MakeTempDir();
    QFile broken(dir + "/ProgressWindow.ui");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<ui version=\"4.0\"><widget class=\"NoSuchClass\" name=");
    broken.close();
    setenv("QUARRYBOX_LayoutDirectory", dir.toLocal8Bit().constData(), 1);
    // Only the broken layout is listed although the directory holds no others, so the remaining
    // layouts must still load from their usual place.
    EXPECT_EQ(UnloadableStartupLayouts(), QStringList{"ProgressWindow"});
    unsetenv("QUARRYBOX_LayoutDirectory");
    ReportStartFailure("a test of the console line");   // offscreen: the console only, no window to wait on
}

}  // namespace
