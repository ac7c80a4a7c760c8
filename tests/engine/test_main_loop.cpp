// The engine's main loop, account table and client functions, driven one pass at a time with an
// injected clock and a recording poll.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "accounts.h"
#include "engine.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "kxos.h"
#include "jobstru.h"
#include "package.h"
#include "test_util.h"
#include "testing_suite.h"
#include "worker.h"

namespace {

// The engine reads its time from here through FakeClock, so time stands still until a test moves
// it.
uint32_t gFakeNow = 1000000;
uint32_t FakeClock() { return gFakeNow; }

// Holds copies of the texts, so a record stays valid whatever happens to the account table after
// the poll.
struct PollCall {
    std::string email, uid, password;
};
std::vector<PollCall> gPolls;
int RecordingPoll(USER_ACCT_INFO* r, const char* uid, const char* password) {
    gPolls.push_back({r->email, uid, password});
    return -530;   // a failed poll still moves the schedule on
}

void IdleWorker(JobStru*) {}

// An incoming message for account in folder, as a poll leaves it.
void MakeIncoming(const std::string& folder, const char* id, const std::string& account) {
    const std::string dir = folder + "/" + id;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "%s", id);
    snprintf(job->senderAcct, kJobTextSize, "z@x/PC");
    job->nReceivers = 1;
    snprintf(job->receiverAcct[0], kJobTextSize, "%s", account.c_str());
    ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
    DeleteJobStru(&job);
}

// Running workers of the job id, over every record in use.
int RunningWorkersOf(const char* id) {
    int n = 0;
    for (int i = 0; i < totalUserAccts.load(); ++i)
        for (int s = 0; s < MAX_JOBS_PER_QUEUE; ++s)
            n += userAccts[i]->jobs[s]->status != 0 && strcmp(userAccts[i]->jobs[s]->jobId, id) == 0;
    return n;
}

// Sets one setting through the environment for the life of the object, and puts back what was there.
class ScopedSetting {
public:
    ScopedSetting(const char* key, const char* value) : name_(std::string("QUARRYBOX_") + key) {
        if (const char* old = getenv(name_.c_str())) {
            had_ = true;
            old_ = old;
        }
        if (value) setenv(name_.c_str(), value, 1);
        else unsetenv(name_.c_str());
    }
    ~ScopedSetting() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts a clock and a poll function of its own into the engine and gives each test two accounts.
// PassAt moves the clock, runs a single pass and returns who was polled; the tests read the rest
// from the account table and the engine's globals.
class MainLoopTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        root = MakeTestDir("qb_loop_");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
        gFakeNow = 1000000;
        EngineSetClock(FakeClock);
        EngineSetPollFunction(RecordingPoll);
        ClientAccountEntry e[] = {{"a@x", "a@x/PC", "pa", "7"}, {"b@x", "b@x/PC", "pb", "8"}};
        ClientSetUserAccountEntries(e, 2);
        for (int i = 0; i < 2; ++i) CheckKXDirectories(userAccts[i]);
        gPolls.clear();
        gShutdown = 0;
        // 0 stands for never scanned, which makes a scan due on the first pass.
        gLastScanDiskTime = 0;
        ClientRemoveDiskScanReminder();
    }
    void TearDown() override {
        EngineSetClock(nullptr);
        EngineSetPollFunction(nullptr);
        RemoveTestTree(root);
    }
    // Returns the emails in the order they were polled. gPolls is emptied first, so afterwards it
    // holds the records of this pass only.
    std::vector<std::string> PassAt(uint32_t t) {
        gFakeNow = t;
        gPolls.clear();
        EXPECT_EQ(EngineMainLoopPass(0), 0);
        std::vector<std::string> polled;
        for (auto& p : gPolls) polled.push_back(p.email);
        return polled;
    }
};

