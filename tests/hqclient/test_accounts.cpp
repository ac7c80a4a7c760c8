// The account list and its file, with passwords going through the session's real Secret Service.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accounts.h"
#include "credential_store.h"
#include "helpers.h"
#include "hq_test_util.h"

namespace {

using hqtest::Secret;

// Account identifiers unique to this process, so parallel test programs never share a keyring entry.
std::string Mail(int n)
{
    return "u" + std::to_string(n) + "-" + std::to_string(getpid()) + "@x.test";
}
std::string Acct(int n)
{
    return Mail(n) + "/PC";
}
std::string Line(int n, const std::string& third = "", const std::string& uid = "")
{
    // One line as the account file holds it: e-mail, account, third field and uid, split by tabs.
    // An empty uid argument stands for 100 + n, so Line(1) ends in "101"; a test that needs an
    // empty uid cannot get it from here.
    return Mail(n) + "\t" + Acct(n) + "\t" + third + "\t" + (uid.empty() ? std::to_string(100 + n) : uid) + "\n";
}

// Gives the encoded form of a password for the third field of a line. cap goes in as the room in
// the buffer and comes back as the encoded length, which is why the result is built from cap and
// not from a terminating zero.
std::string B64(const std::string& s)
{
    char out[512];
    int cap = sizeof out;
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), out, &cap), 1);
    return std::string(out, static_cast<size_t>(cap));
}

std::string Stored(const std::string& account)
{
    char buf[256];
    int rc = CredentialStoreGet(account.c_str(), buf, sizeof buf);
    return rc == 1 ? std::string(buf) : std::string(rc == 0 ? "<none>" : "<error>");
}

// Each test gets a fresh root folder and numbers its accounts from 0 to 11. Entries in the keyring
// outlive that folder, so they are removed by name before and after the test. A test that stores a
// password under another account name has to remove it itself.
class HqAccounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and keeps the test body from running, so without a bus
        // address there is neither a root folder nor a list.
        if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a session bus with a keyring (dbus-run-session -- scripts/with-keyring.sh)";
        root_ = MakeTestDir("qbhq.");
        ASSERT_FALSE(root_.empty());
        // Process ids are reused, so an entry left by an earlier run could otherwise turn up as
        // the password of one of these accounts.
        for (int i = 0; i < 12; ++i) CredentialStoreRemove(Acct(i).c_str());
    }
    void TearDown() override
    {
        freeAccounts(&list_);
        for (int i = 0; i < 12; ++i) CredentialStoreRemove(Acct(i).c_str());
        RemoveTestTree(root_);
    }
    void WriteFile(const std::string& text) { WriteFileText(root_ + "/kxaccounts.info", text); }
    std::string FileText() { return ReadFileText(root_ + "/kxaccounts.info"); }
    // Replaces the fixture's list, as a restart of the program would: what a test then sees comes
    // from the file and the keyring. Account and folder pointers taken before the call belong to
    // the old list and must not be used after it.
    AccountList* Load()
    {
        freeAccounts(&list_);
        list_ = loadAccounts(root_.c_str(), "kxaccounts.info");
        return list_;
    }
    // The accounts' e-mails in list order, so that a comparison checks order as well as content.
    // With no list loaded it gives an empty vector.
    std::vector<std::string> Emails() const
    {
        std::vector<std::string> v;
        for (int i = 0; list_ && i < list_->count; ++i) v.push_back(list_->accounts[i]->email);
        return v;
    }

    std::string root_;
    // Owned by the fixture: Load replaces it and TearDown frees it, so tests must not free it
    // themselves.
    AccountList* list_ = nullptr;
};

TEST_F(HqAccounts, MissingFileGivesEmptyListWithDrafts)
{
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(list_->count, 0);
    ASSERT_NE(list_->drafts, nullptr);
    // The Drafts id follows the last account's block, (count + 1) * 100, so with no accounts it is
    // 100.
    EXPECT_EQ(list_->drafts->id, 100);
    EXPECT_STREQ(list_->drafts->type, "Drafts");
    // The root was empty before the load, so both the file and the Drafts folder were made by
    // loading.
    EXPECT_EQ(access((root_ + "/kxaccounts.info").c_str(), F_OK), 0);
    EXPECT_EQ(access((root_ + "/Drafts").c_str(), F_OK), 0);
    EXPECT_EQ(loadAccounts(nullptr, "kxaccounts.info"), nullptr);
    EXPECT_EQ(loadAccounts(root_.c_str(), nullptr), nullptr);
}

