// The scratch-folder helpers every test program relies on: they must work whatever TMPDIR says and
// whatever the code under test did to the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_util.h"

namespace {

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

class SupportDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* t = getenv("TMPDIR")) savedTmp_ = t;
        if (const char* t = getenv("QB_TEST_TMP")) savedRunnerTmp_ = t;
        savedCwd_ = Cwd();
        scratch_ = MakeTestDir("qbsupport.");
        ASSERT_FALSE(scratch_.empty());
    }
    void TearDown() override
    {
        if (savedTmp_) setenv("TMPDIR", savedTmp_->c_str(), 1);
        else unsetenv("TMPDIR");
        if (savedRunnerTmp_) setenv("QB_TEST_TMP", savedRunnerTmp_->c_str(), 1);
        else unsetenv("QB_TEST_TMP");
        if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
        RemoveTestTree(scratch_);
    }

    std::optional<std::string> savedTmp_, savedRunnerTmp_;
    std::string savedCwd_, scratch_;
};

TEST_F(SupportDirs, TempBaseUsesOnlyAUsableTmpdir)
{
    WriteFileText(scratch_ + "/file", "x");
    mkdir((scratch_ + "/locked").c_str(), 0500);
    mkdir((scratch_ + "/runner").c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        std::string expected;
        std::optional<std::string> runnerTmp = std::nullopt;  // the test runner's folder for the program
    };
    const bool root = geteuid() == 0;  // root may write in a 0500 folder
    const std::string runner = scratch_ + "/runner";
    const Case cases[] = {
        {"unset", std::nullopt, "/tmp"},
        {"empty", std::string(), "/tmp"},
        {"missing folder", std::string("/nonexistent"), "/tmp"},
        {"relative", std::string("."), "/tmp"},
        {"a file", scratch_ + "/file", "/tmp"},
        {"read-only folder", scratch_ + "/locked", root ? scratch_ + "/locked" : "/tmp"},
        {"usable folder", scratch_, scratch_},
        {"missing folder, runner's folder", std::string("/nonexistent"), runner, runner},
        {"unset, runner's folder", std::nullopt, runner, runner},
        {"usable folder before the runner's", scratch_, scratch_, runner},
        {"runner's folder missing", std::string("/nonexistent"), "/tmp", std::string("/nonexistent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tmpdir) setenv("TMPDIR", c.tmpdir->c_str(), 1);
        else unsetenv("TMPDIR");
        if (c.runnerTmp) setenv("QB_TEST_TMP", c.runnerTmp->c_str(), 1);
        else unsetenv("QB_TEST_TMP");
        EXPECT_EQ(TestTempBase(), c.expected);
        std::string made = MakeTestDir("qbsupport-case.");
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.rfind(c.expected + "/qbsupport-case.", 0), 0u) << made;
        EXPECT_TRUE(IsDir(made));
        RemoveTestTree(made);
        EXPECT_FALSE(IsDir(made));
    }
}

// Loading accounts enters the client root; removing that root afterwards must not strand the process in
// a deleted folder, where getcwd fails and child test processes cannot start.
TEST_F(SupportDirs, RemovingTheTreeThatHoldsTheWorkingDirectoryLeavesIt)
{
    const std::string inner = scratch_ + "/root/Inbox";
    ASSERT_TRUE(std::filesystem::create_directories(inner));
    for (const std::string& where : {inner, scratch_ + "/root"}) {
        SCOPED_TRACE(where);
        ASSERT_EQ(chdir(where.c_str()), 0);
        RemoveTestTree(scratch_ + "/root");
        EXPECT_FALSE(IsDir(scratch_ + "/root"));
        EXPECT_FALSE(Cwd().empty()) << "left in a removed folder";
        ASSERT_TRUE(std::filesystem::create_directories(inner));
    }
    // A working directory outside the tree stays where it is.
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    RemoveTestTree(scratch_ + "/root");
    EXPECT_EQ(Cwd(), scratch_);
}

TEST_F(SupportDirs, AWorkingDirectoryRemovedEarlierIsLeftToo)
{
    const std::string gone = scratch_ + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    ASSERT_TRUE(Cwd().empty());
    RemoveTestTree(scratch_ + "/other");
    EXPECT_FALSE(Cwd().empty());
}

}  // namespace