TEST_F(MainLoopTest, ScansAtOnceThenAfterMoreThan120SecondsOrOnReminder) {
    struct Step {
        uint32_t now;
        bool remind;
        bool scans;
    };
    // The steps build on each other, since each interval counts from the last scan that took
    // place: 1000121 is 121 seconds after the first one and scans, 1000120 is not late enough. A
    // clock set back to 999000 scans at once instead of waiting until the old time is reached
    // again.
    const Step steps[] = {
        {1000000, false, true},   // first pass: never scanned before
        {1000060, false, false},  {1000120, false, false},  // exactly 120 s is not enough
        {1000121, false, true},   {1000122, true, true},    // reminder
        {1000123, false, false},  {999000, false, true},    // clock set back
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        if (s.remind) ClientAddDiskScanReminder();
        uint32_t before = gLastScanDiskTime.load();
        PassAt(s.now);
        // A scan is recognised by its new time stamp. This works because no two steps share the
        // same time.
        EXPECT_EQ(gLastScanDiskTime.load() != before, s.scans);
        // Holds after every step: a pass that acts on the reminder also clears it, so one reminder
        // gives one scan.
        EXPECT_EQ(ClientGetDiskScanReminder(), 0);
    }
}

TEST_F(MainLoopTest, PollsOnlyWhenNowIsPastTheNextCheckTimeAndReschedulesAfterFailure) {
    userAccts[0]->nextCheckTime = 1000000;
    userAccts[1]->nextCheckTime = 1000005;
    EXPECT_TRUE(PassAt(1000000).empty());   // equal is not yet due
    EXPECT_EQ(PassAt(1000001), std::vector<std::string>{"a@x"});
    // The next check counts from the time of the poll, not from the time it was due. RecordingPoll
    // reports failure, so a failed poll waits the full 1800 seconds too.
    EXPECT_EQ(userAccts[0]->nextCheckTime.load(), 1000001u + 1800u);
    EXPECT_TRUE(PassAt(1000005).empty());
    EXPECT_EQ(PassAt(1000006), std::vector<std::string>{"b@x"});
    EXPECT_EQ(userAccts[1]->nextCheckTime.load(), 1000006u + 1800u);
    ASSERT_EQ(gPolls.size(), 1u);
    EXPECT_EQ(gPolls[0].uid, "8");
    EXPECT_EQ(gPolls[0].password, "pb");
}

