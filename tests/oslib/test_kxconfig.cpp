// The configuration module: where its file lies, how a name finds its line, and how a write rewrites it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kxconfig.h"
#include "test_util.h"

namespace {

// Runs the configuration calls against a throwaway home folder and checks return codes, output
// buffers and the exact bytes left on disk. SetUp names a home folder that does not exist yet and
// puts the module back in its state before initialisation. A typical test then calls
// KXConfig_Init, plants text with Write, calls the get or put functions and compares the result
// with Read. Init has to come before Write, because it is what makes the config folder that the
// file lies in.
class KXConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp puts the real name over the X characters in place, so it needs a writable
        // buffer, and dir_ may be set only afterwards.
        std::string tmpl = TestTempBase() + "/qbkxcfg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Only the name is chosen here; creating the folder is left to KXConfig_Init, which the
        // first test checks.
        home_ = dir_ + "/home";
        setenv("KXHOME", home_.c_str(), 1);
        // The module keeps process-wide state, so anything left by an earlier test is dropped
        // before the new home is used.
        KXConfig_Quit();
    }
    void TearDown() override {
        KXConfig_Quit();
        std::filesystem::remove_all(dir_);
    }
    std::string File() const { return home_ + "/config/" + KXCONFIG_FILE_NAME; }
    // The temporary stream truncates the old text and closes at the end of the statement, so the
    // next call sees the complete file. If the folder is missing, nothing is written and nothing
    // is reported.
    void Write(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }
    // Reads in binary so that line ends compare exactly; a file that cannot be opened gives an
    // empty string.
    std::string Read() const {
        std::ifstream in(File(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_, home_;
};

TEST_F(KXConfigTest, InitMakesHomeAndConfigDirectories) {
    // KXHOME already names the test's home, yet the default start point is returned until Init has
    // run.
    EXPECT_STREQ(KXConfig_StartPoint(), "/kestrelton");
    char buf[8];
    int size = sizeof buf;
    // Before Init the string calls fail with their own codes, while the integer calls hand back
    // the not-set value or the caller's default.
    EXPECT_EQ(KXConfig_GetString("A", 0, buf, &size), -310);
    EXPECT_EQ(KXConfig_PutString("A", 0, "v"), -10);
    EXPECT_EQ(KXConfig_GetInteger("A", 0), KXCONFIG_NOT_SET);
    EXPECT_EQ(KXConfig_GetIntegerDefault("A", 7), 7);

    ASSERT_EQ(KXConfig_Init(), 0);
    EXPECT_EQ(KXConfig_Init(), 0);
    EXPECT_EQ(std::string(KXConfig_StartPoint()), home_);
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/config"));
}

TEST_F(KXConfigTest, InitReportsDirectoriesItCannotMake) {
    // Init makes the home folder but not its missing parent, which gives -280. A parent that is a
    // plain file gives -270 below.
    setenv("KXHOME", (dir_ + "/missing/home").c_str(), 1);
    EXPECT_EQ(KXConfig_Init(), -280);
    std::ofstream(dir_ + "/plain") << "x";
    setenv("KXHOME", (dir_ + "/plain/home").c_str(), 1);
    EXPECT_EQ(KXConfig_Init(), -270);
}

TEST_F(KXConfigTest, GetStringFollowsThePrefixRule) {
    ASSERT_EQ(KXConfig_Init(), 0);
    Write("DebugLevel=0x1F\nName=abcdef\nEmpty=\nBare\nKey2=indexed\nOct=010\n");
    // bufSize goes in as the buffer's room; size is what the same variable holds afterwards, which
    // is the value's length plus its terminator once a line is found. "Debug" matches
    // "DebugLevel=0x1F", one character after the name is skipped, and "evel=0x1F" remains: 9
    // characters, so size 10. With room for 4, "abcdef" is cut to "ab", but size still reports 7.
    struct Case {
        const char* key;
        int index;
        int bufSize;
        int rc;
        const char* value;
        int size;
    } cases[] = {
        {"DebugLevel", 0, 64, 0, "0x1F", 5},
        {"Debug", 0, 64, 0, "evel=0x1F", 10},  // a name also matches a longer name
        {"Name", 0, 4, -320, "ab", 7},
        {"Name", 0, 7, 0, "abcdef", 7},      // exactly the needed size holds the whole value
        {"Empty", 0, 64, -240, "", 1},
        {"Bare", 0, 64, -240, "", 1},
        {"Key", 2, 64, 0, "indexed", 8},
        {"Missing", 0, 64, -240, "", 64},    // not found: size untouched
        {"", 0, 64, -350, "", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The buffer starts empty so that cases in which nothing is copied can be compared with ""
        // too.
        char buf[64] = "";
        int size = c.bufSize;
        EXPECT_EQ(KXConfig_GetString(c.key, c.index, buf, &size), c.rc);
        EXPECT_STREQ(buf, c.value);
        EXPECT_EQ(size, c.size);
    }
    int size = 8;
    EXPECT_EQ(KXConfig_GetString("Name", 0, nullptr, &size), -350);
    // The number's prefix picks its base: 0x1F is read as hexadecimal 31, and 010 below as octal
    // 8.
    EXPECT_EQ(KXConfig_GetInteger("DebugLevel", 0), 31);
    EXPECT_EQ(KXConfig_GetInteger("Oct", 0), 8);
    EXPECT_EQ(KXConfig_GetInteger("Missing", 0), KXCONFIG_NOT_SET);
    EXPECT_EQ(KXConfig_GetIntegerDefault("Oct", 3), 8);
    EXPECT_EQ(KXConfig_GetIntegerDefault("Missing", 3), 3);
    char buf[8];
    size = sizeof buf;
    // A default that does not fit is cut without an error: room for 8 leaves 7 characters and the
    // terminator.
    EXPECT_EQ(KXConfig_GetStringDefault("Missing", buf, &size, "fallback-too-long"), 0);
    EXPECT_STREQ(buf, "fallbac");
}

TEST_F(KXConfigTest, PutStringReplacesEveryMatchingLineOrAppends) {
    ASSERT_EQ(KXConfig_Init(), 0);
    EXPECT_EQ(KXConfig_PutString("A", 0, "1"), -220);  // the file is never created
    Write("DebugA=1\nDebugB=2\nOther=3\n");
    // The prefix rule holds for writes as well: both DebugA and DebugB match "Debug", and each
    // whole line becomes "Debug=x".
    EXPECT_EQ(KXConfig_PutString("Debug", 0, "x"), 0);
    EXPECT_EQ(KXConfig_PutString("New", 3, "v"), 0);
    // The not-set value is stored as an empty value, giving "Num=", just as a null string gives
    // "Nil=".
    EXPECT_EQ(KXConfig_PutInteger("Num", 0, KXCONFIG_NOT_SET), 0);
    EXPECT_EQ(KXConfig_PutInteger("Int", 0, -42), 0);
    EXPECT_EQ(KXConfig_PutString("Nil", 0, nullptr), 0);
    // A line break in the value would smuggle in a second setting, so the call is refused and the
    // file stays as it was.
    EXPECT_EQ(KXConfig_PutString("Evil", 0, "a\nDebugLevel=99"), -10);
    EXPECT_EQ(KXConfig_PutString("", 0, "a"), -10);
    EXPECT_EQ(Read(), "Debug=x\nDebug=x\nOther=3\nNew3=v\nNum=\nInt=-42\nNil=\n");
    EXPECT_FALSE(std::filesystem::exists(File() + ".bak"));
    EXPECT_EQ(KXConfig_GetInteger("Int", 0), -42);
}

// A file whose last line has no line end (edited by hand): the appended setting gets a line of its
// own instead of running into that line, and a replaced last line gets its line end.
TEST_F(KXConfigTest, PutStringNeverJoinsALastLineWithoutLineEnd) {
    ASSERT_EQ(KXConfig_Init(), 0);
    struct Case {
        const char* before;
        const char* key;
        const char* after;
    };
    // An empty file gets no leading line end before the new setting, while a lone line end is kept
    // as a blank first line.
    const Case cases[] = {
        {"Other=3", "New", "Other=3\nNew=v\n"},
        {"A=1\nOther=3", "New", "A=1\nOther=3\nNew=v\n"},
        {"A=1\nNew=old", "New", "A=1\nNew=v\n"},
        {"", "New", "New=v\n"},
        {"\n", "New", "\nNew=v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Write(c.before);
        EXPECT_EQ(KXConfig_PutString(c.key, 0, "v"), 0);
        EXPECT_EQ(Read(), c.after);
        char buf[32];
        int size = sizeof buf;
        EXPECT_EQ(KXConfig_GetString(c.key, 0, buf, &size), 0);
        EXPECT_STREQ(buf, "v");
    }
}

// The rewrite replaces the file whole and keeps its mode. A link at its name is the owner's choice and
// is followed both ways: the file it leads to is replaced whole in its own folder (no temporary left
// there), the link stays, and what is read back is what was written.
TEST_F(KXConfigTest, PutStringReplacesTheFileWholeAndKeepsTheOwnersLink) {
    ASSERT_EQ(KXConfig_Init(), 0);
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string target = elsewhere + "/settings";
    std::ofstream(target, std::ios::binary) << "A=1\n";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), File().c_str()), 0);
    EXPECT_EQ(KXConfig_PutString("B", 0, "2"), 0);
    std::ifstream in(target, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "A=1\nB=2\n");
    struct stat st;
    ASSERT_EQ(lstat(File().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buf[16];
    int size = sizeof buf;
    EXPECT_EQ(KXConfig_GetString("B", 0, buf, &size), 0);
    EXPECT_STREQ(buf, "2");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777u, 0640u);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(elsewhere)) entries += e.path() == target ? 0 : 1;
    EXPECT_EQ(entries, 0);
    // A plain file at the name is replaced whole in place and keeps its mode.
    ASSERT_EQ(unlink(File().c_str()), 0);
    std::ofstream(File(), std::ios::binary) << "A=1\n";
    ASSERT_EQ(chmod(File().c_str(), 0600), 0);
    EXPECT_EQ(KXConfig_PutString("C", 0, "3"), 0);
    EXPECT_EQ(Read(), "A=1\nC=3\n");
    ASSERT_EQ(lstat(File().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777u, 0600u);
}

// What is written can be read: a value that would make the file larger than its readers take is
// refused, and the file and its settings stay as they were.
TEST_F(KXConfigTest, PutStringNeverWritesPastWhatIsReadBack) {
    ASSERT_EQ(KXConfig_Init(), 0);
    Write("A=1\n");
    const std::string big((4u << 20) - 4, 'v');
    EXPECT_EQ(KXConfig_PutString("B", 0, big.c_str()), -10);
    EXPECT_EQ(Read(), "A=1\n");
    EXPECT_EQ(KXConfig_GetInteger("A", 0), 1);
    const std::string fits((4u << 20) - 16, 'v');
    EXPECT_EQ(KXConfig_PutString("B", 0, fits.c_str()), 0);
    EXPECT_EQ(KXConfig_GetInteger("A", 0), 1);
}

TEST_F(KXConfigTest, KeyFilesHoldTwoLinesOfWords) {
    ASSERT_EQ(KXConfig_Init(), 0);
    // Words are hexadecimal and each ends in an underscore. A length of 128 bits takes four 32-bit
    // words from each line, the first line filling a and the second b. The index is added to the
    // name, so "key" with 1 opens key1, while index 0 adds nothing.
    std::ofstream(home_ + "/config/key1") << "1_ff_DEADBEEF_0_\na_b_c_d_\n";
    std::ofstream(home_ + "/config/short") << "1_2_3_\n1_2_3_4_\n";
    std::ofstream(home_ + "/config/nosep") << "1_2_3_4\n1_2_3_4_\n";
    std::ofstream(home_ + "/config/oneline") << "1_2_3_4_\n";
    uint32_t a[4] = {}, b[4] = {};
    ASSERT_EQ(KXConfig_GetRSAKey("key", 1, a, b, 128), 0);
    EXPECT_EQ(a[2], 0xDEADBEEFu);
    EXPECT_EQ(a[1], 0xFFu);
    EXPECT_EQ(b[3], 0xDu);
    // A line with three words, a last word without its underscore and a missing second line all
    // give -240; a file that is absent or a null name gives -350.
    EXPECT_EQ(KXConfig_GetRSAKey("short", 0, a, b, 128), -240);
    EXPECT_EQ(KXConfig_GetRSAKey("nosep", 0, a, b, 128), -240);
    EXPECT_EQ(KXConfig_GetRSAKey("oneline", 0, a, b, 128), -240);
    EXPECT_EQ(KXConfig_GetRSAKey("absent", 0, a, b, 128), -350);
    EXPECT_EQ(KXConfig_GetRSAKey(nullptr, 0, a, b, 128), -350);
    EXPECT_STREQ(KXConfig_Help("ENV"), "    KXHOME      Where to look for all KX files.  Default is /kestrelton\n\n");
    EXPECT_STREQ(KXConfig_Help("OTHER"), "");
}

}  // namespace
