// Folder scan, outgoing registration and start-up repair, driven in-process with a fake registration
// request and a worker that only records what it was given.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_fixture.h"
#include "jobfiles.h"
#include "keepalive.h"
#include "jobstru.h"
#include "kxos.h"
#include "test_util.h"
#include "worker.h"

namespace {

// Shared by the whole fixture: SetUp hands it to the engine and empties it, TearDown detaches it.
// A test that counts alerts more than once has to clear it in between.
RecordingAlertSink gSink;

using enginetest::gOpenedUrls;
using enginetest::RecordOpenedUrl;

// 1000 is the one value on which FakeRegister fills in the job. With other values it returns the
// code and leaves the job as it was, which is how the tests stage a refusal.
int gRegisterResult = 1000;
int gRegisterCalls = 0;
std::string gServerJobId = "1001";
// Stands in for the registration request. The password check ties each call to the first account:
// a@x has "pw" and b@x has "pw2", so a scan that took the wrong account's password fails here.
int FakeRegister(const char*, const char* password, JobStru* job, int*) {
    ++gRegisterCalls;
    EXPECT_STREQ(password, "pw");
    if (gRegisterResult == 1000) {
        // The id is copied as the test set it, without a check, so that ids such as "12/x" reach
        // the engine and its own check decides.
        snprintf(job->jobId, kJobIdSize, "%s", gServerJobId.c_str());
        snprintf(job->dataRouterIp, kJobTextSize, "127.0.0.1");
        job->dataRouterPort = 4321;
        snprintf(job->expireTime, kJobTextSize, "01-01-2099 00:00:00");
        job->encryptalg = ENCALG_AES;
        snprintf(job->encryptkey, kJobKeySize, "a2V5a2V5a2V5a2V5a2V5aw==");
    }
    return gRegisterResult;
}

// Returns at once and leaves the job alone, so the tests can read the status, uIndex and workDir
// that the scan put in the slot. They count on the slot staying busy after this returns.
void IdleWorker(JobStru*) {}

class FolderScanTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        root = MakeTestDir("qb_scan_");
        ASSERT_FALSE(root.empty());
        setenv("QUARRYBOX_WebHost", "web.example", 1);
        ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
        ClientAccountEntry e[] = {{"a@x", "a@x/PC", "pw", "7"}, {"b@x", "b@x/PC", "pw2", "8"}};
        ClientSetUserAccountEntries(e, 2);
        for (int i = 0; i < 2; ++i) CheckKXDirectories(userAccts[i]);
        EngineSetWorkerFunction(IdleWorker);
        EngineSetRegisterFunction(FakeRegister);
        SetAlertSink(&gSink);
        KXSetURLOpener(RecordOpenedUrl);
        gShowedQuotaPage = 0;
        gToldQuotaPageNotOpened = 0;
        gRegisterResult = 1000;
        gRegisterCalls = 0;
        gServerJobId = "1001";
        gOpenedUrls.clear();
        gSink.alerts.clear();
        ClientRemoveDiskScanReminder();
    }
    void TearDown() override {
        SetAlertSink(nullptr);
        RemoveTestTree(root);
    }

    std::string Folder(const char* email, const char* folder) { return root + "/" + email + "/" + folder; }

    // A job directory with an info file (and a package of dataBytes bytes when dataBytes >= 0).
    std::string MakeJob(const std::string& folder, const std::string& dirName, const char* jobId,
                        const char* sender, std::vector<const char*> receivers, int status = 0,
                        uint32_t fileSize = 0, long dataBytes = -1) {
        // The directory name and the id inside info are separate arguments, so a test can make
        // them disagree, as with directory 107 whose info says 999.
        std::string dir = folder + "/" + dirName;
        mkdir(dir.c_str(), 0755);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", jobId);
        snprintf(job->senderAcct, kJobTextSize, "%s", sender);
        job->nReceivers = static_cast<int>(receivers.size());
        for (size_t i = 0; i < receivers.size(); ++i) snprintf(job->receiverAcct[i], kJobTextSize, "%s", receivers[i]);
        job->status = status;
        job->fileSize = fileSize;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a string.
        EXPECT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
        // A size of 0 still writes an empty data file; only a negative size leaves the file out.
        if (dataBytes >= 0) WriteFileText(dir + "/data", std::string(static_cast<size_t>(dataBytes), 'd'));
        return dir;
    }

    std::string InfoJobId(const std::string& dir) {
        JobStru* job = NewJobStru();
        // The id is copied into a std::string before the job is released. The marker for a failed
        // read equals no id used here, so a damaged info shows up as a plain mismatch.
        std::string id = GetJobInfoFromFile((dir + "/info").c_str(), job) == 0 ? job->jobId : "<unreadable>";
        DeleteJobStru(&job);
        return id;
    }

    // Counts the slots whose status is not 0. Negative codes count as busy too, because only 0
    // means free.
    int BusySlots(int acct) {
        int n = 0;
        for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) n += userAccts[acct]->jobs[i]->status != 0;
        return n;
    }
    // Looks a job up by the account's email, not by its full name with "/PC". Null means that no
    // slot of that account holds the id.
    JobStru* Slot(int acct, const char* jobId) { return FindMemoryJobById(userAccts[acct]->email, jobId); }
};

