// The debug and error log: its files and line format, the size checks and the overflow files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kxconfig.h"
#include "kxdebug.h"
#include "test_util.h"

namespace {

// Counts the logger's pauses, which the tests use as a sign that a size check met a log that was
// too large. The fixture gives the logger a temporary home, a separate overflow folder and this
// counter in place of a real sleep, so checks take no time. A test writes its settings first and
// then calls KXDebugInit, which takes them in; after that it logs lines and reads the files back.
// The logger's state is process-wide, so SetUp resets it and the counter each time.
int gSleeps = 0;
int CountSleep(unsigned int) {
    ++gSleeps;
    return 0;
}

// A missing file reads as an empty string, so a check that text is absent also passes when the log
// was never created.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class KXDebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = TestTempBase() + "/qbkxdbg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        overflow_ = dir_ + "/overflow";
        std::filesystem::create_directory(overflow_);
        setenv("KXHOME", home_.c_str(), 1);
        setenv("ZUM_TEST_ALLOW_LARGE_LOG_FILES", "1", 1);
        // The mere presence of STDOUT, even with an empty value, redirects debug lines, so one
        // inherited from the caller's environment would break the file checks.
        unsetenv("STDOUT");
        KXConfig_Quit();
        KXDebugResetState();
        KXDebugSetOverflowDir(overflow_.c_str());
        KXDebugSetSleepFunction(CountSleep);
        gSleeps = 0;
        // Init reads KXHOME, so it follows the setenv above, and it makes the config folder that
        // Settings writes into.
        ASSERT_EQ(KXConfig_Init(), 0);
    }
    void TearDown() override {
        // The folder and the counter were handed to process-wide state, so both are withdrawn
        // before the folder is deleted.
        KXDebugSetOverflowDir(nullptr);
        KXDebugSetSleepFunction(nullptr);
        KXConfig_Quit();
        std::filesystem::remove_all(dir_);
    }
    // Replaces the whole settings file. The logger picks the values up in KXDebugInit, so this has
    // to be called before it.
    void Settings(const std::string& text) const {
        std::ofstream(home_ + "/config/" + KXCONFIG_FILE_NAME) << text;
    }
    std::string ErrorLog() const { return ReadText(KXDebugErrorLogPath()); }
    std::string DebugLog() const { return ReadText(KXDebugDebugLogPath()); }

    std::string dir_, home_, overflow_;
};

TEST_F(KXDebugTest, InitPlacesTheLogsUnderTheHome) {
    ASSERT_EQ(KXDebugInit(nullptr, 0), 0);
    // The double slash is part of the expected text, because the paths are compared as strings and
    // not as file system locations.
    std::string logDir = home_ + "//tmp/log";
    EXPECT_EQ(std::string(KXDebugLogDirectory()), logDir);
    EXPECT_TRUE(std::filesystem::is_directory(logDir));
    EXPECT_EQ(std::string(KXDebugDebugLogPath()), logDir + "/kxdebug.log");
    EXPECT_EQ(std::string(KXDebugErrorLogPath()), logDir + "/kxerror.log");
    // A null process name is replaced by a fixed one.
    EXPECT_STREQ(KXDebugProcessName(), "KXUnknownProcess");
    EXPECT_EQ(KXDebugIsLogging(), 1);

    Settings("DebugDebugLogFileName=my.log\nDebugErrorLogEnable=0\n");
    // A second init takes the changed settings: the debug log gets its new name and the error log
    // is switched off.
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    EXPECT_EQ(std::string(KXDebugDebugLogPath()), logDir + "/my.log");
    EXPECT_EQ(KXDebugIsLogging(), 0);
    ASSERT_EQ(KXDebugInit("p", 1), 0);  // file-only turns the error log on before the flag is taken
    EXPECT_EQ(KXDebugIsLogging(), 1);
    KX_Panic("still written\n");
    EXPECT_NE(ErrorLog().find("still written"), std::string::npos);
}

TEST_F(KXDebugTest, InitFailsWhenTheLogDirectoryCannotBeMade) {
    // A plain file where the tmp folder belongs keeps tmp/log from being made.
    std::ofstream(home_ + "/tmp") << "not a folder";
    testing::internal::CaptureStderr();
    EXPECT_EQ(KXDebugInit("p", 0), -270);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("KXDebugInit: cannot access directory"), std::string::npos);
}

