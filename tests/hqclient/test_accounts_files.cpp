// The client root's mode and the accounts file's replacement. No account here carries a password, so
// nothing is ever stored; a look-up that finds no store just gives an empty password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts.h"
#include "test_util.h"

namespace {

unsigned ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0xFFFFu;
}

class AccountsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = MakeTestDir("qbacctf.");
        ASSERT_FALSE(base_.empty());
    }
    void TearDown() override
    {
        freeAccounts(&list_);
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        RemoveTestTree(base_);
    }
    std::string base_;
    AccountList* list_ = nullptr;
};

// Others could read every message in a root they may enter: a missing root is made owner-only and an
// existing one is tightened, while a root that is a link is taken as the user set it up.
TEST_F(AccountsFiles, ClientRootIsOwnerOnly)
{
    struct Case {
        const char* name;
        int existingMode;  // -1: no root yet
        unsigned want;
    };
    const Case cases[] = {
        {"missing", -1, 0700u}, {"open", 0755, 0700u}, {"searchable", 0711, 0700u}, {"private", 0700, 0700u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = base_ + "/" + c.name;
        if (c.existingMode >= 0) {
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            ASSERT_EQ(chmod(root.c_str(), static_cast<mode_t>(c.existingMode)), 0);
        }
        freeAccounts(&list_);
        list_ = loadAccounts(root.c_str(), "kxaccounts.info");
        ASSERT_NE(list_, nullptr);
        EXPECT_EQ(ModeOf(root), c.want);
        EXPECT_EQ(ModeOf(root + "/kxaccounts.info"), 0600u);
    }
    std::string target = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    std::string link = base_ + "/linked";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    freeAccounts(&list_);
    list_ = loadAccounts(link.c_str(), "kxaccounts.info");
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(ModeOf(target), 0755u);
}

// Saving replaces the file whole: a link planted at its name is replaced, and what it led to is kept.
TEST_F(AccountsFiles, SaveReplacesTheFileNeverWritesThroughALink)
{
    std::string root = base_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    WriteFileText(root + "/kxaccounts.info", "a@x.test\ta@x.test/PC\t\t7\n");
    list_ = loadAccounts(root.c_str(), "kxaccounts.info");
    ASSERT_NE(list_, nullptr);
    ASSERT_EQ(list_->count, 1);
    std::string outside = base_ + "/outside";
    WriteFileText(outside, "keep");
    ASSERT_EQ(unlink((root + "/kxaccounts.info").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/kxaccounts.info").c_str()), 0);
    EXPECT_EQ(saveAccounts(list_), 0);
    EXPECT_EQ(ReadFileText(outside), "keep");
    EXPECT_EQ(ReadFileText(root + "/kxaccounts.info"), "a@x.test\ta@x.test/PC\t\t7\n");
    EXPECT_EQ(ModeOf(root + "/kxaccounts.info"), 0600u);
}

}  // namespace
