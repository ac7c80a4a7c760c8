// The diagnostic driver program against the test service: its modes register and poll, and every way of
// reading standard input ends when the input does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "peer.h"
#include "test_util.h"

namespace {

// Runs the driver as a child process and checks it from both sides: its exit status and output,
// and the requests the test service recorded. The fixture starts one service for the whole suite
// and sets up the environment before any run, because the child inherits it at fork. The service's
// record is reset before each test and between runs whose requests are counted, so exact counts
// hold.
struct RunResult {
    int status = -1;  // exit status, -1 when it did not end normally
    bool timedOut = false;
    std::string output;  // standard output and standard error
};

// Differs from an empty string: null closes descriptor 0 in the child, while "" would give it an
// open pipe that ends at once.
const char* kNoInput = nullptr;  // standard input closed

std::string DriverPath() {
    // The quoted name is an environment variable read at run time, the bare one below a
    // compile-time macro used as fallback. An empty variable counts as unset.
    const char* dir = getenv("QB_BUILD_DIR");
    return std::string(dir && *dir ? dir : QB_BUILD_DIR) + "/tools/testing_suite/qb_testing_suite";
}

// Runs the driver with input on its standard input (or with it closed), bounded by a generous limit.
RunResult RunDriver(const std::vector<std::string>& args, const char* input) {
    RunResult r;
    int out[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || (input && pipe(in) != 0)) return r;
    std::string path = DriverPath();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (input) {
            dup2(in[0], 0);
            close(in[0]);
            // The child must drop its own copy of the write end, or its standard input would never
            // reach the end.
            close(in[1]);
        } else {
            close(0);
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. A driver
        // that could not be started therefore shows up as status 127.
        _exit(127);
    }
    // While the parent holds this write end, read below could never return 0 when the driver
    // finishes.
    close(out[1]);
    if (input) {
        close(in[0]);
        // Written whole before any output is read. This works because the inputs are a few dozen
        // bytes and fit in the pipe's buffer; a very large one could block here.
        ssize_t w = write(in[1], input, strlen(input));
        (void)w;
        close(in[1]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out again. The 90 seconds thus bound the whole reading loop, not each wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A driver killed at the deadline did not exit normally, so status keeps its -1.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

class TestingSuiteDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string tmpl = TestTempBase() + "/qbsuite.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        config_ = tmpl;
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);  // no settings file of the user's
        // The driver makes its work folder under TMPDIR, which the run may have left naming a missing one.
        setenv("TMPDIR", config_.c_str(), 1);
        setenv("QUARRYBOX_JobTestRounds", "2000", 1);
        peer_ = new TestPeer();
        ASSERT_TRUE(peer_->Start());
        peer_->PointClientAtPeer();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        std::filesystem::remove_all(config_);
    }
    void SetUp() override {
        // If the temporary folder could not be made, suite setup returned early and peer_ is still
        // null; each test then fails here instead of dereferencing it.
        ASSERT_NE(peer_, nullptr);
        ASSERT_TRUE(std::filesystem::exists(DriverPath())) << DriverPath();
        ASSERT_TRUE(peer_->Reset());
    }

    // The Register and KeepAlive requests the service saw for one account.
    static void ExpectRegisteredAndPolled(const std::string& email, const std::string& password) {
        std::vector<PeerRequest> regs = peer_->Requests("Register");
        ASSERT_EQ(regs.size(), 1u);
        EXPECT_EQ(regs[0].Value("Account"), email + "/PC");
        EXPECT_EQ(regs[0].Value("Password"), password);
        ASSERT_EQ(regs[0].code, 1000);
        // Takes the text between "UID: " (5 characters) and the line's end, so "UID: 42\n" gives
        // "42". The poll must carry this same value, which shows the driver used the service's
        // reply.
        std::string uid = regs[0].reply.substr(regs[0].reply.find("UID: ") + 5);
        uid = uid.substr(0, uid.find('\n'));
        std::vector<PeerRequest> polls = peer_->Requests("KeepAlive");
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls[0].Value("UID"), uid);
        EXPECT_EQ(polls[0].code, 1000);
    }

