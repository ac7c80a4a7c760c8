// One password limit from the account list through the keyring to the engine's record and the requests:
// a password is either refused with an error or comes back whole; an account whose password the keyring
// cannot give is named to the user and never polled with an empty one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "accounts.h"
#include "alert_sink.h"
#include "client_globals.h"
#include "client_main.h"
#include "credential_store.h"
#include "folder_scan.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "jobdirs.h"
#include "kxresult.h"
#include "requests.h"
#include "test_util.h"
#include "user_acct.h"

namespace {

// Identifiers unique to this process, so parallel test programs never share a keyring entry.
std::string Mail(const std::string& tag) { return "pw" + tag + "-" + std::to_string(getpid()) + "@x.test"; }

std::string EnginePassword(const std::string& account) {
    char uid[USER_ACCT_UID_SIZE] = "", pw[USER_ACCT_PASSWORD_SIZE] = "";
    if (!GetUserIdPasswdByAcct(account.c_str(), uid, sizeof uid, pw, sizeof pw)) return "<none>";
    return pw;
}

class PasswordChain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a session bus with a keyring (dbus-run-session -- scripts/with-keyring.sh)";
        root_ = MakeTestDir("qb_pwc_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        ClientSetUserAccountEntries(nullptr, 0);
        SetAlertSink(&sink_);
    }
    void TearDown() override {
        SetAlertSink(nullptr);
        freeAccounts(&list_);
        for (const std::string& a : made_) CredentialStoreRemove(a.c_str());
        ClientSetUserAccountEntries(nullptr, 0);
        if (!root_.empty()) RemoveTestTree(root_);
    }
    AccountList* Load() {
        freeAccounts(&list_);
        list_ = loadAccounts(root_.c_str(), kAccountsFileName);
        return list_;
    }

    std::string root_;
    AccountList* list_ = nullptr;
    std::vector<std::string> made_;
    RecordingAlertSink sink_;
};

TEST_F(PasswordChain, EachPasswordIsRefusedOrComesBackWhole) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    std::string euros85, euros86;
    for (int i = 0; i < 85; ++i) euros85 += euro;
    euros86 = euros85 + euro;
    struct Case {
        const char* name;
        std::string password;
        bool accepted;
    } cases[] = {
        {"255 characters", std::string(255, 'p'), true},
        {"256 characters", std::string(256, 'p'), false},
        {"300 characters", std::string(300, 'p'), false},
        {"1000 characters", std::string(1000, 'p'), false},
        {"85 three-byte characters (255 bytes)", euros85, true},
        {"86 three-byte characters (258 bytes)", euros86, false},
    };
    ASSERT_NE(nullptr, Load());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = Mail(std::to_string(n)), account = email + "/PC", uid = std::to_string(500 + n);
        ++n;
        made_.push_back(account);
        const int before = list_->count;
        EXPECT_EQ(c.accepted ? 0 : -2, appendAccount(list_, account.c_str(), email.c_str(), c.password.c_str(),
                                                     uid.c_str()));
        EXPECT_EQ(before + (c.accepted ? 1 : 0), list_->count);
        EXPECT_EQ(c.accepted ? 0 : -1, ClientAddUserAccount(email.c_str(), account.c_str(), c.password.c_str(),
                                                            uid.c_str()));
        EXPECT_EQ(c.accepted ? c.password : "<none>", EnginePassword(account));
        if (!c.accepted) {
            // Nothing on the way keeps a password it could not give back.
            EXPECT_EQ(-1, CredentialStorePut(account.c_str(), c.password.c_str()));
            char buf[USER_ACCT_PASSWORD_SIZE];
            EXPECT_EQ(0, CredentialStoreGet(account.c_str(), buf, sizeof buf));
            // Refused before anything is sent: no server is reachable here, so a sent request would
            // give a socket error instead.
            EXPECT_EQ(KX_ERROR_VALUE_TOO_LONG, ChangePassword("1", "old", c.password.c_str()));
            UserProfile profile{};
            profile.account = account.c_str();
            profile.password = c.password.c_str();
            char uidBuf[256] = "keep";
            EXPECT_EQ(KX_ERROR_VALUE_TOO_LONG, Register(&profile, uidBuf, sizeof uidBuf));
            EXPECT_STREQ("keep", uidBuf);
        }
    }
    ASSERT_EQ(0, saveAccounts(list_));

    // The next start: the file and the keyring give every accepted password back whole, and so does the
    // engine's record made from them.
    ASSERT_NE(nullptr, Load());
    ClientSetUserAccounts(list_);
    n = 0;
    int accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = Mail(std::to_string(n++)) + "/PC";
        if (!c.accepted) {
            EXPECT_EQ("<none>", EnginePassword(account));
            continue;
        }
        ASSERT_LT(accepted, list_->count);
        EXPECT_EQ(account, list_->accounts[accepted]->account);
        EXPECT_EQ(c.password, list_->accounts[accepted]->password);
        ++accepted;
        EXPECT_EQ(c.password, EnginePassword(account));
    }
    EXPECT_EQ(accepted, list_->count);
    ClientReportAccountsWithoutPassword();
    EXPECT_TRUE(sink_.alerts.empty());
}

