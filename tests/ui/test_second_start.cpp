// A second start of the application on a client root another process runs on, when the session's
// single-instance folder cannot be used: it never runs beside the first. Where the first listens in the
// root the paths go to it and the second ends with status 0, as any second start does; otherwise the user
// is told that the folder is in use and it ends with status 1. The first runs on, and nothing of the
// second's own reaches the root. Also a first start on a root it cannot keep for itself: it ends and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QStringList>

#include "AppStartup.h"
#include "alert_process.h"
#include "jobdirs.h"
#include "peer.h"
#include "root_lock.h"
#include "single_instance.h"
#include "test_util.h"

extern char** environ;

namespace {

std::string AppPath() {
    const char* env = getenv("QB_BUILD_DIR");
    return std::string(env ? env : QB_BUILD_DIR) + "/ui/quarrybox";
}

// One run of the application in a process group of its own (its alert processes go with it), its
// standard error kept in a file.
class App {
public:
    ~App() { Kill(); }
    // cwd: the folder it starts in (empty: this process's).
    bool Start(const std::vector<std::string>& env, const std::string& errPath, const std::vector<std::string>& args,
               const std::string& cwd = std::string()) {
        std::vector<std::string> envText;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "XDG_RUNTIME_DIR";
            for (const std::string& add : env) replaced = replaced || add.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) envText.push_back(entry);
        }
        envText.insert(envText.end(), env.begin(), env.end());
        const std::string app = AppPath();
        std::vector<char*> argv{const_cast<char*>(app.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&mPid, app.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) mPid = -1;
        return rc == 0;
    }
    // The exit status once it has ended; -1 while it still runs after timeoutMs.
    int Wait(int timeoutMs) {
        if (mPid <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                kill(-mPid, SIGKILL);   // what it started goes with it
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() const { return mPid > 0 && kill(mPid, 0) == 0; }
    bool Signal(int sig) const { return mPid > 0 && kill(mPid, sig) == 0; }
    void Kill() {
        if (mPid <= 0) return;
        kill(-mPid, SIGKILL);
        int status;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
};

// The application's surroundings for a run with everything in base, every host on loopback.
std::vector<std::string> AppEnv(const std::string& base) {
    return {"HOME=" + base, "XDG_DATA_HOME=" + base + "/data", "XDG_CONFIG_HOME=" + base + "/config",
            "QT_QPA_PLATFORM=offscreen", "QUARRYBOX_HasLaunchedBefore=1",
            "QUARRYBOX_ControlServerHost=127.0.0.1", "QUARRYBOX_WebHost=127.0.0.1",
            "QUARRYBOX_WebPort=" + std::to_string(ClosedLoopbackPort()),
            "QUARRYBOX_ProbeHosts=127.0.0.1:" + std::to_string(ClosedLoopbackPort()),
            "QUARRYBOX_EchoHost2=127.0.0.1"};
}

TEST(SecondStart, OnARootInUseItHandsOverOrSaysSoAndEnds) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    struct Case {
        const char* what;
        bool firstHasSessionFolder;   // the first start's single-instance folder can be used
        bool handedOver;              // expected: the second reached the first through the root
    } cases[] = {
        {"neither start can use the session's folder", false, true},
        {"only the first could use the session's folder", true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = MakeTestDir("qb-second-start.");
        ASSERT_FALSE(base.empty());
        // A runtime folder whose "quarrybox" entry is not a folder of this user's: the session's rule
        // cannot be kept there.
        const std::string blocked = base + "/run-blocked";
        ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
        WriteFileText(blocked + "/quarrybox", "");
        const std::string usable = base + "/run";
        ASSERT_EQ(mkdir(usable.c_str(), 0700), 0);
        const std::string root = base + "/data/Quarrybox";
        std::vector<std::string> env = AppEnv(base);
        std::vector<std::string> firstEnv = env, secondEnv = env;
        firstEnv.push_back("XDG_RUNTIME_DIR=" + (c.firstHasSessionFolder ? usable : blocked));
        firstEnv.push_back("QUARRYBOX_StartedFile=" + base + "/started");
        secondEnv.push_back("XDG_RUNTIME_DIR=" + blocked);

        App first;
        ASSERT_TRUE(first.Start(firstEnv, base + "/first.err", {}));
        for (int i = 0; i < 1200 && !PathExists(base + "/started") && first.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(PathExists(base + "/started")) << ReadFileText(base + "/first.err");
        // The first's engine goes on logging its start for a moment, last its version check, which the
        // web host's closed port ends: the log is taken once that is in and it has settled, so that any
        // later line can only be the second's. A pause alone says nothing on a busy machine.
        std::string webPort;
        for (const std::string& e : env)
            if (e.rfind("QUARRYBOX_WebPort=", 0) == 0) webPort = e.substr(e.find('=') + 1);
        const std::string versionCheckEnded = "connect to [127.0.0.1:" + webPort + "] failed";
        for (int i = 0; i < 1200 && ReadFileText(root + "/log1.dat").find(versionCheckEnded) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(ReadFileText(root + "/log1.dat").find(versionCheckEnded), std::string::npos);
        std::string logBefore = ReadFileText(root + "/log1.dat");
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::string now = ReadFileText(root + "/log1.dat");
            if (now == logBefore) break;
            logBefore = now;
        }

        App second;
        ASSERT_TRUE(second.Start(secondEnv, base + "/second.err", {base + "/a file"}));
        EXPECT_EQ(second.Wait(120000), c.handedOver ? 0 : 1);
        const std::string err = ReadFileText(base + "/second.err");
        if (c.handedOver) {
            EXPECT_NE(err.find(kSecondInstanceMessage), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("Quarrybox cannot start: its folder " + root + " is in use"), std::string::npos) << err;
        }
        EXPECT_TRUE(first.running());
        EXPECT_EQ(ReadFileText(root + "/log1.dat"), logBefore);
        first.Kill();
        second.Kill();
        RemoveTestTree(base);
        ++n;
    }
    EXPECT_EQ(n, 2);
}

// Handed over through the root, files named relative to the second start's folder reach the running
// instance as the files they named there, since that instance runs in another folder; also from a root
// whose socket name is longer than a socket's name can be. A running instance that does not answer is
// never reported as reached: the second says so and ends with status 1.
TEST(SecondStart, PathsHandedOverReachTheRunningInstanceOrTheSecondSaysSo) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    static int argc = 1;
    static char arg0[] = "second_start_test";
    static char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    struct Case {
        const char* what;
        bool viaRoot;      // the session's folder cannot be used, the instance listens in the root
        bool deepRoot;     // the root lies deeper than a socket name reaches
        bool listening;    // the running instance answers (else it only holds its lock)
        int status;
        const char* says;  // in the second's standard error
    } cases[] = {
        {"through the root", true, false, true, 0, kSecondInstanceMessage},
        {"through a deep root", true, true, true, 0, kSecondInstanceMessage},
        {"through the root to an instance that does not answer", true, false, false, 1,
         "is in use by another Quarrybox that runs already, so the files were not handed to it (quit"},
        {"through the session's folder", false, true, true, 0, kSecondInstanceMessage},
        {"through the session's folder to an instance that does not answer", false, false, false, 1,
         "another Quarrybox runs already but does not answer, so the files were not handed to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = MakeTestDir("qb-second-start.");
        ASSERT_FALSE(base.empty());
        const std::string data = base + (c.deepRoot ? "/" + std::string(100, 'd') : std::string("/data"));
        const std::string blocked = base + "/run-blocked", session = base + "/run", root = data + "/Quarrybox";
        const std::string start = base + "/start";
        for (const std::string& d : {blocked, session, data, root, start}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        WriteFileText(blocked + "/quarrybox", "");
        // This process stands for the running instance: it holds the root and listens where the second
        // looks, or only holds the instance lock there.
        const int rootFd = open((root + "/" + kClientRootLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(rootFd, 0);
        ASSERT_EQ(TryExclusiveLock(rootFd, nullptr), kClientRootLocked);
        const QString folder = c.viaRoot ? SingleInstance::inRoot(QString::fromStdString(root))
                                         : QString::fromStdString(session + "/quarrybox");
        QStringList received;
        int instanceFd = -1;
        std::unique_ptr<SingleInstance> running;
        if (c.listening) {
            running = std::make_unique<SingleInstance>(folder);
            ASSERT_TRUE(running->acquire());
            ASSERT_TRUE(running->held());
            QObject::connect(running.get(), &SingleInstance::filesOpenRequested, [&](const QStringList& p) { received << p; });
        } else {
            ASSERT_EQ(mkdir(folder.toUtf8().constData(), 0700), 0);
            instanceFd = open((folder.toStdString() + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(TryExclusiveLock(instanceFd, nullptr), kClientRootLocked);
        }

        std::vector<std::string> env = AppEnv(base);
        env[1] = "XDG_DATA_HOME=" + data;
        env.push_back("XDG_RUNTIME_DIR=" + (c.viaRoot ? blocked : session));
        App second;
        ASSERT_TRUE(second.Start(env, base + "/second.err", {"a file", "sub/../b", base + "/absolute"}, start));
        int rc = -1;
        for (int i = 0; i < 3000 && (rc = second.Wait(0)) == -1; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The hand-over is in the socket once the second has ended; the instance reads it in its own time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c.listening && received.isEmpty() && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const std::string err = ReadFileText(base + "/second.err");
        EXPECT_EQ(rc, c.status) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        std::vector<std::string> got;
        for (const QString& p : received) got.push_back(p.toStdString());
        if (c.listening) {
            EXPECT_EQ(got, (std::vector<std::string>{start + "/a file", start + "/b", base + "/absolute"}));
        }
        second.Kill();
        running.reset();
        if (instanceFd >= 0) close(instanceFd);
        close(rootFd);
        RemoveTestTree(base);
    }
}

// Stands for a running instance at one folder: it holds the folder's instance lock (and the client root's,
// where given) and listens on its socket, but deals with a later start's request as told. Gone: it lets go
// of its locks as soon as it has closed that request, as an instance that quits does.
class FakeHolder {
public:
    enum Behaviour { NeverAccepts, ClosesUnanswered, Answers, GoneUnanswered };

    bool Start(const std::string& folder, const std::string& rootLock, Behaviour behaviour) {
        if (mkdir(folder.c_str(), 0700) != 0) return false;
        mInstanceFd = open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mInstanceFd < 0 || flock(mInstanceFd, LOCK_EX | LOCK_NB) != 0) return false;
        if (!rootLock.empty()) {
            mRootFd = open(rootLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (mRootFd < 0 || flock(mRootFd, LOCK_EX | LOCK_NB) != 0) return false;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = folder + "/instance.sock";
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(mListenFd, 8) != 0)
            return false;
        if (behaviour != NeverAccepts) mThread = std::thread([this, behaviour] { Serve(behaviour); });
        return true;
    }
    ~FakeHolder() {
        if (mThread.joinable()) mThread.join();
        for (int fd : {mListenFd, mInstanceFd, mRootFd})
            if (fd >= 0) close(fd);
    }

private:
    // Bounded: a later start that never comes must not hold the test up for good.
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 60000) == 1;
    }
    void Serve(Behaviour behaviour) {
        if (!Readable(mListenFd)) return;
        const int conn = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\nend\n") == std::string::npos && Readable(conn)) {
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        if (behaviour == Answers) {
            const char reply[] = "taken\n";
            (void)!write(conn, reply, sizeof reply - 1);
        }
        close(conn);
        if (behaviour == GoneUnanswered) {
            for (int* fd : {&mListenFd, &mInstanceFd, &mRootFd}) {
                if (*fd >= 0) close(*fd);
                *fd = -1;
            }
        }
    }

    int mListenFd = -1, mInstanceFd = -1, mRootFd = -1;
    std::thread mThread;
};

// A later start's files count as handed over only once the running instance has answered that it took
// them; one that accepts and never answers, or closes without an answer, has not: the later start says
// so in the same words for the session and for the client root, with or without files, and ends with
// status 1. One that closes unanswered because it is quitting is gone a moment later: the later start then
// runs itself and keeps its files.
TEST(SecondStart, OnlyAnAnsweredHandOverCounts) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    struct Case {
        const char* what;
        FakeHolder::Behaviour holder;
        bool viaRoot;
        bool withFiles;
        int status;        // -1: it runs as the instance
        const char* says;  // in its standard error; "%r" stands for the client root
    } cases[] = {
        {"an instance that never answers", FakeHolder::NeverAccepts, false, true, 1,
         "another Quarrybox runs already but does not answer, so the files were not handed to it (quit"},
        {"an instance that closes without an answer", FakeHolder::ClosesUnanswered, false, true, 1,
         "another Quarrybox runs already but does not answer, so the files were not handed to it (quit"},
        {"an instance that closes without an answer, no files", FakeHolder::ClosesUnanswered, false, false, 1,
         "another Quarrybox runs already but does not answer (quit"},
        {"an instance that answers", FakeHolder::Answers, false, true, 0, kSecondInstanceMessage},
        {"an instance that quits", FakeHolder::GoneUnanswered, false, true, -1, ""},
        {"through the root, one that never answers", FakeHolder::NeverAccepts, true, true, 1,
         "its folder %r is in use by another Quarrybox that runs already, so the files were not handed to it (quit"},
        {"through the root, one that closes without an answer, no files", FakeHolder::ClosesUnanswered, true, false,
         1, "its folder %r is in use by another Quarrybox that runs already (quit"},
        {"through the root, one that answers", FakeHolder::Answers, true, true, 0, kSecondInstanceMessage},
        {"through the root, one that quits", FakeHolder::GoneUnanswered, true, true, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = MakeTestDir("qb-answer.");
        ASSERT_FALSE(base.empty());
        const std::string data = base + "/data", root = data + "/Quarrybox", run = base + "/run";
        for (const std::string& d : {data, root, run}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        if (c.viaRoot) WriteFileText(run + "/quarrybox", "");   // the session's folder cannot be used
        FakeHolder holder;
        ASSERT_TRUE(holder.Start(c.viaRoot ? SingleInstance::inRoot(QString::fromStdString(root)).toStdString()
                                           : run + "/quarrybox",
                                 c.viaRoot ? root + "/" + kClientRootLockName : std::string(), c.holder));
        std::vector<std::string> env = AppEnv(base);
        env.push_back("XDG_RUNTIME_DIR=" + run);
        env.push_back("QUARRYBOX_StartedFile=" + base + "/started");
        App second;
        const std::vector<std::string> args =
            c.withFiles ? std::vector<std::string>{base + "/a file"} : std::vector<std::string>{};
        ASSERT_TRUE(second.Start(env, base + "/second.err", args));
        if (c.status >= 0) {
            EXPECT_EQ(second.Wait(120000), c.status) << ReadFileText(base + "/second.err");
            std::string says = c.says;
            if (says.find("%r") != std::string::npos) says.replace(says.find("%r"), 2, root);
            const std::string err = ReadFileText(base + "/second.err");
            EXPECT_NE(err.find(says), std::string::npos) << err;
            if (c.status != 0) { EXPECT_EQ(err.find(kSecondInstanceMessage), std::string::npos) << err; }
        } else {
            for (int i = 0; i < 1200 && !PathExists(base + "/started") && second.running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(PathExists(base + "/started")) << ReadFileText(base + "/second.err");
            EXPECT_TRUE(second.running());
        }
        second.Kill();
        RemoveTestTree(base);
    }
}

// Quitting while the engine's poll waits for the control server's answer: the process ends with status
// 0 once the engine has been told and the log written, and nothing of it is left running. The engine
// thread is inside the poll all the while; the process ends without tearing down what it uses. SIGTERM,
// as the session's end sends it, is such a quit.
TEST(AppQuit, AQuitWhileAPollRunsEndsTheProcessWithItsStateWritten) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    TestPeer peer;
    ASSERT_TRUE(peer.Start());
    const std::string email = "quit@demo.test", password = "quit-pw";
    const std::string uid = peer.CreateAccount(email, password);
    ASSERT_FALSE(uid.empty());
    // The poll's answer is held back far past the quit.
    ASSERT_TRUE(peer.Fault(R"({"target":"control","kind":"delay","ms":120000,"command":"KeepAlive","count":-1})"));
    const std::string base = MakeTestDir("qb-quit.");
    ASSERT_FALSE(base.empty());
    const std::string root = base + "/data/Quarrybox";
    for (const std::string& d : {base + "/data", root, base + "/run"}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    // An older accounts file still holding the password: the start moves it into the keyring.
    WriteFileText(root + "/kxaccounts.info", email + "\t" + email + "/PC\t" + password + "\t" + uid + "\n");
    const std::string web = "127.0.0.1:" + std::to_string(peer.webPort);
    const std::vector<std::string> env = {
        "HOME=" + base, "XDG_DATA_HOME=" + base + "/data", "XDG_CONFIG_HOME=" + base + "/config",
        "XDG_RUNTIME_DIR=" + base + "/run", "QT_QPA_PLATFORM=offscreen", "QUARRYBOX_HasLaunchedBefore=1",
        "QUARRYBOX_StartedFile=" + base + "/started", "QUARRYBOX_PollInterval=1",
        "QUARRYBOX_CAFile=" + peer.caFile, "QUARRYBOX_ControlServerHost=127.0.0.1",
        "QUARRYBOX_ControlServerPort=" + std::to_string(peer.controlPort), "QUARRYBOX_WebHost=127.0.0.1",
        "QUARRYBOX_WebPort=" + std::to_string(peer.webPort), "QUARRYBOX_EchoHost2=127.0.0.1",
        "QUARRYBOX_EchoPort=" + std::to_string(peer.echoPort), "QUARRYBOX_ProbeHosts=" + web};
    App app;
    ASSERT_TRUE(app.Start(env, base + "/app.err", {}));
    for (int i = 0; i < 1200 && !PathExists(base + "/started") && app.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(PathExists(base + "/started")) << ReadFileText(base + "/app.err");
    ASSERT_TRUE(peer.WaitForRequests("KeepAlive", 1, 120000)) << ReadFileText(root + "/log1.dat");
    ASSERT_TRUE(app.Signal(SIGTERM));
    EXPECT_EQ(app.Wait(60000), 0) << ReadFileText(base + "/app.err");
    const std::string log = ReadFileText(root + "/log1.dat");
    EXPECT_NE(log.find("Quarrybox quits (status 0)"), std::string::npos) << log;
    // Only the one poll was made: it was still waiting when the process ended.
    EXPECT_EQ(peer.Requests("KeepAlive").size(), 1u);
    app.Kill();
    peer.Stop();
    RemoveTestTree(base);
}

// A client root the start cannot keep for itself ends it with status 1 and says why: one deeper than its
// messages' paths can reach (before any folder of it is made), one whose lock file's name holds a link. It
// never runs with an engine that keeps its messages nowhere, or beside another engine unnoticed.
TEST(AppStart, ARootItCannotKeepEndsTheStartAndSaysWhy) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    struct Case {
        const char* what;
        bool deep;   // else: a link at the lock file's name
    } cases[] = {{"too deep for its messages", true}, {"a link at the lock file's name", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = MakeTestDir("qb-unkept-root.");
        ASSERT_FALSE(base.empty());
        std::string data = base + "/data";
        if (c.deep)
            while (data.size() + std::strlen("/Quarrybox") <= kMaxClientRootBytes) data += "/" + std::string(200, 'd');
        const std::string root = data + "/Quarrybox";
        if (!c.deep) {
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (root + "/" + kClientRootLockName).c_str()), 0);
        }
        ASSERT_EQ(mkdir((base + "/run").c_str(), 0700), 0);
        std::vector<std::string> env = AppEnv(base);
        env[1] = "XDG_DATA_HOME=" + data;
        env.push_back("XDG_RUNTIME_DIR=" + base + "/run");
        App app;
        ASSERT_TRUE(app.Start(env, base + "/app.err", {}));
        const int rc = app.Wait(30000);
        const std::string err = ReadFileText(base + "/app.err");
        EXPECT_EQ(rc, 1) << err;
        const std::string says = c.deep ? "Quarrybox cannot start: its folder " + root + " is deeper than"
                                        : "Quarrybox cannot start: " + root + "/" + kClientRootLockName +
                                              " in its folder is not a plain file";
        EXPECT_NE(err.find(says), std::string::npos) << err;
        if (c.deep) EXPECT_FALSE(PathExists(base + "/data"));
        else EXPECT_FALSE(PathExists(root + "/kxaccounts.info"));
        EXPECT_FALSE(PathExists(base + "/elsewhere"));
        app.Kill();
        RemoveTestTree(base);
    }
}

// The alert process shows texts the engine got from a server; none of them may reach Qt as an option (a
// "-platform" or "-platformpluginpath" there would choose what code the process loads).
TEST(AlertProcess, TextsThatLookLikeQtOptionsAreShownNotObeyed) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    const std::string base = MakeTestDir("qb-alert-args.");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(mkdir((base + "/plugins").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"--alert", "-platform", "no-such-platform"}},
        {{"--alert", "Notice", "-platformpluginpath", base + "/plugins", "-platform", "no-such-platform"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        App alert;
        ASSERT_TRUE(alert.Start(AppEnv(base), base + "/alert.err", c.args));
        // Its box waits for an answer; a process that obeyed the texts ends at once, without a platform.
        EXPECT_EQ(alert.Wait(3000), -1) << ReadFileText(base + "/alert.err");
        alert.Kill();
        EXPECT_EQ(ReadFileText(base + "/alert.err").find("no-such-platform"), std::string::npos)
            << ReadFileText(base + "/alert.err");
    }
    RemoveTestTree(base);
}

// The processes this one started that are not reaped yet and not among before.
std::vector<pid_t> ChildrenBut(const std::vector<pid_t>& before) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
        if (std::find(before.begin(), before.end(), pid_t(pid)) == before.end()) pids.push_back(pid_t(pid));
    }
    closedir(proc);
    return pids;
}

// While an alert is up, every local user can read its process's command line: it names the kind of
// alert and nothing of what the alert says (subjects, addresses, file names).
TEST(AlertProcess, ItsCommandLineHoldsNoneOfTheTexts) {
    ASSERT_TRUE(PathExists(AppPath())) << AppPath();
    const std::string header = "Client Message";
    const std::string text = "The message \"Quarterly figures for b@example.com\" (1001) cannot be sent now: "
                             "its data router (127.0.0.1:9) cannot be reached or does not answer.";
    const std::vector<pid_t> before = ChildrenBut({});
    AlertProcessSink sink(AppPath());
    for (bool question : {false, true}) {
        SCOPED_TRACE(question ? "question" : "notice");
        std::thread asker;
        if (question) asker = std::thread([&] { sink.ask(header.c_str(), text.c_str()); });
        else sink.tell(header.c_str(), text.c_str());
        std::vector<pid_t> up;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((up = ChildrenBut(before)).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(up.size(), 1u);
        const std::string cmdline = ReadFileText("/proc/" + std::to_string(up[0]) + "/cmdline");
        EXPECT_EQ(cmdline, AppPath() + std::string("\0--alert\0", 9) + (question ? std::string("--ask\0", 6) : ""));
        for (const std::string& word : {header, std::string("Quarterly"), std::string("b@example.com"),
                                        std::string("1001"), std::string("127.0.0.1")})
            EXPECT_EQ(cmdline.find(word), std::string::npos) << word;
        // The alert is up and waits for its answer; dismissed (here: ended), it is reaped.
        EXPECT_EQ(kill(up[0], 0), 0);
        kill(up[0], SIGTERM);
        if (asker.joinable()) asker.join();
        const auto reaped = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ChildrenBut(before).empty() && std::chrono::steady_clock::now() < reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ChildrenBut(before).empty());
    }
}

}  // namespace