    static TestPeer* peer_;
    static std::string config_;
};

TestPeer* TestingSuiteDriver::peer_ = nullptr;
std::string TestingSuiteDriver::config_;

TEST_F(TestingSuiteDriver, RegtestRegistersThenPollsTheAccount) {
    RunResult r = RunDriver({"--verbose", "regtest", "reg@example.com", "Pw-Reg-4711"}, kNoInput);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectRegisteredAndPolled("reg@example.com", "Pw-Reg-4711");
    EXPECT_NE(r.output.find("perform regtest"), std::string::npos);
    EXPECT_EQ(r.output.find("Pw-Reg-4711"), std::string::npos) << "the password reached the log";
}

TEST_F(TestingSuiteDriver, ModeWordAnywhereAndDefaultPasswordFromTheSetting) {
    // Needed only while the child is started, so it is unset right after the run and cannot supply
    // the password for the second one.
    setenv("QUARRYBOX_DefaultPassword", "86420864", 1);
    RunResult r = RunDriver({"--verbose", "xyregtestz", "def@example.com"}, kNoInput);
    unsetenv("QUARRYBOX_DefaultPassword");
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectRegisteredAndPolled("def@example.com", "86420864");
    EXPECT_EQ(r.output.find("86420864"), std::string::npos) << "the password reached the log";

    // Without this the first run's requests would still be counted, and the check for exactly one
    // registration would fail.
    ASSERT_TRUE(peer_->Reset());
    r = RunDriver({"--default-password", "13572468", "regtest", "opt@example.com"}, kNoInput);
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectRegisteredAndPolled("opt@example.com", "13572468");
}

TEST_F(TestingSuiteDriver, JobtestRegistersAndEndsAfterItsRounds) {
    RunResult r = RunDriver({"jobtest", "job@example.com", "Pw-Job-1"}, kNoInput);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectRegisteredAndPolled("job@example.com", "Pw-Job-1");
    EXPECT_EQ(r.output.find("out of memory"), std::string::npos);
}

TEST_F(TestingSuiteDriver, AutotestWithoutDirectionPrintsUsageAfterRegistering) {
    RunResult r = RunDriver({"autotest", "auto@example.com", "Pw-Auto-1"}, kNoInput);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(" autotest <acctEmail> <acctPass> <send|receive>\n"), std::string::npos);
    EXPECT_EQ(peer_->Requests("Register").size(), 1u);
}

TEST_F(TestingSuiteDriver, MenuEndsWithItsInput) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;  // in the output, or null
        size_t registrations;
        size_t polls;
    } cases[] = {
        {"closed input", kNoInput, nullptr, 0, 0},
        {"wrong commands", "9\nno number\n", "wrong command [0] chosen", 0, 0},
        {"quit", "8\n3\n", nullptr, 0, 0},
        {"input ends at the password prompt", "1\nmenu@example.com\n", "New account password: ", 0, 0},
        {"input ends at the job id prompt", "1\njid@example.com\nPw-Jid-1\n5\n", "taskId: ", 1, 1},
        {"register, poll, quit", "1\nmenu@example.com\nPw-Menu-1\n3\n8\n", nullptr, 1, 2},
    };
    // Text that is no number counts as command 0. After 8 the menu stops, so the 3 behind it polls
    // nothing. In the last case registering polls once and command 3 polls again, giving 2. Input
    // that ends at the password prompt registers nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset());
        RunResult r = RunDriver({}, c.input);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Testing menu:\n1. RegisterProfile\n"), std::string::npos);
        if (c.expected) {
            EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        }
        EXPECT_EQ(peer_->Requests("Register").size(), c.registrations);
        EXPECT_EQ(peer_->Requests("KeepAlive").size(), c.polls);
    }
    // Naming the mode gives the same menu as no arguments. Only output is checked, so no reset is
    // needed first.
    RunResult r = RunDriver({"menu"}, "9\n");
    EXPECT_NE(r.output.find("wrong command [9] chosen"), std::string::npos);
}

}  // namespace