// An immediate check does two things: it makes every account due and shortens the sleep of busy
// slots to at most 2 seconds. Sleeps of 2 or less and slots with status 0 stay as they are.
TEST_F(MainLoopTest, ImmediateCheckPollsEveryAccountAndCutsLongWaits) {
    struct SlotCase {
        int status;
        uint32_t sleep;
        uint32_t after;
    };
    // The last entry guards the unsigned comparison: read as a signed number, 0xFFFFFFFF would be
    // -1 and would not be cut.
    const SlotCase slots[] = {{40, 61, 2}, {40, 2, 2}, {40, 1, 1}, {0, 61, 61}, {40, 0xFFFFFFFFu, 2}};
    for (int i = 0; i < 5; ++i) {
        userAccts[0]->jobs[i]->status = slots[i].status;
        userAccts[0]->jobs[i]->sleepTime = slots[i].sleep;
    }
    userAccts[0]->nextCheckTime = 2000000;
    userAccts[1]->nextCheckTime = 2000000;
    gFakeNow = 1000000;
    ClientGuiCheckAccountMails();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(userAccts[0]->jobs[i]->sleepTime.load(), slots[i].after) << i;
    // These slots were marked busy by hand and have no worker behind them, so they are freed
    // before a pass runs.
    for (int i = 0; i < 5; ++i) userAccts[0]->jobs[i]->status = 0;

    // Nobody is polled one second after the request, both accounts are after two. That fits a
    // check time of 1000001, since a time equal to now is not yet due.
    EXPECT_TRUE(PassAt(1000001).empty());
    EXPECT_EQ(PassAt(1000002), (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(userAccts[0]->nextCheckTime.load(), 1000002u + 1800u);
    EXPECT_EQ(userAccts[1]->nextCheckTime.load(), 1000002u + 1800u);
}

// An account that joins the running engine (its password entered after a start that left it out) gets
// the repair a start gives every account, before anything of it is scanned: a received message whose
// filing was cut off gets its letter and package back, and one cut off while it was unpacked is
// unpacked whole.
TEST_F(MainLoopTest, AnAccountThatJoinsLaterIsRepairedAsAtAStart) {
    const std::string acct = root + "/c@x";
    for (const char* d : {"", "/Inbox", "/Incoming", "/Outgoing", "/Sent"}) ASSERT_EQ(mkdir((acct + d).c_str(), 0700), 0);
    const std::string letter = root + "/letter", src = root + "/src.txt", package = root + "/package";
    WriteFileText(letter, "Subject: hi\n\nbody\n");
    WriteFileText(src, "attached");
    const char* paths[] = {letter.c_str(), src.c_str()};
    uint32_t sizes[] = {18, 8};
    ASSERT_GT(PackFiles(package.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0) << GetPackageErrorText();
    const std::string bytes = ReadFileText(package);
    struct Case {
        const char* what;
        const char* id;
        bool cutFiling;   // else cut while unpacking
    } cases[] = {{"filing cut off", "3001", true}, {"unpacking cut off", "3002", false}};
    for (const Case& c : cases) {
        const std::string filed = acct + "/Inbox/" + c.id, left = acct + "/Incoming/" + c.id;
        ASSERT_EQ(mkdir(filed.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", c.id);
        snprintf(job->senderAcct, kJobTextSize, "d@x/PC");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "c@x/PC");
        job->uIndex = 1;
        job->status = JOB_STATUS_REPORTED;
        job->fileSize = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(SaveJobInfoFile(job, (filed + "/info").c_str()), 0);
        DeleteJobStru(&job);
        const std::string rest = c.cutFiling ? left : filed;
        if (c.cutFiling) {
            ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
        }
        WriteFileText(rest + "/letter", "Subject: hi\n\nbody\n");
        WriteFileText(rest + "/data", bytes);
        if (!c.cutFiling) {
            ASSERT_EQ(mkdir((filed + "/files").c_str(), 0755), 0);
        }
    }
    ASSERT_EQ(0, ClientAddUserAccount("c@x", "c@x/PC", "pc", "9"));
    PassAt(1000001);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string filed = acct + "/Inbox/" + c.id;
        EXPECT_EQ(ReadFileText(filed + "/letter"), "Subject: hi\n\nbody\n");
        EXPECT_EQ(ReadFileText(filed + "/files/src.txt"), "attached");
        struct stat st;
        EXPECT_NE(0, lstat((filed + "/data").c_str(), &st));
        EXPECT_NE(0, lstat((acct + "/Incoming/" + c.id).c_str(), &st));
    }
    // Repaired once: a later pass finds nothing more to do and leaves the files as they are.
    WriteFileText(acct + "/Inbox/3001/files/mine.txt", "mine");
    PassAt(1000200);
    EXPECT_EQ(ReadFileText(acct + "/Inbox/3001/files/mine.txt"), "mine");
}

// Both a poll and a scan are overdue here, so a pass that looked at the flag too late would leave
// a trace in gPolls or gLastScanDiskTime.
TEST_F(MainLoopTest, ShutdownFlagStopsThePassBeforeAnyWork) {
    userAccts[0]->nextCheckTime = 1;
    gShutdown = 1;
    gFakeNow = 1000000;
    EXPECT_EQ(EngineMainLoopPass(0), 1);
    EXPECT_TRUE(gPolls.empty());
    EXPECT_EQ(gLastScanDiskTime.load(), 0u);
    gShutdown = 0;
    EXPECT_EQ(ClientNotifyShutdown(), 0);
    EXPECT_EQ(gShutdown.load(), 1);
    // The flag is process-wide; left at 1 it would stop the passes of whatever runs next.
    gShutdown = 0;
}

TEST_F(MainLoopTest, QuotaText) {
    char text[kQuotaTextSize];
    ClientSetUserAccountEntries(nullptr, 0);
    EXPECT_EQ(UserCheckQuota(text, sizeof text), 0);
    EXPECT_STREQ(text, "");

    ClientAccountEntry e[] = {{"a@x", "a@x/PC", "pa", "7"}, {"b@x", "b@x/PC", "pb", "8"}};
    ClientSetUserAccountEntries(e, 2);
    // Quotas are kept in KB and shown in GB: 1048576 / 1048576 gives 1.000 and 524288 / 1048576
    // gives 0.500.
    userAccts[0]->quota = 1048576;
    userAccts[1]->quota = 524288;
    EXPECT_EQ(UserCheckQuota(text, sizeof text), 0);
    EXPECT_STREQ(text, "a@x: 1.000 GB\nb@x: 0.500 GB\n");

    // A quota that is not known yet replaces every line with the notice.
    userAccts[1]->quota = -1;
    EXPECT_EQ(UserCheckQuota(text, sizeof text), -350);
    EXPECT_STREQ(text, "Quota info will be retrieved next time your client talks to server\n");

    // A short buffer keeps whole lines only.
    userAccts[1]->quota = 0;
    // The first line takes 14 characters plus the ending zero and fits in 20 bytes. The second
    // would bring the text to 28, so it is left out whole.
    char small[20];
    EXPECT_EQ(UserCheckQuota(small, sizeof small), 0);
    EXPECT_STREQ(small, "a@x: 1.000 GB\n");
}

TEST_F(MainLoopTest, AddedAccountGetsFoldersAndIsPolledHalfAnHourLater) {
    gFakeNow = 1000000;
    EXPECT_EQ(ClientAddUserAccount("c@x", "c@x/PC", "pc", "9"), 0);
    ASSERT_EQ(totalUserAccts.load(), 3);
    for (const char* f : {"Inbox", "Sent", "Incoming", "Outgoing"}) EXPECT_TRUE(IsDir(root + "/c@x/" + f)) << f;
    // A new account is not polled at once; its first check lies a full interval ahead.
    EXPECT_EQ(userAccts[2]->nextCheckTime.load(), 1000000u + 1800u);
    // -1 means not known yet, the value for which UserCheckQuota gives its notice.
    EXPECT_EQ(userAccts[2]->quota.load(), -1);
    EXPECT_EQ(userAccts[2]->start.load(), 1);

    // Texts longer than their fields are refused, and the table never grows past ten.
    std::string longEmail(300, 'e');
    EXPECT_EQ(ClientAddUserAccount(longEmail.c_str(), "l/PC", "p", "1"), -1);
    // The email becomes a directory name under the root, so one that would lead out of it is
    // refused, and so is an empty one.
    EXPECT_EQ(ClientAddUserAccount("../x", "../x/PC", "p", "1"), -1);
    EXPECT_EQ(ClientAddUserAccount("", "/PC", "p", "1"), -1);
    std::string longPassword(300, 'p');
    EXPECT_EQ(ClientAddUserAccount("d@x", "d@x/PC", longPassword.c_str(), "1"), -1);
    EXPECT_EQ(totalUserAccts.load(), 3);
    // Seven more accounts bring the table from 3 to its limit of 10; the next one must be refused
    // and leave the count alone.
    for (int i = 3; i < 10; ++i) {
        std::string email = "u" + std::to_string(i) + "@x";
        EXPECT_EQ(ClientAddUserAccount(email.c_str(), (email + "/PC").c_str(), "p", "1"), 0);
    }
    EXPECT_EQ(ClientAddUserAccount("full@x", "full@x/PC", "p", "1"), -1);
    EXPECT_EQ(totalUserAccts.load(), 10);
}

// An account is served by one record however it comes to the engine again: registered again after its
// removal in the same run (a removal reaches the engine only at the next start), registered twice in the
// run, or listed twice at start. The record holds the user id and password the account came with last
// (the first listing at start), and a scan starts one worker for each of its messages.
TEST_F(MainLoopTest, AnAccountIsServedByOneRecord) {
    EngineSetWorkerFunction(IdleWorker);
    struct Case {
        const char* what;
        const char* email;
        bool listedTwice;    // at start; else handed to ClientAddUserAccount once more
        bool removedFirst;   // its folder removed before, as the Accounts window's removal does
        const char* uid;     // what its record holds afterwards
        const char* password;
        int records;
    } cases[] = {
        {"registered again after its removal in this run", "a@x", false, true, "70", "new-pw", 2},
        {"joined in this run and registered again", "c@x", false, false, "70", "new-pw", 3},
        {"listed twice at start", "a@x", true, false, "7", "pa", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string email = c.email, account = email + "/PC";
        if (c.listedTwice) {
            ClientAccountEntry e[] = {{"a@x", "a@x/PC", "pa", "7"}, {"b@x", "b@x/PC", "pb", "8"},
                                      {"a@x", "a@x/PC", "new-pw", "70"}};
            ClientSetUserAccountEntries(e, 3);
            for (int i = 0; i < totalUserAccts.load(); ++i) CheckKXDirectories(userAccts[i]);
        } else {
            ClientAccountEntry e[] = {{"a@x", "a@x/PC", "pa", "7"}, {"b@x", "b@x/PC", "pb", "8"}};
            ClientSetUserAccountEntries(e, 2);
            if (email == "c@x") {
                ASSERT_EQ(0, ClientAddUserAccount("c@x", "c@x/PC", "pc", "9"));
            }
            if (c.removedFirst) {
                ASSERT_EQ(0, RemoveAccountDirectory(root.c_str(), c.email));
            }
            EXPECT_EQ(0, ClientAddUserAccount(c.email, account.c_str(), "new-pw", "70"));
        }
        EXPECT_EQ(c.records, totalUserAccts.load());
        char uid[256] = "", pw[256] = "";
        EXPECT_EQ(1, GetUserIdPasswdByAcct(account.c_str(), uid, pw));
        EXPECT_STREQ(c.uid, uid);
        EXPECT_STREQ(c.password, pw);
        for (const char* f : {"Inbox", "Sent", "Incoming", "Outgoing"}) EXPECT_TRUE(IsDir(root + "/" + email + "/" + f)) << f;

        MakeIncoming(root + "/" + email + "/Incoming", "5001", account);
        gLastScanDiskTime = 0;
        PassAt(gFakeNow + 1);
        EXPECT_EQ(1, RunningWorkersOf("5001"));
        RemoveTestTree(root + "/" + email);
    }
    EngineSetWorkerFunction(nullptr);
}

// An account that joins the running engine is first polled one poll interval after it joined, the
// interval every other poll follows: one registered in this run, and one the start left out for want of
// its password that Change Password brings in.
TEST_F(MainLoopTest, AJoiningAccountIsFirstPolledAfterThePollInterval) {
    struct Case {
        const char* what;
        const char* interval;   // the PollInterval setting
        uint32_t after;         // seconds from joining to the first poll's due time
        bool leftOut;
    } cases[] = {
        {"registered, half an hour", "1800", 1800, false},
        {"registered, 5 s", "5", 5, false},
        {"left out at start and brought in, 5 s", "5", 5, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSetting interval("PollInterval", c.interval);
        const std::string email = "join" + std::to_string(n++) + "-" + std::to_string(getpid()) + "@x.test";
        const std::string account = email + "/PC";
        if (c.leftOut) {
            // Its password is nowhere to be had at start: not in the list, not in the keyring.
            if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
                std::cout << "left-out case needs a session bus (dbus-run-session); not run\n";
                continue;
            }
            AccountInfo info{};
            info.email = const_cast<char*>(email.c_str());
            info.account = const_cast<char*>(account.c_str());
            info.password = const_cast<char*>("");
            info.uid = const_cast<char*>("5");
            AccountList list{};
            list.count = 1;
            list.accounts[0] = &info;
            ClientSetUserAccounts(&list);
            ASSERT_EQ(1, ClientIsAccountLeftOut(account.c_str()));
        }
        gFakeNow = 1000000;
        ASSERT_EQ(0, ClientAddUserAccount(email.c_str(), account.c_str(), "typed", "5"));
        const int at = totalUserAccts.load() - 1;
        ASSERT_STREQ(email.c_str(), userAccts[at]->email);
        EXPECT_EQ(1000000u + c.after, userAccts[at]->nextCheckTime.load());
        for (int i = 0; i < at; ++i) userAccts[i]->nextCheckTime = 2000000000u;   // only it is due
        EXPECT_TRUE(PassAt(1000000 + c.after).empty());
        EXPECT_EQ(std::vector<std::string>{email}, PassAt(1000000 + c.after + 1));
        RemoveTestTree(root + "/" + email);
    }
}

int gLinkRegisterCalls = 0;
int CountingRegister(const char*, const char*, JobStru*, int*) {
    ++gLinkRegisterCalls;
    return -1;
}

// A link standing at one of a new account's folders (or at the account's folder) does not keep the
// account out of the engine, so it is reported as taken; the link is never followed: nothing behind it
// is scanned, registered, repaired or removed.
TEST_F(MainLoopTest, AccountWithALinkAtAFolderIsTakenAndTheLinkIsNeverFollowed) {
    struct Case {
        const char* name;
        const char* linkAt;  // below the account's folder; "" for the account's folder itself
    } cases[] = {{"Outgoing", "Outgoing"}, {"Incoming", "Incoming"}, {"account folder", ""}};
    EngineSetRegisterFunction(CountingRegister);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "link" + std::to_string(n++) + "@x";
        const std::string outside = MakeTestDir("qb_linked_");
        ASSERT_FALSE(outside.empty());
        // Behind the link: what a scan would register (a queued message) and what the start-up repair
        // would delete (an entry without a readable info file).
        std::string target = outside;
        if (!*c.linkAt) {
            for (const char* f : {"Inbox", "Sent", "Incoming", "Outgoing"}) mkdir((outside + "/" + f).c_str(), 0755);
            target = outside + "/Outgoing";
        }
        ASSERT_EQ(0, mkdir((target + "/Q1").c_str(), 0755));
        JobStru* queued = NewJobStru();
        snprintf(queued->jobId, kJobIdSize, "Q1");
        snprintf(queued->senderAcct, kJobTextSize, "%s/PC", email.c_str());
        queued->nReceivers = 1;
        snprintf(queued->receiverAcct[0], kJobTextSize, "b@x/PC");
        ASSERT_EQ(0, SaveJobInfoFile(queued, (target + "/Q1/info").c_str()));
        DeleteJobStru(&queued);
        ASSERT_EQ(0, mkdir((target + "/junk").c_str(), 0755));
        if (*c.linkAt) {
            ASSERT_EQ(0, mkdir((root + "/" + email).c_str(), 0755));
            ASSERT_EQ(0, symlink(outside.c_str(), (root + "/" + email + "/" + c.linkAt).c_str()));
        } else {
            ASSERT_EQ(0, symlink(outside.c_str(), (root + "/" + email).c_str()));
        }
        const int before = totalUserAccts.load();
        gLinkRegisterCalls = 0;
        EXPECT_EQ(0, ClientAddUserAccount(email.c_str(), (email + "/PC").c_str(), "pw", "77"));
        EXPECT_EQ(before + 1, totalUserAccts.load());
        char uid[256] = "", pw[256] = "";
        EXPECT_EQ(1, GetUserIdPasswdByAcct((email + "/PC").c_str(), uid, pw));

        USER_ACCT_INFO* added = userAccts[before];
        for (const char* folder : {"Outgoing", "Incoming"}) FsckUserJobs(added, folder);
        SyncDiskJobsWithMem(totalUserAccts.load());
        EXPECT_EQ(0, gLinkRegisterCalls);
        EXPECT_TRUE(IsDir(target + "/Q1"));
        EXPECT_TRUE(IsDir(target + "/junk"));
        RemoveTestTree(outside);
    }
    EngineSetRegisterFunction(nullptr);
}

// An account whose folders cannot be made at all (here: a client folder on a read-only file system, which
// stops even root) has nowhere to keep its mail: it is not taken, and its record stays free.
TEST_F(MainLoopTest, AccountWhoseFoldersCannotBeMadeIsNotTaken) {
    const std::string mnt = MakeTestDir("qb_rofs_");
    ASSERT_FALSE(mnt.empty());
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
        RemoveTestTree(mnt);
        GTEST_SKIP() << "cannot mount a read-only file system here: " << strerror(errno);
    }
    ASSERT_EQ(ClientSetKXRootDir(mnt.c_str()), 0);
    const int before = totalUserAccts.load();
    EXPECT_EQ(ClientAddUserAccount("nofolders@x", "nofolders@x/PC", "pw", "5"), -1);
    EXPECT_EQ(totalUserAccts.load(), before);
    EXPECT_EQ(ClientHasUserAccount("nofolders@x/PC"), 0);
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    umount2(mnt.c_str(), MNT_DETACH);
    RemoveTestTree(mnt);
}

// A delete cut short in Sent or Drafts is finished at start like one in the other folders: its marked tree
// goes, one another removal still holds stays, a message beside it stays, and a link at the folder is never
// entered.
TEST_F(MainLoopTest, StartFinishesDeletesCutShortInSentAndDrafts) {
    const std::string sent = root + "/a@x/Sent", drafts = root + "/Drafts";
    ASSERT_EQ(mkdir(drafts.c_str(), 0700), 0);
    std::vector<int> held;
    for (const std::string& folder : {sent, drafts}) {
        SCOPED_TRACE(folder);
        const std::string dead = folder + "/" + KX_REMOVAL_PREFIX + "Dead0001";
        const std::string busy = folder + "/" + KX_REMOVAL_PREFIX + "Held0001";
        for (const std::string& d : {dead, busy, folder + "/1234"}) {
            ASSERT_EQ(KXMkDirParents((d + "/files").c_str(), 0755), 0);
            WriteFileText(d + "/info", "x");
        }
        const int fd = open(busy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        held.push_back(fd);
    }
    RepairAccountFolders(userAccts[0]);
    EXPECT_EQ(FinishCutRemovalsIn(drafts), 1);
    for (const std::string& folder : {sent, drafts}) {
        SCOPED_TRACE(folder);
        EXPECT_FALSE(IsDir(folder + "/" + KX_REMOVAL_PREFIX + "Dead0001"));
        EXPECT_TRUE(IsDir(folder + "/" + KX_REMOVAL_PREFIX + "Held0001"));
        EXPECT_TRUE(IsDir(folder + "/1234"));
    }
    for (int fd : held) close(fd);

    // A link standing at Sent leads elsewhere: nothing there is touched.
    const std::string elsewhere = MakeTestDir("qb_sent_elsewhere_");
    ASSERT_FALSE(elsewhere.empty());
    const std::string planted = elsewhere + "/" + KX_REMOVAL_PREFIX + "Dead0002";
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    RemoveTestTree(root + "/b@x/Sent");
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/b@x/Sent").c_str()), 0);
    EXPECT_EQ(FinishCutRemovalsIn(root + "/b@x/Sent"), 0);
    EXPECT_TRUE(IsDir(planted));
    RemoveTestTree(elsewhere);
}

TEST_F(MainLoopTest, UserIdAndPasswordLookup) {
    char uid[256] = "untouched", pw[256] = "untouched";
    EXPECT_EQ(GetUserIdPasswdByAcct("b@x/PC", uid, pw), 1);
    EXPECT_STREQ(uid, "8");
    EXPECT_STREQ(pw, "pb");
    strcpy(uid, "untouched");
    strcpy(pw, "untouched");
    // The lookup wants the full account name in its exact case: "b@x" lacks "/PC" and "B@x/PC"
    // differs in one letter. On a miss the caller's buffers keep their content, so the return
    // value has to be checked.
    for (const char* miss : {"B@x/PC", "b@x", "", "c@x/PC"}) {
        EXPECT_EQ(GetUserIdPasswdByAcct(miss, uid, pw), 0) << miss;
        EXPECT_STREQ(uid, "untouched");
        EXPECT_STREQ(pw, "untouched");
    }
}

// Texts that are too long are handled in two ways: the root directory is refused and the old one
// kept, while the machine id is cut to fit its field.
TEST_F(MainLoopTest, ConfigurationTextsNeverOverflow) {
    std::string longRoot = "/" + std::string(2100, 'r');
    EXPECT_EQ(ClientSetKXRootDir(longRoot.c_str()), -1);
    EXPECT_EQ(std::string(KXRootDir), root);
    std::string longId(400, 'm');
    ClientSetMachineId(longId.c_str());
    EXPECT_EQ(strlen(gMachineID), sizeof gMachineID - 1);
    EXPECT_EQ(TestingSuite(0, nullptr), 0);
    EXPECT_EQ(totalUserAccts.load(), 2);

    // An account list whose second account does not fit the engine's fields leaves that one out.
    std::string longEmail(300, 'e');
    AccountInfo ok{}, bad{};
    ok.email = const_cast<char*>("ok@x");
    ok.account = const_cast<char*>("ok@x/PC");
    ok.password = const_cast<char*>("p");
    ok.uid = const_cast<char*>("3");
    // Copies the pointers and not the texts, so both entries share everything except the email set
    // next. longEmail must live until the list has been used.
    bad = ok;
    bad.email = longEmail.data();
    AccountList list{};
    list.count = 2;
    list.accounts[0] = &ok;
    list.accounts[1] = &bad;
    ClientSetUserAccounts(&list);
    ASSERT_EQ(totalUserAccts.load(), 1);
    EXPECT_STREQ(userAccts[0]->email, "ok@x");
    // A null list empties the table instead of leaving the old accounts in place.
    ClientSetUserAccounts(nullptr);
    EXPECT_EQ(totalUserAccts.load(), 0);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. After the
// handler setup, write must return -1 with EPIPE, so a lost peer becomes an ordinary error.
TEST(EngineSignals, WriteToClosedPipeFailsInsteadOfEndingTheProcess) {
    MCSignalHandlerSetup();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closing the read end first is what makes the write below fail.
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
