// The poll against the test service: its request flag, the quota, intake of new jobs into Incoming,
// and the alerts of refused polls.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_globals.h"
#include "hq_peer_fixture.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "keepalive.h"
#include "kxresult.h"
#include "test_util.h"
#include "user_acct.h"

namespace {

using hqtest::Secret;

// Polls the test service for one account at a time and checks what each poll leaves behind: the
// account's quota and start flag, the job folders on disk, the message counters and the alerts.
// Jobs are delivered to the service beforehand, or its reply is replaced by raw text where a
// malformed one is needed. HqPoll holds the account, its credentials and the alert sink; Use
// switches to a new account and must come before Poll1. The last test calls the block parser
// directly, without the service.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> v;
    // A folder that cannot be opened gives the same empty list as one without entries.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so names are sorted to be comparable with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
}

class HqPoll : public hqtest::PeerSuite {
protected:
    void SetUp() override
    {
        PeerSuite::SetUp();
        SetAlertSink(&sink_);
        pw_ = Secret("poll");
        Use("poll@x.test");
        // The reminder and the message counter live outside the fixture and would otherwise carry
        // over from an earlier test.
        ClientRemoveDiskScanReminder();
        gMsgNumChanged = 0;
    }
    void TearDown() override { SetAlertSink(nullptr); }

    // Replaces the account with a fresh one and creates its folders. Folder and Poll1 follow the
    // new account, but uid_ and pw_ stay as they were.
    void Use(const std::string& email)
    {
        acct_ = std::make_unique<USER_ACCT_INFO>();
        snprintf(acct_->email, sizeof acct_->email, "%s", email.c_str());
        snprintf(acct_->account, sizeof acct_->account, "%s/PC", email.c_str());
        // No reply in these tests gives -1 as a quota, so finding it after a poll means that none
        // was taken.
        acct_->quota = -1;
        acct_->start = 1;
        InitAccountDirectories(KXRootDir, email.c_str());
    }
    std::string Folder(const char* f) const { return std::string(KXRootDir) + "/" + acct_->email + "/" + f; }
    int Poll1() { return KeepAlive(acct_.get(), uid_.c_str(), pw_.c_str()); }

    RecordingAlertSink sink_;
    std::unique_ptr<USER_ACCT_INFO> acct_;
    std::string pw_, uid_;
};

TEST_F(HqPoll, IntakeFilesOnlyTheGoodJobOnce)
{
    uid_ = peer_->CreateAccount("poll@x.test", pw_, "", 5000);
    ASSERT_FALSE(uid_.empty());
    PeerJson good = peer_->AdminJson(
        "POST", "/deliver",
        R"({"to":"poll@x.test","job":{"SenderAcct":"snd@x.test/PC","FileSize":3,"Checksum":"77"}})");
    const std::string goodId = good["job_id"].AsString(), key = good["key"].AsString();
    ASSERT_FALSE(goodId.empty());
    hqtest::Env()->NoteSecret(key);
    // Neither this job nor the next can be filed: the first has a path as its id, the second has
    // no id.
    ASSERT_TRUE(peer_->Post("/deliver", R"({"to":"poll@x.test","block":[["SenderAcct","e@x/PC"],["JobId","../x"]]})"));
    ASSERT_TRUE(peer_->Post("/deliver", R"({"to":"poll@x.test","block":[["SenderAcct","n@x/PC"],["FileSize","5"]]})"));

    ASSERT_EQ(Poll1(), KX_SVR_RET_OK);
    EXPECT_EQ(acct_->quota.load(), 5000);
    // An accepted poll clears the start flag, which is why the second poll below carries no Start
    // line.
    EXPECT_EQ(acct_->start.load(), 0);
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    // Three jobs were announced but one was filed, and the counter follows the filed ones.
    EXPECT_EQ(gMsgNumChanged.load(), 1);
    EXPECT_EQ(Entries(Folder("Incoming")), std::vector<std::string>{goodId});
    // Joined to the Incoming folder, the id ../x would land here, in the account's own folder; the
    // next check looks one level higher.
    EXPECT_EQ(access((std::string(KXRootDir) + "/poll@x.test/x").c_str(), F_OK), -1);
    EXPECT_EQ(access((std::string(KXRootDir) + "/x").c_str(), F_OK), -1);

    JobStru* job = NewJobStru();
    ASSERT_EQ(GetJobInfoFromFile((Folder("Incoming") + "/" + goodId + "/info").c_str(), job), 0);
    EXPECT_STREQ(job->jobId, goodId.c_str());
    EXPECT_STREQ(job->senderAcct, "snd@x.test/PC");
    EXPECT_STREQ(job->dataRouterIp, "127.0.0.1");
    EXPECT_EQ(job->dataRouterPort, peer_->routerPort);
    EXPECT_STREQ(job->checksum, "77");
    EXPECT_EQ(job->fileSize, 3u);
    EXPECT_GT(strlen(job->issueTime), 0u);
    EXPECT_GT(strlen(job->expireTime), 0u);
    EXPECT_EQ(job->encryptalg, ENCALG_AES);
    EXPECT_EQ(std::string(job->encryptkey), key);
    EXPECT_EQ(job->nReceivers, 1);
    // The delivery's job names no receiver account: the polling account is filled in, and its
    // e-mail is the account without /PC.
    EXPECT_STREQ(job->receiverAcct[0], "poll@x.test/PC");
    EXPECT_STREQ(job->receiverEmail[0], "poll@x.test");
    EXPECT_EQ(job->uIndex, 1);
    EXPECT_EQ(job->status, 0);
    DeleteJobStru(&job);

    // The service announces the same jobs again: nothing new.
    ClientRemoveDiskScanReminder();
    // Both marks are cleared before the second poll, so the zeros checked after it belong to that
    // poll alone.
    gMsgNumChanged = 0;
    ASSERT_EQ(Poll1(), KX_SVR_RET_OK);
    EXPECT_EQ(ClientGetDiskScanReminder(), 0);
    EXPECT_EQ(gMsgNumChanged.load(), 0);
    EXPECT_EQ(Entries(Folder("Incoming")), std::vector<std::string>{goodId});
    auto polls = peer_->Requests("KeepAlive");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].Value("Start"), "1");
    // The line is left out altogether, not sent as 0.
    EXPECT_FALSE(polls[1].Has("Start"));
}