TEST_F(KXDebugTest, LinesCarryNameTimeAndTypeAndLevelsFilter) {
    // The name is 70 characters long, to show two separate cuts: 64 are kept as the process name
    // and 20 go into each log line. The distinct first letters prove that the front of the name is
    // what survives.
    std::string longName(70, 'n');
    longName.replace(0, 3, "abc");
    ASSERT_EQ(KXDebugInit(longName.c_str(), 0), 0);
    EXPECT_EQ(std::string(KXDebugProcessName()), longName.substr(0, 64));
    testing::internal::CaptureStdout();
    KX_Panic("boom %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom 7\n");  // the message always reaches stdout
    // With no level set, 10 is still logged and 11 is dropped. Levels that are not negative carry
    // type M, negative ones D.
    KX_Debug(10, "ten\n");
    KX_Debug(11, "eleven\n");
    KX_Debug(-1, "negative\n");
    // The argument itself looks like a format. If the finished text were formatted again, this %d
    // would read an argument that does not exist.
    KX_Message("msg %s\n", "%d");  // formatted once only

    std::string err = ErrorLog();
    // The parts are the name 20, a comma, the time 24, ",E," 3 and "boom 7" with its line end 7,
    // which makes 55. The time therefore fills positions 21 to 44, and the next comma sits at 45.
    ASSERT_EQ(err.size(), 20u + 1 + 24 + 3 + 7);
    EXPECT_EQ(err.substr(0, 21), longName.substr(0, 20) + ",");
    EXPECT_EQ(err[45], ',');
    EXPECT_EQ(err.substr(46), "E,boom 7\n");
    std::string dbg = DebugLog();
    EXPECT_NE(dbg.find(",M,ten\n"), std::string::npos);
    EXPECT_EQ(dbg.find("eleven"), std::string::npos);
    EXPECT_NE(dbg.find(",D,negative\n"), std::string::npos);
    EXPECT_NE(dbg.find(",M,msg %d\n"), std::string::npos);
}

TEST_F(KXDebugTest, StdoutVariableSendsDebugLinesToStandardOutputOnly) {
    setenv("STDOUT", "", 1);
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    // The variable is removed right after init, so the redirection seen below must come from what
    // init recorded.
    unsetenv("STDOUT");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KX_Debug(1, "to stdout\n");
    KX_Panic("to both\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(",M,to stdout\n"), std::string::npos);
    EXPECT_NE(err.find(",E,to both\n"), std::string::npos);
    // Debug lines bypass their file altogether, so it is not even created, whereas the error line
    // still reaches the error log.
    EXPECT_FALSE(std::filesystem::exists(KXDebugDebugLogPath()));
    EXPECT_NE(ErrorLog().find("to both"), std::string::npos);
}

TEST_F(KXDebugTest, OversizedErrorLogRotatesOnceThenOverflows) {
    Settings("DebugMaxLogFileSize=100\nDebugCheckSizeLineNumber=5\n");
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    // The planted text is 201 bytes, over the limit of 100, so the first check is bound to find
    // the log too large.
    std::ofstream(KXDebugErrorLogPath()) << std::string(200, 'x') << "\n";
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 10; ++i) KX_Panic("line %d\n", i);
    EXPECT_EQ(gSleeps, 0);  // the count starts at the interval minus 10
    // With an interval of 5 the count starts at -5, reaches 5 at the tenth line and passes the
    // interval at the eleventh, which runs the check.
    KX_Panic("line 11\n");
    EXPECT_EQ(gSleeps, 1);
    EXPECT_NE(ErrorLog().find("too large"), std::string::npos);
    for (int i = 12; i <= 17; ++i) KX_Panic("line %d\n", i);  // the next check: still too large
    EXPECT_EQ(gSleeps, 2);
    EXPECT_EQ(CountOf(ErrorLog(), "log file too big.  Saving 100 lines to tmp/error_junk\n"), 1u);
    KX_Panic("line 18\n");
    EXPECT_EQ(ErrorLog().find("line 18"), std::string::npos);
    std::string junk = ReadText(overflow_ + "/error_junk");
    EXPECT_NE(junk.find("line 17"), std::string::npos);
    EXPECT_NE(junk.find("line 18"), std::string::npos);

    // Made small again, the log is taken back at the next check, with the line that found it usable.
    std::filesystem::resize_file(KXDebugErrorLogPath(), 0);
    for (int i = 19; i <= 22; ++i) KX_Panic("line %d\n", i);
    testing::internal::GetCapturedStdout();
    std::string err = ErrorLog();
    EXPECT_EQ(err.find("line 21"), std::string::npos);
    EXPECT_NE(err.find("line 22\n"), std::string::npos);
    EXPECT_NE(err.find("log file writable.  Using log file again.\n"), std::string::npos);
}