TEST_F(FolderScanTest, EachRefusalAlertsAndKeepsTheQueuedName) {
    struct Case {
        int code;
        const char* header;
        const char* text;
    };
    const char* net =
        "Sorry, Quarrybox has encounted a network error. I will retry later, and you don't need to do anything.";
    const char* restart = "Sorry, Quarrybox is having a problem. Please exit and restart";
    const char* sending =
        "Sorry, Quarrybox is having a problem sending or receiving data. I will retry later, and you don't need "
        "to do anything.";
    const Case cases[] = {
        {-1030, "Server Message", "a@x account not activated or password error\n"},
        {-1050, "Server Message",
         "The account a@x is being used on another machine. You can continue to use Quarrybox on this machine "
         "only when there's no Quarrybox activities on the other machine.\n"},
        {-1, "Error Message", net},
        {-530, "Error Message", net},
        {-580, "Error Message", restart},
        {-10, "Error Message", restart},
        {-150, "Error Message", sending},
        {-160, "Error Message", sending},
        {-1080, "Error Message", "Sorry, you're over your limit. Please refer to FAQs for remedies"},
        {-1090, "Error Message", "Limit exceeded, you can't Quarrybox others anymore though you can still receive."},
        {-1020, "Server Message",
         "Sorry, Quarrybox has encountered a network error. I will retry later, and you don't need to do anything."},
        {-1040, "Message",
         "Sorry, there is a problem with your current version of Quarrybox. Please visit web.example and reinstall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string name = "Q" + std::to_string(-c.code);
        std::string q = MakeJob(Folder("a@x", "Outgoing"), name, name.c_str(), "a@x/PC", {"b@x/PC"});
        gSink.alerts.clear();
        gRegisterResult = c.code;
        CheckFolderForNewJobs(userAccts[0], "Outgoing");
        ASSERT_EQ(gSink.alerts.size(), 1u);
        EXPECT_EQ(gSink.alerts[0].header, c.header);
        EXPECT_EQ(gSink.alerts[0].message, c.text);
        EXPECT_TRUE(PathExists(q));
        EXPECT_EQ(InfoJobId(q), name);
        RemoveTestTree(q);
    }
    EXPECT_EQ(gRegisterCalls, static_cast<int>(std::size(cases)));
    EXPECT_TRUE(gOpenedUrls.empty());
}

// A refusal is told once per message in a run: one the network causes is tried again at every scan
// without a new alert, one that every try would meet again is not tried again; a new refusal is told.
TEST_F(FolderScanTest, RepeatedRefusalsAlertOnceAndFinalOnesStopTheRetries) {
    struct Case {
        int code;
        int expectRegistrations;  // over three scans
        const char* textHolds;
    } cases[] = {
        {-530, 3, "network error"},
        {-1050, 3, "another machine"},
        {-1080, 1, "over your limit"},
        {-580, 1, "exit and restart"},
        {-170, 1, "cannot be sent"},
        {-320, 1, "cannot be sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string name = "Q9" + std::to_string(-c.code);
        std::string q = MakeJob(Folder("a@x", "Outgoing"), name, name.c_str(), "a@x/PC", {"b@x/PC"});
        gSink.alerts.clear();
        gRegisterCalls = 0;
        gRegisterResult = c.code;
        for (int scan = 0; scan < 3; ++scan) CheckFolderForNewJobs(userAccts[0], "Outgoing");
        EXPECT_EQ(gRegisterCalls, c.expectRegistrations);
        ASSERT_EQ(gSink.alerts.size(), 1u);
        EXPECT_NE(gSink.alerts[0].message.find(c.textHolds), std::string::npos) << gSink.alerts[0].message;
        EXPECT_TRUE(PathExists(q));
        EXPECT_EQ(InfoJobId(q), name);
        if (c.expectRegistrations > 1) {
            // Another refusal of the same message is news.
            gRegisterResult = -160;
            CheckFolderForNewJobs(userAccts[0], "Outgoing");
            EXPECT_EQ(gSink.alerts.size(), 2u);
        }
        RemoveTestTree(q);
    }
}

// A queued message whose sender is no account the engine serves is never registered; the user hears once
// which message waits and why, however many scans pass.
TEST_F(FolderScanTest, QueuedMessageOfAnUnservedSenderIsToldOnce) {
    std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q77", "Q77", "gone@x/PC", {"b@x/PC"});
    for (int scan = 0; scan < 3; ++scan) CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gRegisterCalls, 0);
    ASSERT_EQ(gSink.alerts.size(), 1u);
    EXPECT_NE(gSink.alerts[0].message.find("Q77"), std::string::npos) << gSink.alerts[0].message;
    EXPECT_NE(gSink.alerts[0].message.find("gone@x/PC"), std::string::npos) << gSink.alerts[0].message;
    EXPECT_TRUE(PathExists(q));
}

TEST_F(FolderScanTest, OutOfQuotaOpensThePageOnceAndShowsNoAlert) {
    std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q1", "Q1", "a@x/PC", {"b@x/PC"});
    gRegisterResult = -1070;
    for (int i = 0; i < 3; ++i) CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gRegisterCalls, 3);
    ASSERT_EQ(gOpenedUrls.size(), 1u);
    EXPECT_EQ(gOpenedUrls[0], "http://web.example/out-of-quota.htm?account=a%40x");
    EXPECT_TRUE(gSink.alerts.empty());
    EXPECT_TRUE(PathExists(q));
}