TEST_F(HqPoll, JobAlreadyInInboxIsSkipped)
{
    Use("inbox@x.test");
    uid_ = peer_->CreateAccount("inbox@x.test", pw_);
    ASSERT_TRUE(peer_->Post("/deliver", R"({"to":"inbox@x.test","job":{"JobId":"777001","SenderAcct":"s@x/PC"}})"));
    // An empty folder with the job's id is enough for the poll to pass the job over, with no count
    // and no reminder.
    ASSERT_EQ(mkdir((Folder("Inbox") + "/777001").c_str(), 0755), 0);
    ASSERT_EQ(Poll1(), KX_SVR_RET_OK);
    EXPECT_TRUE(Entries(Folder("Incoming")).empty());
    EXPECT_EQ(gMsgNumChanged.load(), 0);
    EXPECT_EQ(ClientGetDiskScanReminder(), 0);
}

// A link planted at the account's Incoming folder: the announced job is not filed behind it, and the
// next poll after the folder is sound again files it.
TEST_F(HqPoll, IntakeNeverFilesThroughALinkedFolder)
{
    Use("linked@x.test");
    uid_ = peer_->CreateAccount("linked@x.test", pw_);
    ASSERT_TRUE(peer_->Post("/deliver", R"({"to":"linked@x.test","job":{"JobId":"778001","SenderAcct":"s@x/PC"}})"));
    const std::string outside = std::string(KXRootDir) + "/../outside-incoming";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    // rmdir succeeds because nothing has been filed yet; the link then takes the folder's name.
    ASSERT_EQ(rmdir(Folder("Incoming").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), Folder("Incoming").c_str()), 0);
    // A job that cannot be filed does not make the poll fail: the result is still the service's
    // OK.
    ASSERT_EQ(Poll1(), KX_SVR_RET_OK);
    EXPECT_TRUE(Entries(outside).empty());
    EXPECT_EQ(gMsgNumChanged.load(), 0);
    // unlink removes the link itself, and InitAccountDirectories below can then make a real folder
    // in its place.
    ASSERT_EQ(unlink(Folder("Incoming").c_str()), 0);
    ASSERT_EQ(rmdir(outside.c_str()), 0);
    InitAccountDirectories(KXRootDir, "linked@x.test");
    // The service announces the job again, so one that was passed over earlier is not lost.
    ASSERT_EQ(Poll1(), KX_SVR_RET_OK);
    EXPECT_EQ(Entries(Folder("Incoming")), std::vector<std::string>{"778001"});
}

