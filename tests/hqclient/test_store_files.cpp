// The contact store and the accounts file live in the client root: what stands at their names (a link
// planted there, dangling or not, a FIFO, a killed save's temporary) is never followed, waited on, or
// left to pile up.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "accounts.h"
#include "contacts.h"
#include "kxos.h"
#include "test_util.h"

namespace {

class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = MakeTestDir("qb_storefiles_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        WriteFileText(base_ + "/victim", "v@x.org\tv@x.org/PC\n");
    }
    void TearDown() override { RemoveTestTree(base_); }
    std::string base_, root_;
};

// Each thing that can stand at the contacts file's name. The old loader created a dangling link's
// target outside the root, read a linked file as the contacts and hung on a FIFO.
TEST_F(StoreFiles, ContactsLoadRefusesWhatIsNotARegularFile) {
    struct Case {
        const char* what;
        std::string target;
        bool fifo;
    } cases[] = {
        {"dangling link", base_ + "/made-outside", false},
        {"link to a file", base_ + "/victim", false},
        {"fifo", "", true},
    };
    const std::string path = root_ + "/" + kContactsFileName;
    for (const Case& c : cases) {
        if (c.fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0);
        ContactList* list = loadContacts(root_.c_str(), kContactsFileName);
        EXPECT_EQ(list, nullptr) << c.what;
        if (list) freeContacts(&list);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    EXPECT_FALSE(PathExists(base_ + "/made-outside"));
    EXPECT_EQ(ReadFileText(base_ + "/victim"), "v@x.org\tv@x.org/PC\n");
}

// A save killed mid-write leaves a temporary; the next save removes it, and only that: a user's file
// that merely looks like a temporary of old (".kxtmp-holiday.jpg.Ab3dEf9h") stays.
TEST_F(StoreFiles, ContactsSaveSweepsAKilledSavesTemporary) {
    const std::string stale = root_ + "/" + KX_TEMP_PREFIX + "Killed01." + kContactsFileName;
    WriteFileText(stale, "half a list");
    WriteFileText(root_ + "/notes.txt", "mine");
    WriteFileText(root_ + "/.kxtmp-holiday.jpg.Ab3dEf9h", "a photo");
    ASSERT_TRUE(MakeOld(stale));
    ASSERT_TRUE(MakeOld(root_ + "/.kxtmp-holiday.jpg.Ab3dEf9h"));
    ContactList* list = loadContacts(root_.c_str(), kContactsFileName);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(appendContact(list, "a@x.org/PC", "a@x.org"), 0);
    ASSERT_EQ(saveContacts(list), 0);
    freeContacts(&list);
    EXPECT_FALSE(PathExists(stale));
    EXPECT_TRUE(PathExists(root_ + "/notes.txt"));
    EXPECT_EQ(ReadFileText(root_ + "/.kxtmp-holiday.jpg.Ab3dEf9h"), "a photo");
    EXPECT_EQ(ReadFileText(root_ + "/" + kContactsFileName), "a@x.org\ta@x.org/PC\n");
}

// The accounts file: a link or FIFO at its name loads no list (the old loader read through the link
// and hung on the FIFO).
TEST_F(StoreFiles, AccountsLoadRefusesALinkOrFifo) {
    const std::string path = root_ + "/accounts.info";
    ASSERT_EQ(symlink((base_ + "/victim").c_str(), path.c_str()), 0);
    AccountList* list = loadAccounts(root_.c_str(), "accounts.info");
    EXPECT_EQ(list, nullptr);
    if (list) freeAccounts(&list);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    list = loadAccounts(root_.c_str(), "accounts.info");
    EXPECT_EQ(list, nullptr);
    if (list) freeAccounts(&list);
}

}  // namespace