int gFailedOpens = 0;
int FailingOpener(const char* url) {
    gOpenedUrls.push_back(url);
    ++gFailedOpens;
    return -1;
}

// A page the opener could not open (no browser) was not shown: the user is told once where it is, and
// the next refusal tries the page again until it opens, after which it is left alone.
TEST_F(FolderScanTest, OutOfQuotaPageThatCannotOpenIsToldOnceAndTriedAgain) {
    std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q1", "Q1", "a@x/PC", {"b@x/PC"});
    const std::string page = "http://web.example/out-of-quota.htm?account=a%40x";
    gRegisterResult = -1070;
    KXSetURLOpener(FailingOpener);
    gFailedOpens = 0;
    for (int i = 0; i < 3; ++i) CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gFailedOpens, 3);
    EXPECT_EQ(gShowedQuotaPage.load(), 0);
    ASSERT_EQ(gSink.alerts.size(), 1u);
    EXPECT_NE(gSink.alerts[0].message.find("a@x"), std::string::npos) << gSink.alerts[0].message;
    EXPECT_NE(gSink.alerts[0].message.find(page), std::string::npos) << gSink.alerts[0].message;

    KXSetURLOpener(RecordOpenedUrl);
    gOpenedUrls.clear();
    for (int i = 0; i < 2; ++i) CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gOpenedUrls, std::vector<std::string>{page});
    EXPECT_EQ(gShowedQuotaPage.load(), 1);
    EXPECT_EQ(gSink.alerts.size(), 1u);
    EXPECT_TRUE(PathExists(q));
}