// Builds the order that makes the service answer KeepAlive with exactly this text. Quoting matters
// because the replies contain line breaks, which JSON strings cannot hold as they are.
std::string TextFault(const std::string& text)
{
    return R"({"target":"control","kind":"text","command":"KeepAlive","text":)" + PeerJsonQuote(text) + "}";
}

TEST_F(HqPoll, ReplyHeadAndBlocksTable)
{
    // One complete job, used in several replies below; its JobId line is what ends the block.
    const std::string block = "SenderAcct: a@x/PC\nJobId: 500\n";
    struct Case {
        const char* name;
        std::string reply;
        int quota;
        std::vector<std::string> incoming;
    };
    // The head is read up to nMail: a quota after it is ignored, and without it the blocks are not
    // read at all. A block without a JobId or with an overlong key is dropped on its own, so 500
    // is still filed after 501 is skipped. A line of 1023 characters does not fit the line buffer
    // and stops the intake, so 502 is never reached.
    const Case cases[] = {
        {"no nMail: quota only", "1000\nQuota: 77\n" + block, 77, {}},
        {"quota after nMail is not quota", "1000\nnMail: 0\nQuota: 5\n", -1, {}},
        {"second block cut short", "1000\nquota: 9\nNMAIL: 2\n" + block + "SenderAcct: b@x/PC\n", 9, {"500"}},
        {"announced blocks that never come", "1000\nnMail: 3\n" + block, -1, {"500"}},
        {"overlong key skips its block", "1000\nnMail: 2\nEncryptKey: " + std::string(120, 'k') + "\nJobId: 501\n" + block,
         -1, {"500"}},
        {"1023-character line ends the intake",
         "1000\nnMail: 2\n" + block + "X: " + std::string(1020, 'z') + "\nJobId: 502\n", -1, {"500"}},
        {"non-digit job id refused", "1000\nnMail: 2\nJobId: 50a\nJobId: .\n", -1, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset());
        // Each row has its own account, head0 to head6, so it starts with a quota of -1 and an
        // empty Incoming folder.
        Use("head" + std::to_string(n++) + "@x.test");
        ASSERT_TRUE(peer_->Fault(TextFault(c.reply)));
        // Each reply starts with 1000, so the poll counts as accepted however broken its blocks
        // are.
        EXPECT_EQ(Poll1(), KX_SVR_RET_OK);
        EXPECT_EQ(acct_->quota.load(), c.quota);
        EXPECT_EQ(Entries(Folder("Incoming")), c.incoming);
    }
}

TEST_F(HqPoll, AlertTable)
{
    const std::string web = "127.0.0.1";  // the web host the test service's settings name
    const std::string upgrade = "Good news, there's a new and improved version of Quarrybox available. Please go to " +
                                web + " for your upgrade\n";
    const std::string reinstall =
        "Sorry, there is a problem with your current version of Quarrybox. Please visit " + web + " and reinstall";
    // 189 letters and the 11 characters of the domain part make 200. The expected messages contain
    // the address in full, so one cut short by a small buffer would fail.
    const std::string longMail = std::string(189, 'l') + "@x.test.com";  // 200 characters
    ASSERT_EQ(longMail.size(), 200u);
    for (const std::string& mail : {std::string("alert@x.test"), longMail}) {
        struct Case {
            int code;
            const char* header;  // nullptr: no alert
            std::string message;
        };
        // Three groups: socket, network and unknown errors stay silent, five refusals have a text
        // of their own, and the remaining codes, 7 among them, share the reinstall text under a
        // different header.
        const Case cases[] = {
            {KX_INVALID_SOCKET, nullptr, ""},
            {KX_ERROR_UNKNOWN_ERROR, nullptr, ""},
            {KX_ERROR_NETWORK_SENDING, nullptr, ""},
            {KX_ERROR_NETWORK_RECEIVING, nullptr, ""},
            {KX_ERROR_SOCKET, nullptr, ""},
            {KX_SVR_RET_NEED_SW_UPGRADE, "Server Message", upgrade},
            {KX_SVR_RET_DB_FAILED, "Server Message",
             "Sorry, Quarrybox has encountered a database error. Please try again later"},
            {KX_SVR_RET_PASSWD_ERR, "Server Message", mail + " account not activated or password error.\n"},
            {KX_SVR_RET_TASK_BUSY, "Server Message", mail + " has a task busy on another machine\n"},
            {KX_SVR_RET_AUTO_LOGOFF, "Server Message",
             "The account " + mail +
                 " is being used on another machine. You can continue to use Quarrybox on this machine only when "
                 "there's no Quarrybox activities on the other machine.\n"},
            {KX_SVR_RET_ACCOUNT_EXISTS, "Message", reinstall},
            {KX_ERROR_OUT_OF_QUOTA, "Message", reinstall},
            {7, "Message", reinstall},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + " for " + mail);
            ASSERT_TRUE(peer_->Reset());
            // A new account for each code sets the start flag to 1 again, so the check after the
            // poll cannot be met by an earlier row.
            Use(mail);
            ASSERT_TRUE(peer_->Refuse("KeepAlive", c.code));
            sink_.alerts.clear();
            EXPECT_EQ(Poll1(), c.code);
            EXPECT_EQ(acct_->start.load(), 1) << "a refused poll keeps the start flag";
            if (c.header) {
                EXPECT_EQ(sink_.alerts, (std::vector<RecordedAlert>{{c.header, c.message}}));
            } else {
                EXPECT_TRUE(sink_.alerts.empty());
            }
        }
    }
}