TEST_F(KXDebugTest, FirstDebugLineChecksTheDebugLog) {
    Settings("DebugMaxLogFileSize=10\n");
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    testing::internal::CaptureStdout();
    // The debug log does not exist yet, so this line itself has to push it past 10 bytes. The
    // check comes at once, unlike the error log's first one, and its notice goes to the error log.
    KX_Debug(1, "a line longer than ten bytes\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gSleeps, 1);
    EXPECT_NE(ErrorLog().find("kxdebug.log too large"), std::string::npos);
}

TEST_F(KXDebugTest, UnwritableDebugLogGoesToOverflowWhichNeverFollowsLinks) {
    // The name points into a folder that does not exist, so the debug log cannot be opened.
    Settings("DebugDebugLogFileName=no/such/dir.log\n");
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";
    std::filesystem::create_symlink(victim, overflow_ + "/error_junk");
    testing::internal::CaptureStdout();
    KX_Debug(1, "first\n");
    KX_Debug(1, "second\n");
    testing::internal::GetCapturedStdout();
    // Two lines fail to reach the debug log, but the failure is reported once.
    EXPECT_EQ(CountOf(ErrorLog(), "KX_Debug: cannot open debug log file"), 1u);
    std::string junk = ReadText(overflow_ + "/debug_junk");
    EXPECT_NE(junk.find(",M,first\n"), std::string::npos);
    EXPECT_NE(junk.find(",M,second\n"), std::string::npos);
    EXPECT_EQ(ReadText(victim), "keep\n");
}

// A file planted under the overflow name that is not ours alone is left as it is.
TEST_F(KXDebugTest, OverflowNeverWritesAFileOthersOwnOrMayWrite) {
    struct Case { const char* what; mode_t mode; bool otherOwner; };
    // The last case has harmless mode bits, so the owner alone must be enough for a refusal.
    const Case cases[] = {
        {"writable by everyone", 0666, false},
        {"writable by the group", 0620, false},
        {"owned by another user", 0600, true},
    };
    Settings("DebugDebugLogFileName=no/such/dir.log\n");
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    for (const Case& c : cases) {
        if (c.otherOwner && geteuid() != 0) continue;  // only root can hand a file to someone else
        std::string junk = overflow_ + "/debug_junk";
        // Opening an existing file would keep its mode and owner from the previous case, so the
        // old one is removed first.
        std::filesystem::remove(junk);
        std::ofstream(junk) << "planted\n";
        // The umask limits the mode of a newly created file, so the wanted bits are set
        // explicitly.
        ASSERT_EQ(chmod(junk.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(junk.c_str(), 65534, 65534), 0);
        }
        testing::internal::CaptureStdout();
        KX_Debug(1, "secret line\n");
        testing::internal::GetCapturedStdout();
        // The line is dropped from this file: it is neither appended to nor emptied.
        EXPECT_EQ(ReadText(junk), "planted\n") << c.what;
    }
}

TEST_F(KXDebugTest, OverflowFileRestartsAfterItsHundredthLine) {
    // The large interval keeps later size checks out of the 101 lines, so the overflow file's own
    // line count is what is seen at work.
    Settings("DebugDebugLogFileName=no/such/dir.log\nDebugCheckSizeLineNumber=100000\n");
    ASSERT_EQ(KXDebugInit("p", 0), 0);
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 100; ++i) KX_Debug(1, "n%d\n", i);
    EXPECT_EQ(CountOf(ReadText(overflow_ + "/debug_junk"), "\n"), 100u);
    // The 101st line empties the file before it is written, so it stands there alone and the first
    // hundred are gone.
    KX_Debug(1, "n101\n");
    testing::internal::GetCapturedStdout();
    std::string junk = ReadText(overflow_ + "/debug_junk");
    EXPECT_EQ(CountOf(junk, "\n"), 1u);
    EXPECT_NE(junk.find("n101"), std::string::npos);
}

TEST_F(KXDebugTest, HelpPrintsKnownTopicsOnly) {
    testing::internal::CaptureStdout();
    KXDebugHelp("ENV");
    // Topics are case-sensitive: the lower-case name adds nothing, so the text below appears once.
    KXDebugHelp("env");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "    STDOUT                      If set, sends debug information to standard output.\n"
              "                                The default is 0.\n");
    testing::internal::CaptureStdout();
    KXDebugHelp("FILES");
    EXPECT_EQ(CountOf(testing::internal::GetCapturedStdout(), "\n"), 5u);
}

}  // namespace