// Being over the quota is told once while it lasts: once a message of the account is registered again,
// the account is no longer over it, and the next time it is, the user hears so again.
TEST_F(FolderScanTest, OutOfQuotaToldAgainAfterARegistrationWentThrough) {
    KXSetURLOpener(FailingOpener);
    struct Step {
        const char* queued;   // a message queued before this scan, or none
        int result;           // the server's answer to each registration of the scan
        size_t told;          // alerts so far
    } steps[] = {
        {"Q1", -1070, 1}, {nullptr, -1070, 1}, {nullptr, 1000, 1}, {"Q2", -1070, 2}, {nullptr, -1070, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.queued ? st.queued : "rescan");
        if (st.queued) MakeJob(Folder("a@x", "Outgoing"), st.queued, st.queued, "a@x/PC", {"b@x/PC"});
        gRegisterResult = st.result;
        CheckFolderForNewJobs(userAccts[0], "Outgoing");
        ASSERT_EQ(gSink.alerts.size(), st.told);
        EXPECT_NE(gSink.alerts.back().message.find("over its quota"), std::string::npos) << gSink.alerts.back().message;
    }
    EXPECT_EQ(gShowedQuotaPage.load(), 0);
}

// The opener may take seconds to answer; no worker waits for it on the job lock.
int gOpensUnderTheLock = 0;
int LockCheckingOpener(const char*) {
    if (pthread_mutex_trylock(&jobsMutex) == 0) pthread_mutex_unlock(&jobsMutex);
    else ++gOpensUnderTheLock;
    return -1;
}

TEST_F(FolderScanTest, OutOfQuotaPageIsOpenedWithoutTheJobLock) {
    MakeJob(Folder("a@x", "Outgoing"), "Q1", "Q1", "a@x/PC", {"b@x/PC"});
    MakeJob(Folder("a@x", "Outgoing"), "Q2", "Q2", "a@x/PC", {"b@x/PC"});
    gRegisterResult = -1070;
    KXSetURLOpener(LockCheckingOpener);
    gOpensUnderTheLock = 0;
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gOpensUnderTheLock, 0);
    EXPECT_EQ(gSink.alerts.size(), 1u) << "two refusals in one scan ask for the page once";
    KXSetURLOpener(nullptr);
}

// What the scan tells once of a message that only waits (its sender not served, its quota page not
// opened) is up without holding the scan, and with it the job lock, until somebody dismisses it.
TEST_F(FolderScanTest, MessagesThatWaitAreToldWithoutHoldingTheScan) {
    struct Case {
        const char* what;
        const char* sender;
        int registerResult;
        const char* textHolds;
    } cases[] = {
        {"sender not served", "gone@x/PC", 1000, "gone@x/PC"},
        {"quota page not opened", "a@x/PC", -1070, "over its quota"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q5", "Q5", c.sender, {"b@x/PC"});
        gRegisterResult = c.registerResult;
        gShowedQuotaPage = 0;
        gToldQuotaPageNotOpened = 0;
        KXSetURLOpener(FailingOpener);
        HeldAlertSink held;
        SetAlertSink(&held);
        EXPECT_TRUE(held.endsWhileHeld([] { CheckFolderForNewJobs(userAccts[0], "Outgoing"); }));
        SetAlertSink(&gSink);
        KXSetURLOpener(RecordOpenedUrl);
        EXPECT_EQ(held.waiting(), 0);
        ASSERT_EQ(held.told().size(), 1u);
        EXPECT_NE(held.told()[0].message.find(c.textHolds), std::string::npos) << held.told()[0].message;
        RemoveTestTree(q);
    }
}

// An account that cannot be polled is told once without holding the engine thread, whose polls of the
// other accounts go on.
TEST_F(FolderScanTest, AnAccountThatCannotBePolledIsToldWithoutHoldingTheEngine) {
    HeldAlertSink held;
    SetAlertSink(&held);
    EXPECT_TRUE(held.endsWhileHeld([] { KeepAlive(userAccts[1], "8", ""); }));
    SetAlertSink(&gSink);
    EXPECT_EQ(held.waiting(), 0);
    ASSERT_EQ(held.told().size(), 1u);
    EXPECT_NE(held.told()[0].message.find("b@x has no password here"), std::string::npos) << held.told()[0].message;
}

TEST_F(FolderScanTest, RegistrationRenamesToServerIdAndNextScanStartsTheUpload) {
    std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q77", "Q77", "a@x/PC", {"b@x/PC"});
    int changed = gMsgNumChanged.load();
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    std::string registered = Folder("a@x", "Outgoing") + "/1001";
    EXPECT_FALSE(PathExists(q));
    ASSERT_TRUE(PathExists(registered));
    EXPECT_EQ(InfoJobId(registered), "1001");
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    EXPECT_EQ(gMsgNumChanged.load(), changed + 1);
    EXPECT_TRUE(gSink.alerts.empty());

    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    JobStru* job = Slot(0, "1001");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->uIndex, -1);
    EXPECT_EQ(job->status, 40);
    EXPECT_EQ(std::string(job->workDir), registered);
    EXPECT_EQ(job->dataRouterPort, 4321);
    EXPECT_EQ(gRegisterCalls, 1);
}