TEST_F(HqAccounts, FileShapesTable)
{
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += Line(i);
    // Twelve lines go in and the first ten are expected back, u0 to u9; the last two are dropped
    // without failing the load.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(Mail(i));
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> emails;
        std::string uidOfFirst;
    };
    // A line is split at its first three tabs and the rest, up to the line feed, is the uid; that
    // is how "7\tx\r" comes about. The duplicate case gives its two lines the uids 11 and 22 to
    // show which one stayed. The ".kxrm" literal is in two pieces because a hex escape takes every
    // hex digit after it, and "AbCdEf" would be swallowed by \x01.
    const Case cases[] = {
        {"12 lines give 10 accounts", twelve, ten, "100"},
        {"duplicate e-mail keeps the first", Line(1, "", "11") + Line(1, "", "22") + Line(2), {Mail(1), Mail(2)}, "11"},
        {"two tabs skipped", Line(1) + Mail(2) + "\t" + Acct(2) + "\tonly-two-tabs\n" + Line(3), {Mail(1), Mail(3)},
         "101"},
        {"further tabs and CR stay in the uid", Mail(1) + "\t" + Acct(1) + "\t\t7\tx\r\n", {Mail(1)}, "7\tx\r"},
        {"e-mail that cannot name a folder", "../evil\tz/PC\t\t1\n" + Line(2), {Mail(2)}, "102"},
        // The root's own names: an account folder there would be the shared Drafts, the lock or a leftover.
        {"e-mail that is one of the root's own names",
         "Drafts\tz/PC\t\t1\n.instance\tz/PC\t\t1\nquarrybox.lock\tz/PC\t\t1\nlog1.dat\tz/PC\t\t1\n"
         ".kxrm\x01" "AbCdEfGh@x\tz/PC\t\t1\n" + Line(2),
         {Mail(2)}, "102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.text);
        ASSERT_NE(Load(), nullptr);
        EXPECT_EQ(Emails(), c.emails);
        // Must stop the test here, since the next line reads the first account.
        ASSERT_GT(list_->count, 0);
        EXPECT_STREQ(list_->accounts[0]->uid, c.uidOfFirst.c_str());
        for (int i = 0; i < list_->count; ++i) {
            // Ids go by position after loading: the third account has base 300 and its Incoming
            // folder, at index 2, has 303. A skipped line uses up no number.
            EXPECT_EQ(list_->accounts[i]->idBase, (i + 1) * 100);
            EXPECT_EQ(list_->accounts[i]->folders[2]->id, (i + 1) * 100 + 3);
            // The shown name and the type differ for this folder, and the directory on disk
            // carries the type.
            EXPECT_STREQ(list_->accounts[i]->folders[2]->name, "Receiving");
            EXPECT_STREQ(list_->accounts[i]->folders[2]->type, "Incoming");
            EXPECT_EQ(access((root_ + "/" + list_->accounts[i]->email + "/Incoming").c_str(), F_OK), 0);
        }
        // With ten accounts the last base is 1000 and Drafts gets 1100.
        EXPECT_EQ(list_->drafts->id, (list_->count + 1) * 100);
    }
}