TEST_F(PasswordChain, PasswordTheKeyringCannotGiveIsNamedAndNeverUsed) {
    const std::string good = Mail("good"), lost = Mail("lost");
    made_ = {good + "/PC", lost + "/PC"};
    ASSERT_EQ(0, CredentialStorePut((good + "/PC").c_str(), "secret-good"));
    CredentialStoreRemove((lost + "/PC").c_str());
    WriteFileText(root_ + "/" + kAccountsFileName,
                  good + "\t" + good + "/PC\t\t11\n" + lost + "\t" + lost + "/PC\t\t12\n");
    ASSERT_NE(nullptr, Load());
    ASSERT_EQ(2, list_->count);

    ClientSetUserAccounts(list_);
    EXPECT_EQ("secret-good", EnginePassword(good + "/PC"));
    EXPECT_EQ("<none>", EnginePassword(lost + "/PC"));
    EXPECT_EQ(1, totalUserAccts.load());

    ClientReportAccountsWithoutPassword();
    ASSERT_EQ(1u, sink_.alerts.size());
    EXPECT_NE(std::string::npos, sink_.alerts[0].message.find(lost)) << sink_.alerts[0].message;
    EXPECT_EQ(std::string::npos, sink_.alerts[0].message.find(good));
    // Once only.
    ClientReportAccountsWithoutPassword();
    EXPECT_EQ(1u, sink_.alerts.size());

    // A password the keyring gives by the time the engine is configured is taken after all.
    ASSERT_EQ(0, CredentialStorePut((lost + "/PC").c_str(), "found-later"));
    ClientSetUserAccounts(list_);
    EXPECT_EQ("found-later", EnginePassword(lost + "/PC"));
    ClientReportAccountsWithoutPassword();
    EXPECT_EQ(1u, sink_.alerts.size());
}

// An account left out for want of its password is named with the messages that wait for it, and the
// advice given works: a password handed to the engine the way a registration does brings it in.
TEST_F(PasswordChain, LeftOutAccountSaysWhatWaitsAndJoinsWhenGivenAPassword) {
    struct Case {
        std::string tag;
        std::vector<std::string> outgoing, incoming;  // entries made in its transfer folders
        std::vector<std::string> said;                // parts of its alert
    } cases[] = {
        {"idle", {}, {}, {"no message of it is waiting in Sending or Receiving"}},
        {"busy", {"Q17", "1234", "T9"}, {"555"}, {"2 messages in Sending wait unsent", "1 message in Receiving waits"}},
    };
    std::string file;
    for (Case& c : cases) {
        const std::string email = Mail(c.tag);
        made_.push_back(email + "/PC");
        CredentialStoreRemove((email + "/PC").c_str());
        file += email + "\t" + email + "/PC\t\t1" + c.tag + "\n";
        ASSERT_EQ(0, InitAccountDirectories(root_.c_str(), email.c_str()));
        for (const std::string& e : c.outgoing) ASSERT_EQ(0, mkdir((root_ + "/" + email + "/Outgoing/" + e).c_str(), 0755));
        for (const std::string& e : c.incoming) ASSERT_EQ(0, mkdir((root_ + "/" + email + "/Incoming/" + e).c_str(), 0755));
    }
    WriteFileText(root_ + "/" + kAccountsFileName, file);
    ASSERT_NE(nullptr, Load());
    ClientSetUserAccounts(list_);
    EXPECT_EQ(0, totalUserAccts.load());
    ClientReportAccountsWithoutPassword();
    ASSERT_EQ(2u, sink_.alerts.size());
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.tag);
        const std::string email = Mail(c.tag), account = email + "/PC";
        const std::string& text = sink_.alerts[i].message;
        EXPECT_NE(std::string::npos, text.find(email)) << text;
        for (const std::string& part : c.said) EXPECT_NE(std::string::npos, text.find(part)) << text;
        EXPECT_NE(std::string::npos, text.find("Change Password")) << text;
        EXPECT_EQ(1, ClientIsAccountLeftOut(account.c_str()));
        EXPECT_EQ(0, ClientHasUserAccount(account.c_str()));
    }
    // The password entered for one of them brings that one in, and only that one.
    const std::string busy = Mail("busy") + "/PC", idle = Mail("idle") + "/PC";
    ASSERT_EQ(0, ClientAddUserAccount(Mail("busy").c_str(), busy.c_str(), "typed-again", "1busy"));
    EXPECT_EQ(1, ClientHasUserAccount(busy.c_str()));
    EXPECT_EQ(0, ClientIsAccountLeftOut(busy.c_str()));
    EXPECT_EQ("typed-again", EnginePassword(busy));
    EXPECT_EQ(1, ClientIsAccountLeftOut(idle.c_str()));
    // A new configuration starts afresh.
    ClientSetUserAccountEntries(nullptr, 0);
    EXPECT_EQ(0, ClientIsAccountLeftOut(idle.c_str()));
}

