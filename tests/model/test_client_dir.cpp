// The client directory tree, the shared account list, accounts and mail folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "FileManagerUtilities.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "UserAccount.h"
#include "accounts.h"
#include "credential_store.h"
#include "kxos.h"
#include "model_test_util.h"

using namespace model_test;

namespace {

// Builds small account trees under the fixture's root and checks what the shared directory object
// makes of them. An email, a location number and a job identifier give a path; the account file
// gives the list, the list gives account objects, and an account gives its four folders. The list
// is loaded on first use and then kept, so a test writes its account file before asking for
// accounts. Folder objects also keep the messages they have listed, so messages saved later are
// looked for in newly obtained ones.
class ClientDirTest : public RootFixture {
protected:
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
};

TEST_F(ClientDirTest, PathsAndFolderTypes) {
    // Location 4 is Drafts, which belongs to no account: the email is dropped and its path part
    // stays empty, hence the double slash. Locations 0 to 3 keep the email.
    EXPECT_EQ(S(dir->jobInfoPathForEmail("a@x.test", 4, "Q1")), root + "//Drafts/Q1/info");
    EXPECT_EQ(S(dir->jobInfoPathForEmail("", 4, "Q1")), root + "//Drafts/Q1/info");
    EXPECT_EQ(S(dir->jobFilesPathForEmail("a@x.test", 0, "12")), root + "/a@x.test/Inbox/12/files");
    EXPECT_EQ(S(dir->jobDataPathForEmail("a@x.test", 3, "Q2")), root + "/a@x.test/Outgoing/Q2/data");
    EXPECT_EQ(S(dir->jobDirParentPathForEmail("", "Drafts")), root + "//Drafts");
    // Paths that cannot be formed are failures, never another folder.
    const std::vector<std::pair<QString, int>> refused = {
        {"a@x.test", 5}, {"a@x.test", -1}, {"", 0}, {"../up", 0}, {"a/b", 1}};
    // Locations run from 0 to 4, an account folder needs an email, and an email holding a slash
    // could lead out of its own folder. The info path is formed from the same parts, so it must
    // fail together with the directory path.
    for (const auto& [email, loc] : refused) {
        SCOPED_TRACE(S(email) + " " + std::to_string(loc));
        EXPECT_TRUE(dir->jobDirPathForEmail(email, loc, "Q1").isNull());
        EXPECT_TRUE(dir->jobInfoPathForEmail(email, loc, "Q1").isNull());
    }
    // The identifier becomes a path part too, so the parent directory's name and one of 2100
    // characters both give null.
    EXPECT_TRUE(dir->jobDirPathForEmail("a@x.test", 0, "..").isNull());
    EXPECT_TRUE(dir->jobDirPathForEmail("a@x.test", 0, Q(std::string(2100, '7'))).isNull());
    EXPECT_TRUE(dir->jobDirParentPathForEmail(Q(std::string(2100, 'e')), "Inbox").isNull());
    EXPECT_FALSE(Exists("/tmp/Q1"));

    // Types match exactly, case included, and 5 means no match. Receiving is what the user sees
    // for the type Incoming, so it gives 5 as well, a number the path calls above refuse.
    const std::vector<std::pair<const char*, int>> types = {
        {"Inbox", 0}, {"Sent", 1}, {"Incoming", 2}, {"Outgoing", 3}, {"Drafts", 4},
        {"inbox", 5}, {"Receiving", 5}, {"", 5}};
    for (const auto& [type, loc] : types) EXPECT_EQ(ClientDirWrapper::jobLocationForFolderType(type), loc) << type;
}

TEST_F(ClientDirTest, JobDirectoryIsMadeOnDemand) {
    const std::string expect = root + "/a@x.test/Sent/55";
    // Asking for the path also makes the directory. A second call must hand back the existing one
    // with its contents, which the keep file shows.
    EXPECT_EQ(S(dir->jobDirPathForEmail("a@x.test", 1, "55")), expect);
    EXPECT_TRUE(IsDir(expect));
    WriteAll(expect + "/keep", "k");
    EXPECT_EQ(S(dir->jobDirPathForEmail("a@x.test", 1, "55")), expect);
    EXPECT_TRUE(Exists(expect + "/keep"));
    WriteAll(root + "/a@x.test/Sent/56", "not a folder");
    EXPECT_TRUE(dir->jobDirPathForEmail("a@x.test", 1, "56").isNull());
    EXPECT_TRUE(dir->removeJobDirForEmail("a@x.test", 1, "55"));
    EXPECT_FALSE(Exists(expect));
    EXPECT_FALSE(dir->removeJobDirForEmail("a@x.test", 7, "55"));

    // The flag asks for missing parents to be made too. A path that already exists gives false
    // even so, and without the flag the missing x makes the call fail.
    EXPECT_TRUE(CreateDirectoryAtPath(Q(base + "/one/two/three"), true));
    EXPECT_TRUE(IsDir(base + "/one/two/three"));
    EXPECT_FALSE(CreateDirectoryAtPath(Q(base + "/one/two/three"), true));
    EXPECT_FALSE(CreateDirectoryAtPath(Q(base + "/x/y"), false));
}

// Removing an account or a message takes that tree alone: a neighbour whose name is the removed one
// with ".rm" added (an account bob@x.test.rm beside bob@x.test, full or empty) stays whole. A tree a
// removal killed part-way left (the removal mark, its lock free) is finished by the next removal in its
// folder; one a running removal holds stays.
TEST_F(ClientDirTest, RemovalNeverTouchesANeighbour) {
    struct Case {
        const char* what;
        std::string folder, name;
        bool account;
    } cases[] = {
        {"account", root, "bob@x.test", true},
        {"message", root + "/a@x.test/Sent", "55", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doomed = c.folder + "/" + c.name;
        ASSERT_EQ(KXMkDirParents((doomed + "/Inbox/1").c_str(), 0755), 0);
        WriteAll(doomed + "/Inbox/1/info", "gone");
        ASSERT_EQ(KXMkDirParents((doomed + ".rm/Inbox/2").c_str(), 0755), 0);
        WriteAll(doomed + ".rm/Inbox/2/info", "neighbour");
        ASSERT_EQ(KXMkDirParents((doomed + ".rm.rm").c_str(), 0755), 0);
        const std::string dead = c.folder + "/" + KX_REMOVAL_PREFIX + "Ab3dE6gH";
        ASSERT_EQ(KXMkDirParents((dead + "/Inbox/9").c_str(), 0755), 0);
        WriteAll(dead + "/Inbox/9/info", "half removed");
        const std::string held = c.folder + "/" + KX_REMOVAL_PREFIX + "LiVe0001";
        ASSERT_EQ(KXMkDirParents((held + "/x").c_str(), 0755), 0);
        int heldFd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(heldFd, 0);
        ASSERT_EQ(flock(heldFd, LOCK_EX), 0);

        EXPECT_TRUE(c.account ? dir->removeAccountDirectoryForEmail(Q(c.name))
                              : dir->removeJobDirForEmail("a@x.test", 1, Q(c.name)));
        EXPECT_FALSE(Exists(doomed));
        EXPECT_EQ(ReadAll(doomed + ".rm/Inbox/2/info"), "neighbour");
        EXPECT_TRUE(IsDir(doomed + ".rm.rm"));
        EXPECT_FALSE(Exists(dead));
        EXPECT_TRUE(IsDir(held + "/x"));
        close(heldFd);
    }
}

TEST_F(ClientDirTest, AccountListLoadsOnceAndFeedsAccountsAndFolders) {
    WriteAll(root + "/kxaccounts.info", "a@x.test\ta@x.test/PC\t\t11\nb@x.test\tb@x.test/PC\t\t12\n");
    // Must exist before the first call to accounts, or the note posted by the load would not be
    // counted.
    NoteCounter loaded(kAvailableAccountsChangedNote);
    AccountList* list = dir->accounts();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dir->accounts(), list);
    EXPECT_EQ(loaded.count, 1);
    auto accounts = dir->userAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(S(accounts[1]->userVisibleName()), "b@x.test");
    EXPECT_EQ(S(accounts[1]->accountID()), "b@x.test/PC");
    EXPECT_NE(dir->userAccounts()[0], accounts[0]);  // new objects each time
    ASSERT_EQ(accounts[0]->accountFolders().size(), 4u);
    std::vector<std::string> names, types;
    for (const auto& f : accounts[0]->accountFolders()) {
        names.push_back(S(f->folderName()));
        types.push_back(S(f->folderType()));
        EXPECT_EQ(S(f->accountName()), "a@x.test");
    }
    // The shown name is not the directory name: Sending lives in Outgoing, Receiving in Incoming.
    // Paths are built from the type.
    EXPECT_EQ(names, (std::vector<std::string>{"InBox", "Sent", "Receiving", "Sending"}));
    EXPECT_EQ(types, (std::vector<std::string>{"Inbox", "Sent", "Incoming", "Outgoing"}));
    EXPECT_EQ(S(accounts[0]->accountFolders()[1]->folderPath()), root + "/a@x.test/Sent");

    dir->refreshAccounts();
    ASSERT_NE(dir->accounts(), nullptr);
    EXPECT_EQ(loaded.count, 2);

    // Without a root the list kept from the former one must not be served any longer.
    dir->setRootDirectoryPath(QString());
    EXPECT_EQ(dir->accounts(), nullptr);
    EXPECT_TRUE(dir->userAccounts().empty());
    EXPECT_EQ(MailFolder::sharedDraftsFolder(), nullptr);
}

TEST_F(ClientDirTest, LargeAccountsFileLoadsItsFirstTenAccounts) {
    // A long line holds texts as long as the account's record takes them: e-mail, account and uid.
    auto mail = [](int n, bool longLine = false) {
        return "a" + std::to_string(n) + std::string(longLine ? 240 : 0, 'x') + "@x.test";
    };
    auto line = [&mail](int n, bool longLine = false) {
        std::string m = mail(n, longLine);
        return m + "\t" + m + "/PC\t\t" + std::string(longLine ? 255 : 2, '7') + "\n";
    };
    auto mails = [&mail](int from, int to, bool longLines = false) {
        std::vector<std::string> v;
        for (int i = from; i < to; ++i) v.push_back(mail(i, longLines));
        return v;
    };
    std::string longLines, skippedFirst, nulsFirst, pastThePrefix;
    for (int i = 0; i < 12; ++i) longLines += line(i, true);
    for (int i = 0; i < 400; ++i) skippedFirst += "only\ttwo tabs\there\n";
    skippedFirst += line(0) + std::string(6000, 'x') + "\n" + line(1);
    nulsFirst = std::string(9000, '\0') + "\n" + line(3);
    pastThePrefix = line(0) + std::string(3u << 20, '#') + "\n" + line(1);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> emails;
    };
    const Case cases[] = {
        {"twelve long lines", longLines, mails(0, 10, true)},
        {"skipped lines before and between", skippedFirst, mails(0, 2)},
        {"NUL bytes before", nulsFirst, mails(3, 4)},
        {"an account past the read prefix", pastThePrefix, mails(0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.text.size(), 11u * 514u);
        WriteAll(root + "/kxaccounts.info", c.text);
        dir->refreshAccounts();
        std::vector<std::string> got;
        for (const auto& a : dir->userAccounts()) got.push_back(S(a->userVisibleName()));
        EXPECT_EQ(got, c.emails);
    }
}

// Saves n messages (marked read when asked) into an account folder.
void Fill(const QString& email, int location, int n, bool read) {
    for (int i = 0; i < n; ++i) {
        JobWrapper job(location);
        job.setJobEmailAddress(email);
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(job.saveJobToDisk());
        if (read) {
            // The mark is set after the save because saving clears it. Asking for the letter a job
            // already has does nothing, so the job goes to 'T' and back to 'Q' to get the info
            // file written.
            job.nativeJob().states = 1;
            ASSERT_EQ(job.setJobState('T', location), true);  // rewrites the info file with the mark
            ASSERT_EQ(job.setJobState('Q', location), true);
        }
    }
}

TEST_F(ClientDirTest, FolderNamesShowTheirCounts) {
    WriteAll(root + "/kxaccounts.info", "a@x.test\ta@x.test/PC\t\t11\n");
    auto account = dir->userAccounts().at(0);
    const auto& folders = account->accountFolders();
    auto inbox = folders[0], sent = folders[1], receiving = folders[2], sending = folders[3];
    // These calls also make both objects list their folders while they are empty. A count of zero
    // adds no suffix.
    EXPECT_EQ(S(sending->userVisibleName()), "Sending");
    EXPECT_EQ(S(inbox->userVisibleName()), "InBox");

    Fill("a@x.test", 3, 3, true);
    Fill("a@x.test", 0, 2, false);
    Fill("a@x.test", 0, 5, true);
    Fill("a@x.test", 1, 1, false);
    // The old objects keep what they listed; new ones see the messages.
    EXPECT_EQ(inbox->totalMessageCount(), 0);
    auto fresh = dir->userAccounts().at(0)->accountFolders();
    // Sending shows its total: all three messages are read, yet it says 3. InBox shows the unread
    // ones, 2 of 7.
    EXPECT_EQ(S(fresh[3]->userVisibleName()), "Sending (3)");
    EXPECT_EQ(S(fresh[0]->userVisibleName()), "InBox (2)");
    EXPECT_EQ(fresh[0]->totalMessageCount(), 7);
    EXPECT_EQ(S(fresh[1]->userVisibleName()), "Sent (1)");
    EXPECT_EQ(S(fresh[2]->userVisibleName()), "Receiving");

    const std::vector<std::tuple<std::shared_ptr<MailFolder>, bool, bool>> kinds = {
        {inbox, true, false}, {sent, false, false}, {receiving, true, true}, {sending, false, true}};
    for (const auto& [f, incoming, transfer] : kinds) {
        EXPECT_EQ(f->isIncomingFolder(), incoming) << S(f->folderType());
        EXPECT_EQ(f->isTransferFolder(), transfer) << S(f->folderType());
    }
}

TEST_F(ClientDirTest, PasswordIsReadFromTheCredentialStore) {
    // A negative result is taken to mean that no store can be reached, and the test is skipped.
    char probe[8];
    if (CredentialStoreGet("probe@x.test/PC", probe, sizeof probe) < 0) GTEST_SKIP() << "no keyring";
    // An older file's password moves into the store on load; the object asks the store for it.
    WriteAll(root + "/kxaccounts.info", "p@x.test\tp@x.test/PC\tsecret-1\t11\n");
    auto account = dir->userAccounts().at(0);
    EXPECT_EQ(S(account->accountPassword()), "secret-1");
    EXPECT_EQ(ReadAll(root + "/kxaccounts.info").find("secret-1"), std::string::npos);
    ASSERT_EQ(CredentialStorePut("p@x.test/PC", "secret-2"), 0);
    // The same account object returns the new password, so it keeps no copy from its first answer.
    EXPECT_EQ(S(account->accountPassword()), "secret-2");
    // The store lies outside the fixture's root, so the entry has to be removed by hand.
    CredentialStoreRemove("p@x.test/PC");
}

}  // namespace