// A poll that can never be sent (a line break in the password) is told once per account, not silently
// skipped every half hour; nothing reaches the service.
TEST_F(HqPoll, UnsendablePollIsToldOncePerAccount)
{
    // Sent as it is, the part after the line break would be read as a separate Start line.
    const std::string broken = pw_ + "\nStart: 1";
    // The second address shows that the memory of having told is kept per account: one flag for
    // all would leave it without an alert.
    for (const char* mail : {"once@x.test", "other@x.test"}) {
        SCOPED_TRACE(mail);
        Use(mail);
        sink_.alerts.clear();
        // The error code comes back from all three polls; just the alert is held back after the
        // first.
        for (int poll = 0; poll < 3; ++poll)
            EXPECT_EQ(KeepAlive(acct_.get(), uid_.c_str(), broken.c_str()), KX_ERROR_INVALID_REQUEST_VALUE);
        ASSERT_EQ(sink_.alerts.size(), 1u);
        EXPECT_NE(sink_.alerts[0].message.find(mail), std::string::npos) << sink_.alerts[0].message;
        EXPECT_EQ(sink_.alerts[0].message.find(pw_), std::string::npos) << "the password is never shown";
    }
    EXPECT_TRUE(peer_->Requests().empty());
}

// A poll the server refuses is refused again every half hour: each cause is told once per account, a new
// cause is told, and after a poll the server took a refusal is told afresh. An account without a password
// is never polled, and that is told once too.
TEST_F(HqPoll, RefusedPollIsToldOncePerCause)
{
    struct Step {
        int refusal;         // 0: the poll is taken
        size_t alertsAfter;  // in all, since the first step
    };
    const Step steps[] = {
        {KX_SVR_RET_PASSWD_ERR, 1}, {KX_SVR_RET_PASSWD_ERR, 1}, {KX_SVR_RET_PASSWD_ERR, 1},
        {KX_SVR_RET_AUTO_LOGOFF, 2}, {KX_SVR_RET_AUTO_LOGOFF, 2}, {0, 2},
        {KX_SVR_RET_AUTO_LOGOFF, 3},
    };
    ASSERT_TRUE(peer_->Reset());
    uid_ = peer_->CreateAccount("refused@x.test", pw_, "", 5000);
    ASSERT_FALSE(uid_.empty());
    Use("refused@x.test");
    sink_.alerts.clear();
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].refusal) {
            ASSERT_TRUE(peer_->Refuse("KeepAlive", steps[i].refusal));
        }
        EXPECT_EQ(Poll1(), steps[i].refusal ? steps[i].refusal : KX_SVR_RET_OK);
        EXPECT_EQ(sink_.alerts.size(), steps[i].alertsAfter);
    }
    for (const RecordedAlert& a : sink_.alerts) EXPECT_NE(a.message.find("refused@x.test"), std::string::npos);

    Use("nopassword@x.test");
    sink_.alerts.clear();
    const size_t before = peer_->Requests().size();
    for (int poll = 0; poll < 3; ++poll) EXPECT_NE(KeepAlive(acct_.get(), uid_.c_str(), ""), KX_SVR_RET_OK);
    ASSERT_EQ(sink_.alerts.size(), 1u);
    EXPECT_NE(sink_.alerts[0].message.find("nopassword@x.test"), std::string::npos) << sink_.alerts[0].message;
    EXPECT_EQ(peer_->Requests().size(), before);
}