TEST_F(FolderScanTest, UnusableServerIdsAndBlockedRenamesNeverRegisterTwice) {
    // A job id that is not digits only is never saved nor used as a name.
    std::string q = MakeJob(Folder("a@x", "Outgoing"), "Q5", "Q5", "a@x/PC", {"b@x/PC"});
    for (const char* bad : {"12/x", "..", "12a", ""}) {
        gServerJobId = bad;
        CheckFolderForNewJobs(userAccts[0], "Outgoing");
        EXPECT_TRUE(PathExists(q)) << bad;
        EXPECT_EQ(InfoJobId(q), "Q5") << bad;
    }
    // The server's name is taken by another directory: the rename waits, the registration is kept.
    gServerJobId = "2002";
    std::string blocker = Folder("a@x", "Outgoing") + "/2002";
    mkdir(blocker.c_str(), 0755);
    WriteFileText(blocker + "/keep", "x");
    int calls = gRegisterCalls;
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gRegisterCalls, calls + 1);
    EXPECT_TRUE(PathExists(q));
    EXPECT_EQ(InfoJobId(q), "2002");
    EXPECT_TRUE(PathExists(blocker + "/keep"));

    std::string cmd = "rm -rf '" + blocker + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_EQ(gRegisterCalls, calls + 1);   // only the rename was retried
    EXPECT_FALSE(PathExists(q));
    EXPECT_EQ(InfoJobId(blocker), "2002");
}

TEST_F(FolderScanTest, ScanTreatsEachKindOfDirectoryAsItShould) {
    std::string in = Folder("a@x", "Incoming"), out = Folder("a@x", "Outgoing");
    mkdir((in + "/100").c_str(), 0755);                                          // no info: kept
    mkdir((in + "/101").c_str(), 0755);
    WriteFileText(in + "/101/info", "not an info file");                              // unreadable: deleted
    MakeJob(in, "102", "102", "a@x/PC", {"a@x/PC"});                              // own job in Incoming
    MakeJob(out, "103", "103", "b@x/PC", {"a@x/PC"});                             // other's job in Outgoing
    MakeJob(in, "104", "104", "b@x/PC", {"c@x/PC"});                              // not for this account
    MakeJob(in, "Q105", "Q105", "b@x/PC", {"a@x/PC"});                            // queued name in Incoming
    MakeJob(out, "T106", "T106", "a@x/PC", {"b@x/PC"});                           // being packed
    MakeJob(in, "107", "999", "b@x/PC", {"a@x/PC"});                              // info names another job
    MakeJob(in, "108a", "108a", "b@x/PC", {"a@x/PC"});                            // not a job id
    MakeJob(in, "109", "109", "b@x/PC", {"z@x/PC", "a@x/PC"});                    // ready, receiver 2
    MakeJob(out, "110", "110", "a@x/PC", {"b@x/PC"}, 70);                         // reported: keeps 70
    MakeJob(out, "111", "111", "a@x/PC", {"b@x/PC"}, -530);                       // failed step: 40 again
    std::string d112 = MakeJob(in, "112", "112", "b@x/PC", {"a@x/PC"});           // save cut short
    ASSERT_EQ(rename((d112 + "/info").c_str(), (d112 + "/info.bak").c_str()), 0);
    WriteFileText(d112 + "/info", "half written");

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        SyncDiskJobsWithMem(totalUserAccts.load());
        EXPECT_TRUE(PathExists(in + "/100"));
        EXPECT_FALSE(PathExists(in + "/101"));
        EXPECT_FALSE(PathExists(in + "/102"));
        EXPECT_FALSE(PathExists(out + "/103"));
        EXPECT_TRUE(PathExists(in + "/104"));
        EXPECT_TRUE(PathExists(in + "/Q105"));
        EXPECT_TRUE(PathExists(out + "/T106"));
        EXPECT_TRUE(PathExists(in + "/107"));
        EXPECT_TRUE(PathExists(in + "/108a"));
        EXPECT_EQ(BusySlots(0), 4);   // a running job is never loaded a second time
    }
    ASSERT_NE(Slot(0, "109"), nullptr);
    EXPECT_EQ(Slot(0, "109")->uIndex, 2);
    EXPECT_EQ(Slot(0, "109")->status, 40);
    EXPECT_EQ(std::string(Slot(0, "109")->workDir), in + "/109");
    ASSERT_NE(Slot(0, "110"), nullptr);
    EXPECT_EQ(Slot(0, "110")->status, 70);
    ASSERT_NE(Slot(0, "111"), nullptr);
    EXPECT_EQ(Slot(0, "111")->status, 40);
    ASSERT_NE(Slot(0, "112"), nullptr);
    EXPECT_EQ(InfoJobId(d112), "112");
    EXPECT_EQ(Slot(0, "999"), nullptr);
    EXPECT_EQ(Slot(0, "104"), nullptr);
    EXPECT_EQ(BusySlots(1), 0);
    EXPECT_EQ(gRegisterCalls, 0);
    EXPECT_EQ(FindMemoryJobById("a@x", ""), nullptr);
    EXPECT_EQ(FindMemoryJobById("nobody@x", "109"), nullptr);
}

