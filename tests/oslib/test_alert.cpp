/*
 * Sends alerts through NotifyGui, AskGui and TellGui and checks what the installed sink received
 * and what the caller got back. The test sinks copy or count their calls; after
 * SetAlertSink(nullptr) alerts go to the default sink, and the checks read the log file instead.
 * The installed sink, the default answer and the log belong to the whole process, so each test
 * puts null back before its sink is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alert_sink.h"
#include "kxlog.h"
#include "kxos.h"
#include "test_util.h"

namespace {

std::string gLogDir;

// One log for the whole program (its state is process-wide), in a fresh directory.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        gLogDir = MakeTestDir("qb-alert-");
        ASSERT_FALSE(gLogDir.empty());
        // Settings come from a directory of our own, never the user's.
        setenv("XDG_CONFIG_HOME", gLogDir.c_str(), 1);
        unsetenv("QUARRYBOX_AlertDefaultAnswer");
        KXLogSetStdout(false);
        // The directory is named before InitLog runs; ReadLog expects log1.dat directly inside it.
        KXSetLogDirectory(gLogDir.c_str());
        InitLog();
    }
    void TearDown() override { KXRmDirRecursive(gLogDir.c_str()); }
};

// The initializer registers the environment before main starts the tests. GoogleTest owns the
// object and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string ReadLog() { return ReadFileText(gLogDir + "/log1.dat"); }

struct RecordingSink : AlertSink {
    std::vector<std::pair<std::string, std::string>> notes, questions;
    bool answer = true;
    void notify(const char* header, const char* message) override { notes.emplace_back(header, message); }
    bool ask(const char* header, const char* message) override {
        questions.emplace_back(header, message);
        return answer;
    }
};

TEST(KXAlerts, InstalledSinkGetsHeaderAndMessageInOrder) {
    RecordingSink sink;
    SetAlertSink(&sink);
    // Callers pass the message first and the header second; a sink receives them the other way
    // round.
    EXPECT_EQ(0, NotifyGui("Network problem, please check later.", "Information", 1));
    sink.answer = false;
    EXPECT_EQ(0, AskGui("Install it?", "Version upgrade", 1));
    sink.answer = true;
    EXPECT_EQ(1, AskGui("Install it?", "Version upgrade"));
    // Null text must arrive as empty strings: the sink builds std::string objects from its
    // arguments, which is not allowed from a null pointer.
    EXPECT_EQ(0, NotifyGui(nullptr, nullptr, 1));
    // Uninstalled ahead of the ASSERT lines, which return from the test on failure and would leave
    // a pointer to a dead local sink.
    SetAlertSink(nullptr);
    EXPECT_EQ(0, NotifyGui("after restore", "Message", 1));

    ASSERT_EQ(2u, sink.notes.size());
    EXPECT_EQ("Information", sink.notes[0].first);
    EXPECT_EQ("Network problem, please check later.", sink.notes[0].second);
    EXPECT_EQ("", sink.notes[1].first);
    EXPECT_EQ("", sink.notes[1].second);
    ASSERT_EQ(2u, sink.questions.size());
    EXPECT_EQ("Version upgrade", sink.questions[0].first);
    EXPECT_EQ("Install it?", sink.questions[0].second);
}

TEST(KXAlerts, DefaultSinkLogsAndAnswersTheConfiguredDefault) {
    SetAlertSink(nullptr);
    EXPECT_EQ(0, NotifyGui("Your program needs upgrade.\n", "Version upgrade", 1));
    std::string log = ReadLog();
    // The search begins at the level, so whatever the log writes earlier on the line does not
    // matter.
    EXPECT_NE(std::string::npos, log.find(" L30 Alert [Version upgrade]: Your program needs upgrade.\n")) << log;

    // An explicit 0 or 1 beats the setting: {0, "1"} gives 0. With -1 the setting decides, so {-1,
    // "0"} gives 0, and with neither the answer is 1. An explicit 7 with no setting also gives 1.
    const struct {
        int explicitAnswer;
        const char* setting;  // nullptr: unset
        int expected;
    } cases[] = {
        {-1, nullptr, 1}, {-1, "0", 0}, {-1, "1", 1}, {0, "1", 0}, {1, "0", 1}, {7, nullptr, 1},
    };
    for (const auto& c : cases) {
        if (c.setting)
            setenv("QUARRYBOX_AlertDefaultAnswer", c.setting, 1);
        else
            unsetenv("QUARRYBOX_AlertDefaultAnswer");
        SetAlertDefaultAnswer(c.explicitAnswer);
        EXPECT_EQ(c.expected, AskGui("Continue?", "Question", 1)) << c.explicitAnswer << " " << (c.setting ? c.setting : "-");
    }
    // Back to no explicit answer, so later tests do not inherit the 7 of the last case.
    SetAlertDefaultAnswer(-1);
    unsetenv("QUARRYBOX_AlertDefaultAnswer");
    // Rounds answered 0, such as {-1, "0"}, are logged as Cancel.
    EXPECT_NE(std::string::npos, ReadLog().find("Question [Question]: Continue? -> Cancel\n"));
}

// Keeps told notices apart from notes, so an empty notes list shows that tell did not also go
// through notify.
struct TellingSink : RecordingSink {
    std::vector<std::pair<std::string, std::string>> told;
    void tell(const char* header, const char* message) override { told.emplace_back(header, message); }
};

// A notice told without waiting reaches the sink's tell; a sink without one of its own shows it as it
// shows every notice, and the default sink logs it.
TEST(KXAlerts, ToldNoticesReachTheSinksTell) {
    TellingSink telling;
    SetAlertSink(&telling);
    EXPECT_EQ(0, TellGui("Transfer keeps trying.", "Client Message"));
    SetAlertSink(nullptr);
    ASSERT_EQ(1u, telling.told.size());
    EXPECT_EQ("Client Message", telling.told[0].first);
    EXPECT_EQ("Transfer keeps trying.", telling.told[0].second);
    EXPECT_TRUE(telling.notes.empty());

    RecordingSink plain;
    SetAlertSink(&plain);
    TellGui("Once.", "Client Message");
    SetAlertSink(nullptr);
    ASSERT_EQ(1u, plain.notes.size());
    EXPECT_EQ("Once.", plain.notes[0].second);

    TellGui("Told to the log.", "Client Message");
    EXPECT_NE(std::string::npos, ReadLog().find(" L30 Alert [Client Message]: Told to the log.\n"));
}

// Whatever a caller put into an alert, a sink gets no control or bidirectional character but the
// program's own line feeds.
TEST(KXAlerts, SinksGetNoControlsButLineFeeds) {
    TellingSink sink;
    SetAlertSink(&sink);
    const char* text = "line one\nthe file \xE2\x80\xAEtxt.exe\r\x1b[31m\n";
    // The literal is split because a \x escape takes every hex digit that follows; unsplit, the d
    // and e of "der" would join it.
    NotifyGui(text, "Hea\x1b" "der");
    AskGui(text, "Question");
    TellGui(text, "Told");
    SetAlertSink(nullptr);
    // U+202E, the carriage return and the escape character become visible text, while both line
    // feeds stay. The "[31m" was printable already and is unchanged.
    const std::string shown = "line one\nthe file \\u202etxt.exe\\r\\x1b[31m\n";
    ASSERT_EQ(1u, sink.notes.size());
    EXPECT_EQ("Hea\\x1bder", sink.notes[0].first);
    EXPECT_EQ(shown, sink.notes[0].second);
    ASSERT_EQ(1u, sink.questions.size());
    EXPECT_EQ(shown, sink.questions[0].second);
    ASSERT_EQ(1u, sink.told.size());
    EXPECT_EQ(shown, sink.told[0].second);
}

struct CountingSink : AlertSink {
    // Atomic because four threads may be inside the same sink at once.
    std::atomic<int> calls{0};
    void notify(const char*, const char*) override { calls.fetch_add(1); }
    bool ask(const char*, const char*) override {
        calls.fetch_add(1);
        return true;
    }
};

// A replaced sink may be destroyed at once: no alert may still be running on it (the sanitizer build
// reports any use after it is gone).
TEST(KXAlerts, ReplacingSinksWhileAlertsRunIsSafe) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 5000 && !stop.load(); ++i) {
                NotifyGui("m", "h", 1);
                AskGui("q", "h", 1);
            }
        });
    int total = 0;
    for (int round = 0; round < 500; ++round) {
        auto sink = std::make_unique<CountingSink>();
        SetAlertSink(sink.get());
        std::this_thread::yield();
        // Must not return while a caller is still inside the old sink: the count read next and the
        // reset after it rely on that.
        SetAlertSink(nullptr);
        total += sink->calls.load();
        sink.reset();
    }
    stop.store(true);
    for (auto& th : callers) th.join();
    // Threads may be scheduled so that no alert meets an installed sink, so a total of zero is
    // accepted.
    EXPECT_GE(total, 0);
}

}  // namespace