// A poll that cannot go out is told while it lasts: once the account's values are replaced and a poll
// goes, the same condition coming back is told again.
TEST_F(HqPoll, ConditionToldAgainAfterAPollWent)
{
    struct Case {
        const char* mail;
        std::string badPassword;
        int badCode;
    };
    const Case cases[] = {
        {"again-unsendable@x.test", pw_ + "\nStart: 1", KX_ERROR_INVALID_REQUEST_VALUE},
        {"again-nopassword@x.test", "", KX_ERROR_UNKNOWN_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mail);
        ASSERT_TRUE(peer_->Reset());
        uid_ = peer_->CreateAccount(c.mail, pw_);
        ASSERT_FALSE(uid_.empty());
        Use(c.mail);
        sink_.alerts.clear();
        const size_t stepAlerts[] = {1, 1, 2};  // after the condition, the poll that went, the condition again
        for (size_t step = 0; step < std::size(stepAlerts); ++step) {
            SCOPED_TRACE(step);
            if (step == 1) {
                EXPECT_EQ(Poll1(), KX_SVR_RET_OK);
            } else {
                for (int poll = 0; poll < 2; ++poll)
                    EXPECT_EQ(KeepAlive(acct_.get(), uid_.c_str(), c.badPassword.c_str()), c.badCode);
            }
            ASSERT_EQ(sink_.alerts.size(), stepAlerts[step]);
            EXPECT_NE(sink_.alerts.back().message.find(c.mail), std::string::npos) << sink_.alerts.back().message;
            EXPECT_EQ(peer_->Requests("KeepAlive").size(), step == 0 ? 0u : 1u);
        }
    }
}

// The parser returns how many characters the block took, counted through the end of its JobId
// line, and the caller continues from there. Fields read before a refusal stay in the job, as the
// sender does in the row without a JobId.
TEST(HqReadOneJob, BlockTable)
{
    USER_ACCT_INFO acct{};
    // Just the account is filled in, so the receiver's e-mail checked below has to be derived from
    // it by dropping /PC.
    snprintf(acct.account, sizeof acct.account, "%s", "me@x.test/PC");
    struct Case {
        const char* name;
        std::string text;
        int used;  // -1: the block is refused with KX_ERROR_UNKNOWN_ERROR
        const char* jobId;
        const char* sender;
        int port;
    };
    const std::string full = "SenderAcct: s@x/PC\nDataRouterPort: 81\ndataRouterPort: 82\nOdd: 1\nJobId: 9\n";
    // JobId ends a block wherever it stands. In the first row JobId: 10 is left for the next
    // block, and in the second 10 characters are taken and the sender after them is not. An
    // overlong id is dropped but its line still counts: 7 + 101 + 1 = 109. The port is 80 unless
    // the block gives one.
    const Case cases[] = {
        {"later value wins, odd keys consumed", full + "JobId: 10\n", static_cast<int>(full.size()), "9", "s@x/PC", 82},
        {"JobId first", "JobId: 11\nSenderAcct: s@x/PC\n", 10, "11", "", 80},
        {"no JobId", "SenderAcct: s@x/PC\n", -1, "", "s@x/PC", 80},
        {"overlong job id", "JobId: " + std::string(101, '1') + "\n", 109, "", "", 80},
        {"long line", "X: " + std::string(1020, 'a') + "\nJobId: 12\n", -1, "", "", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobStru* job = NewJobStru();
        int used = ReadOneJob(c.text.c_str(), &acct, job);
        EXPECT_EQ(used, c.used < 0 ? KX_ERROR_UNKNOWN_ERROR : c.used);
        EXPECT_STREQ(job->jobId, c.jobId);
        EXPECT_STREQ(job->senderAcct, c.sender);
        EXPECT_EQ(job->dataRouterPort, c.port);
        // The receiver is set by the parser for accepted blocks; for a refused one nothing is
        // claimed about it.
        if (used >= 0) {
            EXPECT_EQ(job->nReceivers, 1);
            EXPECT_STREQ(job->receiverAcct[0], "me@x.test/PC");
            EXPECT_STREQ(job->receiverEmail[0], "me@x.test");
            EXPECT_EQ(job->uIndex, 1);
        }
        DeleteJobStru(&job);
    }
}

}  // namespace