TEST_F(FolderScanTest, AtMostFiveWorkersPerAccountAndTheSixthStartsWhenASlotFrees) {
    std::string in = Folder("a@x", "Incoming");
    for (int i = 0; i < 6; ++i) {
        std::string id = std::to_string(201 + i);
        MakeJob(in, id, id.c_str(), "b@x/PC", {"a@x/PC"});
    }
    SyncDiskJobsWithMem(2);
    EXPECT_EQ(BusySlots(0), 5);
    // Which of the ids 201 to 206 is left over depends on the order in which the directory is
    // read, so the test looks for it instead of assuming 206.
    std::string waiting;
    for (int i = 0; i < 6; ++i) {
        std::string id = std::to_string(201 + i);
        if (!Slot(0, id.c_str())) waiting = id;
    }
    ASSERT_FALSE(waiting.empty());

    // One job ends: its directory leaves Incoming and its slot is recycled, as a worker's end does.
    JobStru* done = userAccts[0]->jobs[0];
    // The directory has to go first, while workDir can still be read from the slot. If it stayed,
    // the next scan could load the same job again in place of the waiting one.
    std::string cmd = std::string("rm -rf '") + done->workDir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Slots are shared with the workers, so jobsMutex is held while one is recycled.
    pthread_mutex_lock(&jobsMutex);
    RecycleJobSlot(done);
    pthread_mutex_unlock(&jobsMutex);

    SyncDiskJobsWithMem(2);
    EXPECT_EQ(BusySlots(0), 5);
    EXPECT_NE(Slot(0, waiting.c_str()), nullptr);
}