// Every account the list takes is written in a line the reader takes back whole, at full field length;
// a text longer than a record holds is refused where it is appended; a line longer than any written one
// is skipped whole, and its tail never reads as an account.
TEST_F(HqAccounts, FullLengthAccountsReadBackWhole)
{
    // The account is the e-mail plus three bytes, so an e-mail of 252 bytes brings the account to
    // exactly 255, the longest text accepted. The refused cases hold a text of 256 bytes or more.
    const std::string email = std::string(245, 'e') + "@x.test";            // 252 bytes
    const std::string account = email + "/PC";                               // 255
    const std::string uid(255, '7');
    const std::string pw = Secret("long");
    ASSERT_NE(Load(), nullptr);
    struct Case {
        const char* what;
        std::string account, email, uid;
        int result;
    } cases[] = {
        {"e-mail too long", std::string(300, 'a') + "/PC", std::string(256, 'a'), "1", -2},
        {"account too long", std::string(256, 'a'), "a@x.test", "1", -2},
        {"uid too long", "b@x.test/PC", "b@x.test", std::string(256, '1'), -2},
        {"every field at full length", account, email, uid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(appendAccount(list_, c.account.c_str(), c.email.c_str(), pw.c_str(), c.uid.c_str()), c.result);
    }
    ASSERT_EQ(saveAccounts(list_), 0);
    ASSERT_NE(Load(), nullptr);
    // One account, though four were offered: the refused ones left nothing behind in the list or
    // the file.
    ASSERT_EQ(list_->count, 1);
    EXPECT_EQ(std::string(list_->accounts[0]->email), email);
    EXPECT_EQ(std::string(list_->accounts[0]->account), account);
    EXPECT_EQ(std::string(list_->accounts[0]->uid), uid);
    // This name is not one of the numbered accounts, so TearDown would leave its password in the
    // keyring.
    CredentialStoreRemove(account.c_str());

    // A line longer than any this program writes, whose tail looks like an account.
    WriteFile(Mail(1) + "\t" + std::string(3000, 'z') + "\t" + Mail(9) + "\t" + Acct(9) + "\t\t99\n" + Line(2));
    // A reader taking the long line in pieces could meet Mail(9), its account and uid 99 as a line
    // of their own. Only the proper line after it may load.
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(Emails(), std::vector<std::string>{Mail(2)});
}

// The file is read with the limits appendAccount keeps: a line whose texts it would refuse is skipped, so
// the list never holds an account the engine would leave out; the lines around it load.
TEST_F(HqAccounts, LinesWithTextsTheWriterRefusesAreSkipped)
{
    const std::string email = Mail(1), account = Acct(1);
    struct Case {
        const char* what;
        std::string email, account, third, uid;
    } cases[] = {
        {"account of 600 bytes", email, std::string(600, 'a'), "", "1"},
        {"uid of 300 bytes", email, account, "", std::string(300, '7')},
        {"e-mail of 256 bytes", std::string(248, 'e') + "@x.test.", account, "", "1"},
        {"empty account", email, "", "", "1"},
        {"old plain password of 300 bytes", email, account, std::string(300, '!'), "1"},
    };
    // The first append needs a list. Later rounds append to the one the previous round loaded,
    // which holds Mail(2) and Mail(3) but not Mail(1), so -2 comes neither from a duplicate nor
    // from a full list.
    ASSERT_NE(Load(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With an empty third field the append gets an ordinary password, so the refusal can only
        // come from the text under test.
        const std::string password = c.third.empty() ? "pw" : c.third;
        EXPECT_EQ(appendAccount(list_, c.account.c_str(), c.email.c_str(), password.c_str(), c.uid.c_str()), -2);
        // The good lines on both sides show that a refused line ends neither the reading nor the
        // line after it.
        WriteFile(Line(2) + c.email + "\t" + c.account + "\t" + c.third + "\t" + c.uid + "\n" + Line(3));
        ASSERT_NE(Load(), nullptr);
        EXPECT_EQ(Emails(), (std::vector<std::string>{Mail(2), Mail(3)}));
    }
}

// Covers the four states of the third field: Base64 is decoded, other text is taken as the
// password itself, an empty field takes the password from the keyring, and an empty field with no
// entry there gives an empty password.
TEST_F(HqAccounts, ThirdFieldPasswordsMoveIntoTheKeyring)
{
    const std::string b64pw = Secret("b64");
    const std::string plain = Secret("plain") + "!*";  // not Base64
    const std::string kept = Secret("kept");
    Secret("b64");
    // The encoded form would give the password away just as well, so the final log check searches
    // for it too.
    hqtest::Env()->NoteSecret(B64(b64pw));
    ASSERT_EQ(CredentialStorePut(Acct(3).c_str(), kept.c_str()), 0);
    WriteFile(Line(1, B64(b64pw)) + Line(2, plain) + Line(3) + Line(4));

    ASSERT_NE(Load(), nullptr);
    ASSERT_EQ(list_->count, 4);
    EXPECT_EQ(std::string(list_->accounts[0]->password), b64pw);
    EXPECT_EQ(std::string(list_->accounts[1]->password), plain);
    EXPECT_EQ(std::string(list_->accounts[2]->password), kept);
    EXPECT_EQ(std::string(list_->accounts[3]->password), "");
    // Rewritten at once without any password.
    EXPECT_EQ(FileText(), Line(1) + Line(2) + Line(3) + Line(4));
    // The account without a password must have no entry at all, not an entry with an empty text.
    EXPECT_EQ(Stored(Acct(1)), b64pw);
    EXPECT_EQ(Stored(Acct(2)), plain);
    EXPECT_EQ(Stored(Acct(4)), "<none>");

    // The file no longer holds any password, so this second load can only get them from the
    // keyring.
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(std::string(list_->accounts[0]->password), b64pw);
    EXPECT_EQ(std::string(list_->accounts[1]->password), plain);
}

TEST_F(HqAccounts, SaveAppendRemoveRoundTrip)
{
    const std::string pw1 = Secret("one"), pw2 = Secret("two"), pw3 = Secret("three");
    ASSERT_NE(Load(), nullptr);
    ASSERT_EQ(appendAccount(list_, Acct(1).c_str(), Mail(1).c_str(), pw1.c_str(), "11"), 0);
    ASSERT_EQ(appendAccount(list_, Acct(2).c_str(), Mail(2).c_str(), pw2.c_str(), "12"), 0);
    ASSERT_EQ(appendAccount(list_, Acct(3).c_str(), Mail(3).c_str(), pw3.c_str(), "13"), 0);
    // Ids of appended accounts stay clear of every id in use, the shared Drafts folder's (100) included.
    std::vector<int> ids{list_->drafts->id};
    // Three accounts with a base and four folders each, plus Drafts, give 16 ids, and the loops
    // below compare all 120 pairs.
    for (int i = 0; i < list_->count; ++i) {
        ids.push_back(list_->accounts[i]->idBase);
        for (int f = 0; f < 4; ++f) ids.push_back(list_->accounts[i]->folders[f]->id);
    }
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);

    ASSERT_EQ(saveAccounts(list_), 0);
    // The third field stays empty on saving; the passwords are seen to come back from the keyring
    // after the reload below.
    EXPECT_EQ(FileText(), Mail(1) + "\t" + Acct(1) + "\t\t11\n" + Mail(2) + "\t" + Acct(2) + "\t\t12\n" + Mail(3) +
                              "\t" + Acct(3) + "\t\t13\n");
    struct stat st;
    ASSERT_EQ(stat((root_ + "/kxaccounts.info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_NE(Load(), nullptr);
    ASSERT_EQ(list_->count, 3);
    EXPECT_EQ(std::string(list_->accounts[1]->password), pw2);

    // An unknown e-mail also returns 0, so the result does not tell whether anything was removed;
    // the count does.
    EXPECT_EQ(removeAccountByEmail(list_, "nobody@x.test"), 0);
    EXPECT_EQ(list_->count, 3);
    EXPECT_EQ(removeAccountByEmail(list_, Mail(1).c_str()), 0);
    EXPECT_EQ(Emails(), (std::vector<std::string>{Mail(2), Mail(3)}));
    // Removing an account takes its keyring entry along and leaves the others' alone.
    EXPECT_EQ(Stored(Acct(1)), "<none>");
    EXPECT_EQ(Stored(Acct(2)), pw2);
    EXPECT_EQ(removeAccountByEmail(nullptr, Mail(1).c_str()), -1);
}

TEST_F(HqAccounts, AppendLimitsAndLookups)
{
    ASSERT_NE(Load(), nullptr);
    const std::string pw = Secret("limit");
    // The refusals are tried while the list still has room, so they show as -2 and not as the -1
    // of a full list. A slash cannot be part of a folder name, and a tab or line feed inside a
    // text would break the file's line format.
    EXPECT_EQ(appendAccount(list_, "a/PC", "a/b", pw.c_str(), "1"), -2);
    EXPECT_EQ(appendAccount(list_, "a/PC", "a\tb", pw.c_str(), "1"), -2);
    for (const char* own : {"Drafts", ".instance", "quarrybox.lock", ".a@x"})
        EXPECT_EQ(appendAccount(list_, "a/PC", own, pw.c_str(), "1"), -2) << own;
    EXPECT_EQ(appendAccount(list_, "a/PC", "a@x", nullptr, "1"), -2);
    EXPECT_EQ(appendAccount(list_, "a/PC", "a@x", pw.c_str(), "1\n2"), -2);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(appendAccount(list_, Acct(i).c_str(), Mail(i).c_str(), pw.c_str(), "1"), 0);
    EXPECT_EQ(appendAccount(list_, Acct(10).c_str(), Mail(10).c_str(), pw.c_str(), "1"), -1);
    EXPECT_EQ(list_->count, 10);
    EXPECT_EQ(CheckRedundantAccount(list_, Mail(4).c_str()), 1);
    EXPECT_EQ(CheckRedundantAccount(list_, "U4@X.TEST"), 0);

    AccountInfo* a = nullptr;
    AccountFolder* f = nullptr;
    // An account's base id returns 1 and a folder id returns 0. An id that matches nothing returns
    // 0 as well, so a caller has to look at the pointers to tell the last two apart.
    EXPECT_EQ(findFolderInfo(list_, list_->drafts->id, &a, &f), 0);
    EXPECT_EQ(f, list_->drafts);
    EXPECT_EQ(findFolderInfo(list_, list_->accounts[2]->idBase, &a, &f), 1);
    EXPECT_EQ(a, list_->accounts[2]);
    // Folder ids start at base + 1, so base + 4 is the folder at index 3.
    EXPECT_EQ(findFolderInfo(list_, list_->accounts[2]->idBase + 4, &a, &f), 0);
    EXPECT_EQ(f, list_->accounts[2]->folders[3]);
    // The account pointer still held a value from the lookups above; it must be cleared, not left
    // as it was.
    EXPECT_EQ(findFolderInfo(list_, 7, &a, &f), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(findFolderInfo(list_, 7, nullptr, &f), -1);
}

// Runs in a child process whose session bus does not exist, so the credential store is unreachable.
TEST(HqAccountsStoreDown, InChild)
{
    const char* root = getenv("QB_HQ_STORE_DOWN_ROOT");
    // A normal run of the whole program also reaches this test, where it has no folder prepared
    // for it and steps aside.
    if (!root) GTEST_SKIP() << "started by HqAccounts.UnreachableStoreKeepsOldPasswords only";
    const std::string plain = getenv("QB_HQ_STORE_DOWN_PW");
    // The child is a process with its own log and its own list of secrets, so the parent's note
    // does not cover it.
    hqtest::Env()->NoteSecret(plain);
    const std::string before = ReadFileText(std::string(root) + "/kxaccounts.info");
    AccountList* list = loadAccounts(root, "kxaccounts.info");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(std::string(list->accounts[0]->password), plain);
    EXPECT_EQ(std::string(list->accounts[1]->password), "");
    // The old file keeps its password rather than lose it.
    EXPECT_EQ(ReadFileText(std::string(root) + "/kxaccounts.info"), before);
    // A save reports the refusal and never writes a password into the file.
    EXPECT_EQ(saveAccounts(list), -3);
    EXPECT_EQ(ReadFileText(std::string(root) + "/kxaccounts.info").find(plain), std::string::npos);
    freeAccounts(&list);
}

TEST_F(HqAccounts, UnreachableStoreKeepsOldPasswords)
{
    // The "!" is outside the Base64 alphabet, so the loader takes the text as a plain password.
    const std::string plain = Secret("down") + "!";
    WriteFile(Line(1, plain) + Line(2));
    // The child gets only these variables and inherits nothing else, so it cannot find the real
    // session bus; the address given names a socket that does not exist.
    std::vector<std::string> envs = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_ + "/no-bus",
                                     "QB_HQ_STORE_DOWN_ROOT=" + root_, "QB_HQ_STORE_DOWN_PW=" + plain,
                                     "HOME=" + root_, "PATH=/usr/bin:/bin"};
    // Under a sanitizer the child needs the same options and suppressions as this process, or the
    // uninstrumented system libraries it loads make it fail on their own reports.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = getenv(name)) envs.push_back(std::string(name) + "=" + value);
    // The pointers lead into the strings in envs, so they are taken only after the last push_back:
    // a growing vector moves its strings and would leave them dangling.
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child is this same test program, limited by the filter to the one test meant for it.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=HqAccountsStoreDown.InChild";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    // A whole test program starts in the child, which a sanitized build on a busy machine makes slow;
    // the two minutes only end one that hangs.
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    // waitpid with WNOHANG returns 0 while the child runs, and 1200 rounds of 100 ms make up the
    // 120 s. The starting value -1 reads as neither exited nor signaled, so it still marks a child
    // that was never collected when the loop runs out.
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(pid, SIGKILL);
        // The killed child still has to be collected, or it stays as a zombie until this process
        // ends.
        waitpid(pid, &status, 0);
        FAIL() << "child did not finish within 120 s";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child test failed";
    // Asked from the parent, whose keyring does work: the child's attempt must not have reached
    // it.
    EXPECT_EQ(Stored(Acct(1)), "<none>");
}

}  // namespace