// The start's alert about an account left out is shown without holding the engine thread: with the
// alert still up and nobody dismissing it, the call has returned and the engine goes on to its polls.
TEST_F(PasswordChain, LeftOutAccountIsToldWithoutHoldingTheEngine) {
    const std::string email = Mail("held");
    made_.push_back(email + "/PC");
    CredentialStoreRemove((email + "/PC").c_str());
    WriteFileText(root_ + "/" + kAccountsFileName, email + "\t" + email + "/PC\t\t13\n");
    ASSERT_NE(nullptr, Load());
    ClientSetUserAccounts(list_);
    ASSERT_EQ(1, ClientIsAccountLeftOut((email + "/PC").c_str()));

    HeldAlertSink held;
    SetAlertSink(&held);
    EXPECT_TRUE(held.endsWhileHeld([] { ClientReportAccountsWithoutPassword(); }))
        << "the engine waits for the alert to be dismissed";
    SetAlertSink(&sink_);
    EXPECT_EQ(held.waiting(), 0);
    ASSERT_EQ(held.told().size(), 1u);
    EXPECT_NE(std::string::npos, held.told()[0].message.find(email)) << held.told()[0].message;
}

// A queued message whose sender is not served is told for what it is: one naming an account left out at
// the start goes once Change Password brings that account in, one naming any other account never does.
TEST_F(PasswordChain, QueuedMessageOfAnUnservedSenderSaysWhetherItCanStillGo) {
    const std::string host = Mail("host"), away = Mail("away");
    for (const std::string& e : {host, away}) {
        made_.push_back(e + "/PC");
        CredentialStoreRemove((e + "/PC").c_str());
        ASSERT_EQ(0, InitAccountDirectories(root_.c_str(), e.c_str()));
    }
    WriteFileText(root_ + "/" + kAccountsFileName, host + "\t" + host + "/PC\t\t1h\n" + away + "\t" + away + "/PC\t\t1a\n");
    ASSERT_NE(nullptr, Load());
    ClientSetUserAccounts(list_);
    ASSERT_EQ(0, ClientAddUserAccount(host.c_str(), (host + "/PC").c_str(), "typed", "1h"));
    ASSERT_EQ(1, ClientIsAccountLeftOut((away + "/PC").c_str()));
    USER_ACCT_INFO* served = nullptr;
    for (int i = 0; i < totalUserAccts.load(); ++i)
        if (userAccts[i] && host == userAccts[i]->email) served = userAccts[i];
    ASSERT_NE(nullptr, served);
    struct Case {
        std::string sender;
        const char* said;
        const char* notSaid;
    } cases[] = {
        {away + "/PC", "It is sent once Change Password", "write it again"},
        {"gone@x.test/PC", "write it again from a served account", "Change Password"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        sink_.alerts.clear();
        const std::string dir = root_ + "/" + host + "/Outgoing/Q" + std::to_string(++n);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "Q%d", n);
        snprintf(job->senderAcct, kJobTextSize, "%s", c.sender.c_str());
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "%s", "b@x.test/PC");
        ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
        DeleteJobStru(&job);
        CheckFolderForNewJobs(served, "Outgoing");
        ASSERT_EQ(1u, sink_.alerts.size());
        const std::string& text = sink_.alerts[0].message;
        EXPECT_NE(std::string::npos, text.find(c.said)) << text;
        EXPECT_EQ(std::string::npos, text.find(c.notSaid)) << text;
        RemoveTestTree(dir);
    }
}

}  // namespace