TEST_F(FolderScanTest, StartupRepairKeepsResumableJobsAndDropsBrokenOnes) {
    std::string in = Folder("a@x", "Incoming"), out = Folder("a@x", "Outgoing");
    MakeJob(in, "300", "300", "b@x/PC", {"a@x/PC"}, 40, 100, 50);     // half a package: kept
    MakeJob(in, "301", "301", "b@x/PC", {"a@x/PC"}, 40, 100, 150);    // more than announced: deleted
    MakeJob(in, "307", "307", "b@x/PC", {"a@x/PC"}, 0, 100);          // nothing yet: kept
    // Announced without a size: however much has arrived, nothing says it is too much.
    MakeJob(in, "308", "308", "b@x/PC", {"a@x/PC"}, 40, 0, 50);       // half-way: kept
    MakeJob(in, "309", "309", "b@x/PC", {"a@x/PC"}, 50, 0, 150);      // all of it: kept
    MakeJob(out, "302", "302", "a@x/PC", {"b@x/PC"}, 40, 100, 99);    // package changed: deleted
    MakeJob(out, "303", "303", "a@x/PC", {"b@x/PC"}, 40, 100, 100);   // whole: kept
    MakeJob(out, "T306", "T306", "a@x/PC", {"b@x/PC"}, 0, 5);         // packing cut short: deleted
    MakeJob(out, "310", "310", "a@x/PC", {"b@x/PC"}, 40, 100);        // package gone: deleted
    // Interrupted save: info damaged, its backup good.
    std::string d304 = MakeJob(in, "304", "304", "b@x/PC", {"a@x/PC"}, 40, 10, 10);
    ASSERT_EQ(rename((d304 + "/info").c_str(), (d304 + "/info.bak").c_str()), 0);
    WriteFileText(d304 + "/info", "garbage");
    std::string d305 = MakeJob(in, "305", "305", "b@x/PC", {"a@x/PC"}, 40, 10, 10);
    WriteFileText(d305 + "/info", "garbage");

    FsckUserJobs(userAccts[0], "Outgoing");
    FsckUserJobs(userAccts[0], "Incoming");

    const std::pair<std::string, bool> expect[] = {
        {in + "/300", true},  {in + "/301", false}, {in + "/307", true},   {in + "/308", true},
        {in + "/309", true},  {out + "/302", false},
        {out + "/303", true}, {out + "/T306", false}, {in + "/304", true}, {in + "/305", false},
        {out + "/310", false},
    };
    for (const auto& [path, kept] : expect) EXPECT_EQ(PathExists(path), kept) << path;
    // Each queued message removed unsent is named once, with why; a download that comes again is not.
    const std::pair<const char*, const char*> told[] = {
        {"302", "not the one it was queued with"}, {"T306", "packing was cut short"}, {"310", "package is missing"}};
    ASSERT_EQ(gSink.alerts.size(), std::size(told));
    for (const auto& [id, why] : told) {
        int n = 0;
        for (const auto& a : gSink.alerts)
            if (a.message.find(std::string("message ") + id + " of a@x") != std::string::npos) {
                ++n;
                EXPECT_NE(a.message.find(why), std::string::npos) << a.message;
            }
        EXPECT_EQ(n, 1) << id;
    }
    EXPECT_EQ(InfoJobId(d304), "304");
    // Nothing is left behind under a temporary name.
    EXPECT_FALSE(PathExists(in + "/301.rm"));
}

// A delete cut short early leaves the job's info and package whole under the removal mark; the start-up
// repair finishes such a tree instead of keeping it for good, and leaves one another removal holds.
TEST_F(FolderScanTest, StartupRepairFinishesDeletesCutShortAndLeavesHeldOnes) {
    struct Case {
        const char* folder;
        const char* tag;
        bool held;
    };
    const Case cases[] = {{"Incoming", "Cut0In01", false}, {"Outgoing", "Cut0Out1", false},
                          {"Incoming", "Held0In1", true},  {"Outgoing", "Held0Ou1", true}};
    std::vector<int> locks;
    for (const Case& c : cases) {
        const std::string name = std::string(KX_REMOVAL_PREFIX) + c.tag;
        MakeJob(Folder("a@x", c.folder), name, "400", "a@x/PC", {"b@x/PC"}, 40, 100, 100);
        if (c.held) {
            const int fd = open((Folder("a@x", c.folder) + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            locks.push_back(fd);
        }
    }
    MakeJob(Folder("a@x", "Outgoing"), "401", "401", "a@x/PC", {"b@x/PC"}, 40, 100, 100);
    FsckUserJobs(userAccts[0], "Outgoing");
    FsckUserJobs(userAccts[0], "Incoming");
    for (const Case& c : cases)
        EXPECT_EQ(PathExists(Folder("a@x", c.folder) + "/" + KX_REMOVAL_PREFIX + c.tag), c.held) << c.tag;
    EXPECT_TRUE(PathExists(Folder("a@x", "Outgoing") + "/401/data"));
    for (int fd : locks) close(fd);
}

}  // namespace
