// The worker from a job's saved status to its end: transfer, checksum, report, filing, retries, expiry,
// cancel. The control-server reports are recorded by the test; the router is the in-process one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_globals.h"
#include "client_main.h"
#include "crypto.h"
#include "data_router.h"
#include "engine.h"
#include "folder_scan.h"
#include "engine_fixture.h"
#include "engine_runner.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "package.h"
#include "proxy_values.h"
#include "test_data_router_fake.h"
#include "test_util.h"
#include "worker.h"

namespace {

using enginetest::kJobKey;
using enginetest::Wire;
using fake_router::Router;

// What the control server is told, and what it answers.
struct Reports {
    std::mutex m;
    std::vector<std::string> calls;  // "FileUploaded 1001 <subject>", "CancelJob 1001 1", ...
    std::vector<int> answers;        // taken in order; 1000 once they run out
    int Answer(const std::string& call) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(call);
        if (answers.empty()) return 1000;
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};
Reports* gReports = nullptr;

int FakeCancel(const char*, const char*, const char* jobId, int isUpload) {
    return gReports->Answer(std::string("CancelJob ") + jobId + " " + std::to_string(isUpload));
}
int FakeUploaded(const char* uid, const char* pw, const char* jobId, const char* subject, const char*) {
    return gReports->Answer(std::string("FileUploaded ") + jobId + " " + subject + " " + uid + " " + pw);
}
int FakeReceived(const char* uid, const char*, const char* jobId) {
    return gReports->Answer(std::string("FileReceived ") + jobId + " " + uid);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Workers the scan started that have returned: a case waits for its own, so none of them still works
// (or logs) while the next case runs.
std::atomic<int> gWorkersEnded{0};
void CountedWorker(JobStru* job) {
    WorkerThreadFunc(job);
    gWorkersEnded.fetch_add(1);
}

int SavedStatus(const std::string& dir, uint32_t* retries = nullptr) {
    JobStru* j = NewJobStru();
    int rc = GetJobInfoFromFile((dir + "/info").c_str(), j);
    int s = rc == 0 ? j->status : -99999;
    if (retries) *retries = j->retryTimes;
    DeleteJobStru(&j);
    return s;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTestDir("qb_wk_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
        ClientAccountEntry accts[2] = {{"a@x", "a@x/PC", "pwA", "7"}, {"b@x", "b@x/PC", "pwB", "8"}};
        ClientSetUserAccountEntries(accts, 2);
        InitAccountDirectories(root_.c_str(), "a@x");
        InitAccountDirectories(root_.c_str(), "b@x");
        SetAlertSink(&sink_);
        gReports = &reports_;
        WorkerSetReportFunctions(FakeCancel, FakeUploaded, FakeReceived);
        gWorkerTickMillis = 1;
        gShouldScanDisk = 0;

        // A package: the letter and one file.
        std::string src = root_ + "/src";
        mkdir(src.c_str(), 0755);
        WriteFileText(src + "/letter", "Hello\nbody text");
        std::string body(30000, 'z');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        WriteFileText(src + "/notes.txt", body);
        attachment_ = std::vector<unsigned char>(body.begin(), body.end());
        std::string l = src + "/letter", f = src + "/notes.txt";
        const char* paths[2] = {l.c_str(), f.c_str()};
        uint32_t sizes[2] = {static_cast<uint32_t>(KXFileSize(l.c_str())), static_cast<uint32_t>(body.size())};
        ASSERT_GT(PackFiles((src + "/package").c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0);
        package_ = ReadFileBytes(src + "/package");
        char sum[64] = "";
        GetFileChecksum((src + "/package").c_str(), sum, sizeof sum);
        checksum_ = sum;
    }
    void TearDown() override {
        if (job_) DeleteJobStru(&job_);
        SetAlertSink(nullptr);
        WorkerSetReportFunctions(nullptr, nullptr, nullptr);
        gWorkerTickMillis = 1000;
        RemoveTestTree(root_);
    }

    std::string Folder(const char* email, const char* folder) const { return root_ + "/" + email + "/" + folder; }

    // A job in its transfer folder with the given saved status (the record as the scan hands it over).
    void MakeJob(bool outgoing, int status, int routerPort, int expireInSeconds = 3600) {
        job_ = NewJobStru();
        snprintf(job_->jobId, kJobIdSize, "1001");
        snprintf(job_->senderAcct, kJobTextSize, "a@x/PC");
        snprintf(job_->senderEmail, kJobTextSize, "a@x");
        job_->nReceivers = 1;
        snprintf(job_->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(job_->receiverEmail[0], kJobTextSize, "b@x");
        snprintf(job_->checksum, kJobTextSize, "%s", checksum_.c_str());
        job_->fileSize = static_cast<uint32_t>(package_.size());
        snprintf(job_->dataRouterIp, kJobTextSize, "127.0.0.1");
        job_->dataRouterPort = routerPort;
        KXFormatGmtTime(time(nullptr) + expireInSeconds, job_->expireTime, kJobTextSize);
        job_->encryptalg = ENCALG_AES;
        snprintf(job_->encryptkey, kJobKeySize, "%s", kJobKey);
        job_->uIndex = outgoing ? -1 : 1;
        job_->status = status;
        dir_ = Folder(outgoing ? "a@x" : "b@x", outgoing ? "Outgoing" : "Incoming") + "/1001";
        mkdir(dir_.c_str(), 0755);
        snprintf(job_->workDir, kJobPathSize, "%s", dir_.c_str());
        ASSERT_EQ(0, SaveJobInfoFile(job_, (dir_ + "/info").c_str()));
        if (outgoing) {
            SaveJobLetterToFile("Hello", "body text", (dir_ + "/letter").c_str());
            std::ofstream(dir_ + "/data", std::ios::binary)
                .write(reinterpret_cast<const char*>(package_.data()), static_cast<std::streamsize>(package_.size()));
        }
    }

    // Lowers every wait the way Send & Receive does, while the worker runs.
    void RunWorkerPressingSendReceive() {
        std::atomic<bool> done{false};
        std::thread presser([&] {
            while (!done) {
                pthread_mutex_lock(&jobsMutex);
                if (job_->sleepTime.load() > 2 && job_->sleepTime.load() != 0xFFFFFFFFu) job_->sleepTime = 0;
                pthread_mutex_unlock(&jobsMutex);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        WorkerThreadFunc(job_);
        done = true;
        presser.join();
    }

    // Runs the worker and returns the longest wait it started (in ticks).
    uint32_t RunWorkerWatchingWaits() {
        std::atomic<bool> done{false};
        std::atomic<uint32_t> seenWait{0};
        std::thread watcher([&] {
            while (!done) {
                uint32_t v = job_->sleepTime.load();
                if (v != 0 && v != 0xFFFFFFFFu && v > seenWait) seenWait = v;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        WorkerThreadFunc(job_);
        done = true;
        watcher.join();
        return seenWait.load();
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(reports_.m);
        return reports_.calls;
    }

    RecordingAlertSink sink_;
    Reports reports_;
    Router router_;
    std::string root_, dir_, checksum_;
    std::vector<unsigned char> package_, attachment_;
    JobStru* job_ = nullptr;
};

TEST_F(WorkerTest, UploadIsReportedAndFiledInSent) {
    MakeJob(true, JOB_STATUS_TRANSFERRING, router_.port());
    int changes = gMsgNumChanged.load();
    WorkerThreadFunc(job_);

    EXPECT_EQ(Wire(package_), router_.held());
    EXPECT_EQ(std::vector<std::string>{"FileUploaded 1001 Hello 7 pwA"}, Calls());
    std::string sent = Folder("a@x", "Sent") + "/1001";
    EXPECT_FALSE(Exists(dir_));
    EXPECT_TRUE(Exists(sent + "/letter"));
    EXPECT_FALSE(Exists(sent + "/data"));
    EXPECT_EQ(JOB_STATUS_REPORTED, SavedStatus(sent));
    EXPECT_EQ(0, job_->status);  // the slot is free again
    EXPECT_EQ(changes + 1, gMsgNumChanged.load());
    EXPECT_EQ(1, gShouldScanDisk.load());
    EXPECT_TRUE(sink_.alerts.empty());
}

TEST_F(WorkerTest, DownloadIsFiledInInboxAndUnpacked) {
    MakeJob(false, JOB_STATUS_TRANSFERRING, router_.port());
    router_.SetServed(Wire(package_), 5000);
    WorkerThreadFunc(job_);

    EXPECT_EQ(std::vector<std::string>{"FileReceived 1001 8"}, Calls());
    std::string inbox = Folder("b@x", "Inbox") + "/1001";
    EXPECT_FALSE(Exists(dir_));
    EXPECT_EQ(JOB_STATUS_REPORTED, SavedStatus(inbox));
    EXPECT_EQ(attachment_, ReadFileBytes(inbox + "/files/notes.txt"));
    EXPECT_TRUE(Exists(inbox + "/letter"));
    EXPECT_FALSE(Exists(inbox + "/data"));
}

// A download that does not match its checksum is fetched again from the start, twice at most; only then
// is it filed without its files and the user told.
TEST_F(WorkerTest, DamagedDownloadIsFetchedAgain) {
    struct Case {
        int damagedPasses;
        int expectFetches;
        bool expectAlert;
    } cases[] = {{1, 2, false}, {2, 3, false}, {5, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damagedPasses);
        Router r;
        MakeJob(false, JOB_STATUS_TRANSFERRING, r.port());
        r.SetServed(Wire(package_), 76032);
        r.SetDamagedPasses(c.damagedPasses);
        sink_.alerts.clear();
        reports_.calls.clear();
        WorkerThreadFunc(job_);
        EXPECT_EQ(c.expectFetches, r.downloadsFromStart());
        std::string inbox = Folder("b@x", "Inbox") + "/1001";
        EXPECT_EQ(std::vector<std::string>{"FileReceived 1001 8"}, Calls());
        EXPECT_EQ(JOB_STATUS_REPORTED, SavedStatus(inbox));
        ASSERT_EQ(c.expectAlert ? 1u : 0u, sink_.alerts.size());
        if (c.expectAlert) {
            EXPECT_EQ("Client Message", sink_.alerts[0].header);
            EXPECT_NE(sink_.alerts[0].message.find("arrived damaged"), std::string::npos);
            // Files that do not match what was sent are not left where they would pass for the message's.
            EXPECT_NE(sink_.alerts[0].message.find("none of them were kept"), std::string::npos);
            EXPECT_FALSE(Exists(inbox + "/files/notes.txt"));
            EXPECT_FALSE(Exists(inbox + "/data"));
            EXPECT_TRUE(Exists(inbox + "/info"));
        } else {
            EXPECT_EQ(attachment_, ReadFileBytes(inbox + "/files/notes.txt"));
        }
        DeleteJobStru(&job_);
        RemoveTestTree(inbox);
    }
}

TEST_F(WorkerTest, ExpiredJobIsFiledWithAlert) {
    MakeJob(true, JOB_STATUS_TRANSFERRING, router_.port(), -5);
    WorkerThreadFunc(job_);
    ASSERT_EQ(1u, sink_.alerts.size());
    EXPECT_EQ("Client Message", sink_.alerts[0].header);
    EXPECT_EQ("job 1001 expired", sink_.alerts[0].message);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0, router_.connections());
    uint32_t retries = 0;
    std::string sent = Folder("a@x", "Sent") + "/1001";
    EXPECT_EQ(JOB_STATUS_EXPIRED, SavedStatus(sent, &retries));
    EXPECT_EQ(MAX_TRANSFER_RETRY_TIMES, retries);
}

// A download that expires part-way is filed with its letter but no files: the partial package would
// unpack into files that look whole. The alert says the message did not arrive whole.
TEST_F(WorkerTest, ExpiredDownloadKeepsNoPartialFiles) {
    MakeJob(false, JOB_STATUS_TRANSFERRING, router_.port(), -5);
    // What an earlier run got before the job expired: the letter and part of the file.
    std::ofstream(dir_ + "/data", std::ios::binary)
        .write(reinterpret_cast<const char*>(package_.data()), static_cast<std::streamsize>(package_.size() / 2));
    WorkerThreadFunc(job_);
    ASSERT_EQ(1u, sink_.alerts.size());
    EXPECT_NE(sink_.alerts[0].message.find("job 1001 expired"), std::string::npos);
    EXPECT_NE(sink_.alerts[0].message.find("did not arrive whole"), std::string::npos) << sink_.alerts[0].message;
    EXPECT_TRUE(Calls().empty());
    const std::string inbox = Folder("b@x", "Inbox") + "/1001";
    EXPECT_EQ(JOB_STATUS_EXPIRED, SavedStatus(inbox));
    EXPECT_FALSE(Exists(inbox + "/files/notes.txt"));
    EXPECT_FALSE(Exists(inbox + "/data"));
    EXPECT_FALSE(Exists(dir_));
}

// A job block without a size leaves 0: the router's final empty reply ends the download, and the
// checksum decides.
TEST_F(WorkerTest, DownloadWithoutAnnouncedSizeEndsAtTheEmptyReply) {
    MakeJob(false, JOB_STATUS_TRANSFERRING, router_.port());
    job_->fileSize = 0;
    ASSERT_EQ(0, SaveJobInfoFile(job_, (dir_ + "/info").c_str()));
    router_.SetServed(Wire(package_), 7000);
    WorkerThreadFunc(job_);
    EXPECT_EQ(std::vector<std::string>{"FileReceived 1001 8"}, Calls());
    const std::string inbox = Folder("b@x", "Inbox") + "/1001";
    EXPECT_EQ(JOB_STATUS_REPORTED, SavedStatus(inbox));
    EXPECT_EQ(attachment_, ReadFileBytes(inbox + "/files/notes.txt"));
    EXPECT_TRUE(sink_.alerts.empty());
}

// A report the client refuses to send (a value it cannot carry) would be refused the same way at every
// try: the user is told once and the job is filed at once, not retried for a day.
TEST_F(WorkerTest, ReportThatCanNeverBeSentIsToldOnceAndFiled) {
    struct Case {
        const char* name;
        bool outgoing;
        int status;
        int refusal;
        const char* filedIn;  // nullptr: the directory is removed
        int filedStatus;
    } cases[] = {
        {"upload, line break", true, JOB_STATUS_VERIFIED, KX_ERROR_INVALID_REQUEST_VALUE, "Sent", JOB_STATUS_REPORT_FAILED},
        {"upload, request too long", true, JOB_STATUS_VERIFIED, KX_ERROR_COMPRESSION, "Sent", JOB_STATUS_REPORT_FAILED},
        {"download", false, JOB_STATUS_VERIFIED, KX_ERROR_VALUE_TOO_LONG, "Inbox", JOB_STATUS_REPORT_FAILED},
        {"cancel", true, JOB_STATUS_CANCEL_REQUESTED, KX_ERROR_INVALID_REQUEST_VALUE, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.calls.clear();
        reports_.answers = {c.refusal};
        sink_.alerts.clear();
        MakeJob(c.outgoing, c.status, router_.port());
        if (!c.outgoing)
            std::ofstream(dir_ + "/data", std::ios::binary)
                .write(reinterpret_cast<const char*>(package_.data()), static_cast<std::streamsize>(package_.size()));
        // No report interval is waited: the refusal is final at the first try.
        EXPECT_EQ(0u, RunWorkerWatchingWaits());
        EXPECT_EQ(1u, Calls().size());
        ASSERT_EQ(1u, sink_.alerts.size());
        EXPECT_NE(sink_.alerts[0].message.find("1001"), std::string::npos) << sink_.alerts[0].message;
        EXPECT_FALSE(Exists(dir_));
        if (c.filedIn) {
            const std::string filed = Folder(c.outgoing ? "a@x" : "b@x", c.filedIn) + "/1001";
            EXPECT_EQ(c.filedStatus, SavedStatus(filed));
            RemoveTestTree(filed);
        }
        DeleteJobStru(&job_);
    }
}

// A cancel during the wait before a retry is seen at once: reported, and the job directory removed.
TEST_F(WorkerTest, CancelDuringRetryWait) {
    const int deadPort = ClosedLoopbackPort();
    ASSERT_GT(deadPort, 0);
    for (bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing);
        reports_.calls.clear();
        gShouldScanDisk = 0;
        MakeJob(outgoing, JOB_STATUS_TRANSFERRING, deadPort);
        gWorkerTickMillis = 20;
        std::thread canceller([&] {
            // The cancel belongs in the wait, however long the machine takes to get there; the minute
            // only ends a test that hangs.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (job_->sleepTime.load() == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            pthread_mutex_lock(&jobsMutex);
            job_->userCancellation = 1;
            pthread_mutex_unlock(&jobsMutex);
        });
        WorkerThreadFunc(job_);
        canceller.join();
        EXPECT_EQ(std::vector<std::string>{std::string("CancelJob 1001 ") + (outgoing ? "1" : "0")}, Calls());
        EXPECT_FALSE(Exists(dir_));
        EXPECT_FALSE(Exists(Folder(outgoing ? "a@x" : "b@x", outgoing ? "Sent" : "Inbox") + "/1001"));
        EXPECT_EQ(0, gShouldScanDisk.load());
        DeleteJobStru(&job_);
    }
}

TEST_F(WorkerTest, ReportsRetriedUntilAcceptedOrGivenUp) {
    struct Case {
        std::vector<int> answers;
        size_t expectCalls;
        int expectStatus;
        size_t expectAlerts;  // the user is told once when the report was given up
    } cases[] = {
        {{-1030, -1}, 3, JOB_STATUS_REPORTED, 0},
        {std::vector<int>(20, -1), 20, JOB_STATUS_REPORT_FAILED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectStatus);
        reports_.calls.clear();
        sink_.alerts.clear();
        reports_.answers = c.answers;
        MakeJob(true, JOB_STATUS_VERIFIED, router_.port());
        RunWorkerPressingSendReceive();
        EXPECT_EQ(c.expectCalls, Calls().size());
        EXPECT_EQ(c.expectAlerts, sink_.alerts.size());
        EXPECT_EQ(c.expectStatus, SavedStatus(Folder("a@x", "Sent") + "/1001"));
        EXPECT_EQ(0, router_.connections());
        DeleteJobStru(&job_);
        RemoveTestTree(Folder("a@x", "Sent") + "/1001");
    }
}

// Saved statuses past the transfer: nothing more is sent to the router.
TEST_F(WorkerTest, LoadedStatusesPastTheTransfer) {
    struct Case {
        int status;
        const char* expectCall;  // nullptr: none
        bool filed;              // into Sent; else the directory is gone
    } cases[] = {
        {JOB_STATUS_REPORTED, nullptr, true},
        {JOB_STATUS_TRANSFERRED, "FileUploaded 1001 Hello 7 pwA", true},
        {JOB_STATUS_CHECKSUM_MISMATCH, "FileUploaded 1001 Hello 7 pwA", true},
        {JOB_STATUS_CANCEL_REQUESTED, "CancelJob 1001 1", false},
        {JOB_STATUS_CANCELLED, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        reports_.calls.clear();
        MakeJob(true, c.status, router_.port());
        WorkerThreadFunc(job_);
        auto calls = Calls();
        if (c.expectCall) {
            EXPECT_EQ(std::vector<std::string>{c.expectCall}, calls);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        std::string sent = Folder("a@x", "Sent") + "/1001";
        EXPECT_FALSE(Exists(dir_));
        EXPECT_EQ(c.filed, Exists(sent + "/info"));
        EXPECT_EQ(0, router_.connections());
        DeleteJobStru(&job_);
        RemoveTestTree(sent);
    }
}

// Retries used up: one attempt, the failure saved, the usual wait before the worker ends, not filed.
TEST_F(WorkerTest, RetriesUsedUpKeepThePacing) {
    const int deadPort = ClosedLoopbackPort();
    ASSERT_GT(deadPort, 0);
    for (uint32_t retries : {MAX_TRANSFER_RETRY_TIMES - 1, MAX_TRANSFER_RETRY_TIMES}) {
        SCOPED_TRACE(retries);
        MakeJob(true, JOB_STATUS_TRANSFERRING, deadPort);
        job_->retryTimes = retries;
        // The watcher has five ticks to see the wait's first value; ticks of a few milliseconds are
        // shorter than a busy machine may leave it unscheduled.
        gWorkerTickMillis = 25;
        uint32_t longest = RunWorkerWatchingWaits();
        uint32_t saved = 0;
        EXPECT_EQ(KX_ERROR_SOCKET, SavedStatus(dir_, &saved));
        EXPECT_EQ(MAX_TRANSFER_RETRY_TIMES, saved);
        EXPECT_GE(longest, WORKER_RETRY_WAIT - 5);
        EXPECT_TRUE(Calls().empty());
        DeleteJobStru(&job_);
    }
}

// A transfer whose retries are used up waits for the next scans until it expires: the user hears once in
// the run which message waits and why, however many scans try it again.
TEST_F(WorkerTest, StalledTransferIsToldOnceNamingMessageAndCause) {
    const int deadPort = ClosedLoopbackPort();
    ASSERT_GT(deadPort, 0);
    struct Case {
        const char* name;
        bool outgoing;
        bool liveRouter;
        int expectStatus;
        const char* expectCause;
    } cases[] = {
        {"upload, router gone", true, false, KX_ERROR_SOCKET, "127.0.0.1:"},
        {"download, router gone", false, false, KX_ERROR_SOCKET, "from a@x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.alerts.clear();
        for (int pass = 0; pass < 3; ++pass) {
            MakeJob(c.outgoing, JOB_STATUS_TRANSFERRING, c.liveRouter ? router_.port() : deadPort);
            job_->retryTimes = MAX_TRANSFER_RETRY_TIMES;
            RunWorkerPressingSendReceive();
            EXPECT_EQ(c.expectStatus, SavedStatus(dir_));
            DeleteJobStru(&job_);
        }
        ASSERT_EQ(1u, sink_.alerts.size());
        const std::string& text = sink_.alerts[0].message;
        EXPECT_NE(text.find("1001"), std::string::npos) << text;
        EXPECT_NE(text.find(c.expectCause), std::string::npos) << text;
        EXPECT_NE(text.find("expires"), std::string::npos) << text;
        RemoveTestTree(dir_);
    }
}

// A stall is told once while it lasts: a transfer that got a step through since then and stalls again on
// the same cause is told again. Each pass is one worker as the scan starts it, its retries used up; the
// router drops the connection at the packet given, so a pass either fails at once or first moves on.
TEST_F(WorkerTest, StallIsToldAgainOnceTheTransferMovedOn) {
    struct Pass {
        int dropAt;     // the packet of this pass the router drops (0: the first)
        size_t told;    // alerts so far
    };
    const Pass passes[] = {{0, 1}, {0, 1}, {1, 2}, {0, 2}, {1, 3}};
    for (bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "upload" : "download");
        {
            std::lock_guard<std::mutex> lock(sink_.mu);
            sink_.alerts.clear();
        }
        router_.SetServed(Wire(package_), 5000);
        for (const Pass& p : passes) {
            MakeJob(outgoing, JOB_STATUS_TRANSFERRING, router_.port());
            job_->retryTimes = MAX_TRANSFER_RETRY_TIMES;
            router_.SetFault(fake_router::Fault::Drop, p.dropAt);
            RunWorkerPressingSendReceive();
            EXPECT_EQ(KX_ERROR_NETWORK_RECEIVING, SavedStatus(dir_));
            DeleteJobStru(&job_);
            std::lock_guard<std::mutex> lock(sink_.mu);
            ASSERT_EQ(p.told, sink_.alerts.size()) << "drop at " << p.dropAt;
            EXPECT_NE(sink_.alerts.back().message.find("1001"), std::string::npos) << sink_.alerts.back().message;
        }
        RemoveTestTree(dir_);
    }
}

// The alert that a transfer keeps trying holds neither its worker nor its slot while it is up: with
// nobody dismissing it, the worker still ends its pass, so the next scan can try the router again.
TEST_F(WorkerTest, StalledTransferAlertDoesNotHoldTheWorker) {
    const int deadPort = ClosedLoopbackPort();
    ASSERT_GT(deadPort, 0);
    for (bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "upload" : "download");
        HeldAlertSink held;
        SetAlertSink(&held);
        MakeJob(outgoing, JOB_STATUS_TRANSFERRING, deadPort);
        job_->retryTimes = MAX_TRANSFER_RETRY_TIMES;
        EXPECT_TRUE(held.endsWhileHeld([this] { RunWorkerPressingSendReceive(); }));
        SetAlertSink(&sink_);
        EXPECT_EQ(held.waiting(), 0);
        ASSERT_EQ(held.told().size(), 1u);
        EXPECT_NE(held.told()[0].message.find("keeps trying"), std::string::npos) << held.told()[0].message;
        EXPECT_EQ(KX_ERROR_SOCKET, SavedStatus(dir_));
        DeleteJobStru(&job_);
        RemoveTestTree(dir_);
    }
}

// An upload whose package is gone from its folder can never be sent: it ends at its first failure, filed
// in Sent without a report, with one alert naming it, whatever its retries and expiry.
TEST_F(WorkerTest, UploadWhosePackageIsGoneEndsFiledInSent) {
    for (uint32_t retries : {0u, MAX_TRANSFER_RETRY_TIMES}) {
        SCOPED_TRACE(retries);
        sink_.alerts.clear();
        MakeJob(true, JOB_STATUS_TRANSFERRING, router_.port(), 30 * 24 * 3600);
        ASSERT_EQ(0, unlink((dir_ + "/data").c_str()));
        job_->retryTimes = retries;
        RunWorkerPressingSendReceive();
        const std::string sent = Folder("a@x", "Sent") + "/1001";
        EXPECT_FALSE(Exists(dir_));
        EXPECT_EQ(JOB_STATUS_EXPIRED, SavedStatus(sent));
        EXPECT_TRUE(Exists(sent + "/letter"));
        EXPECT_TRUE(Calls().empty());
        ASSERT_EQ(1u, sink_.alerts.size());
        EXPECT_NE(sink_.alerts[0].message.find("1001"), std::string::npos) << sink_.alerts[0].message;
        EXPECT_NE(sink_.alerts[0].message.find("package is gone"), std::string::npos) << sink_.alerts[0].message;
        DeleteJobStru(&job_);
        RemoveTestTree(sent);
    }
}

// A job whose account is gone can never be reported: it ends at once with one alert and is filed (a
// cancelled one removed), instead of going back to the scan to be started and stopped every hour.
TEST_F(WorkerTest, MissingAccountEndsTheJobWithOneAlert) {
    struct Case { const char* name; int status; const char* filedIn; int filedStatus; } cases[] = {
        {"reported upload", JOB_STATUS_VERIFIED, "Sent", JOB_STATUS_REPORT_FAILED},
        {"cancel", JOB_STATUS_CANCEL_REQUESTED, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_.alerts.clear();
        MakeJob(true, c.status, router_.port());
        snprintf(job_->senderAcct, kJobTextSize, "gone@x/PC");
        snprintf(job_->senderEmail, kJobTextSize, "gone@x");
        gWorkerTickMillis = 2;
        EXPECT_EQ(0u, RunWorkerWatchingWaits());
        EXPECT_TRUE(Calls().empty());
        ASSERT_EQ(1u, sink_.alerts.size());
        EXPECT_NE(sink_.alerts[0].message.find("1001"), std::string::npos) << sink_.alerts[0].message;
        EXPECT_FALSE(Exists(dir_));
        if (c.filedIn) {
            const std::string filed = Folder("a@x", c.filedIn) + "/1001";
            EXPECT_EQ(c.filedStatus, SavedStatus(filed));
            RemoveTestTree(filed);
        }
        DeleteJobStru(&job_);
    }
}

// A job whose login this client can never build (its description does not fit the router's login) is
// no reason to come back every hour until it expires, nor to wait in its folder for ever: it is filed
// like an expired job (an upload into Sent, a download into the Inbox without its files) with one alert
// naming the message. A job an earlier run saved with such a status is filed the same way when the scan
// finds it.
TEST_F(WorkerTest, TransferThatCanNeverStartIsFiledWithOneAlert) {
    std::mt19937 rng(7);
    struct Case {
        const char* name;
        bool outgoing;
        bool savedByEarlierRun;  // found by the scan with the status already saved
        int savedStatus;         // for a saved job
    } cases[] = {
        {"upload refused now", true, false, 0},
        {"download refused now", false, false, 0},
        {"upload saved as not compressible", true, true, KX_ERROR_COMPRESSION},
        {"upload saved with a login too large", true, true, KX_ERROR_LOGIN_TOO_LARGE},
        {"download saved with a login too large", false, true, KX_ERROR_LOGIN_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(sink_.mu);
            sink_.alerts.clear();
        }
        MakeJob(c.outgoing, c.savedByEarlierRun ? c.savedStatus : JOB_STATUS_TRANSFERRING, router_.port());
        int expected = c.savedStatus;
        if (!c.savedByEarlierRun) {
            // Ten receivers with long names that do not compress.
            job_->nReceivers = 10;
            for (int i = c.outgoing ? 0 : 1; i < 10; ++i) {
                std::string name;
                for (int k = 0; k < 240; ++k) name += static_cast<char>('a' + rng() % 26);
                snprintf(job_->receiverAcct[i], kJobTextSize, "%s", name.c_str());
            }
            unsigned char login[DR_LOGIN_BUF_SIZE];
            expected = GetDRLoginIntoBuf(job_, login, DR_LOGIN_BUF_SIZE);
            ASSERT_TRUE(expected == KX_ERROR_LOGIN_TOO_LARGE || expected == KX_ERROR_COMPRESSION) << expected;
        }
        if (!c.outgoing) WriteFileBytes(dir_ + "/data", std::vector<unsigned char>(package_.begin(), package_.begin() + 100));
        const std::string filed =
            Folder(c.outgoing ? "a@x" : "b@x", c.outgoing ? "Sent" : "Inbox") + "/1001";
        gWorkerTickMillis = 2;
        if (c.savedByEarlierRun) {
            // The scan hands it to a worker of its own, which files it.
            DeleteJobStru(&job_);
            USER_ACCT_INFO* owner = userAccts[c.outgoing ? 0 : 1];
            const int ended = gWorkersEnded.load();
            EngineSetWorkerFunction(CountedWorker);
            CheckFolderForNewJobs(owner, c.outgoing ? "Outgoing" : "Incoming");
            EXPECT_TRUE(engine_runner::WaitFor(
                [&] {
                    std::lock_guard<std::mutex> lock(sink_.mu);
                    return !sink_.alerts.empty() && !Exists(dir_) && CheckIfUserHasJobs(owner) == 0 &&
                           gWorkersEnded.load() == ended + 1;
                },
                engine_runner::kEngineWaitMs, 5));
            EngineSetWorkerFunction(nullptr);
        } else {
            EXPECT_EQ(0u, RunWorkerWatchingWaits());
            DeleteJobStru(&job_);
        }
        EXPECT_TRUE(Calls().empty());
        EXPECT_FALSE(Exists(dir_));
        EXPECT_EQ(expected, SavedStatus(filed));
        // Nothing of an incomplete package is left where it could be taken for the message's files.
        EXPECT_FALSE(Exists(filed + "/data"));
        EXPECT_FALSE(Exists(filed + "/files"));
        {
            std::lock_guard<std::mutex> lock(sink_.mu);
            ASSERT_EQ(1u, sink_.alerts.size());
            const std::string& text = sink_.alerts[0].message;
            EXPECT_NE(text.find("1001"), std::string::npos) << text;
            if (c.outgoing) {
                EXPECT_NE(text.find("\"Hello\""), std::string::npos) << text;
            }
            EXPECT_NE(text.find(c.outgoing ? "filed in Sent" : "filed in the Inbox"), std::string::npos) << text;
        }
        // Filed, it is no longer the scan's: a later scan finds nothing to start or to tell.
        CheckFolderForNewJobs(userAccts[c.outgoing ? 0 : 1], c.outgoing ? "Outgoing" : "Incoming");
        EXPECT_EQ(0, CheckIfUserHasJobs(userAccts[c.outgoing ? 0 : 1]));
        RemoveTestTree(filed);
    }
}

// A message that is not whole in the Inbox when its files would be unpacked (no info file there:
// deleted by the user, or its info could not be moved) gets no files folder.
TEST_F(WorkerTest, MessageMissingFromInboxIsNotUnpacked) {
    MakeJob(false, JOB_STATUS_TRANSFERRING, router_.port());
    router_.SetServed(Wire(package_), 5000);
    std::string inbox = Folder("b@x", "Inbox") + "/1001";
    ASSERT_EQ(0, mkdir(inbox.c_str(), 0755));
    ASSERT_EQ(0, mkdir((inbox + "/info").c_str(), 0755));  // the info cannot be filed there
    WorkerThreadFunc(job_);
    EXPECT_EQ(std::vector<std::string>{"FileReceived 1001 8"}, Calls());
    EXPECT_FALSE(Exists(inbox + "/files"));
    EXPECT_TRUE(Exists(inbox + "/data"));
}

TEST_F(WorkerTest, RetryClasses) {
    for (int c : {-530, -160, -150}) EXPECT_TRUE(IsCodeForSmallRetry(c)) << c;
    for (int c : {-560, -470, -250, -240, -10}) EXPECT_TRUE(IsCodeForBigRetry(c)) << c;
    for (int c : {50, 60, -331, 80}) EXPECT_TRUE(IsCodeForDoneWithDR(c)) << c;
    for (int c : {70, 90, -540, -620}) EXPECT_TRUE(IsCodeForCleanup(c)) << c;
    for (int c : {0, 40, -1, -580, 1000}) {
        EXPECT_FALSE(IsCodeForSmallRetry(c) || IsCodeForBigRetry(c) || IsCodeForDoneWithDR(c) || IsCodeForCleanup(c))
            << c;
    }
}

// With every trace written, a whole upload and download never put the job's key or a password in the log.
TEST_F(WorkerTest, SecretsNeverReachTheLog) {
    KXSetLogDirectory(root_.c_str());
    KXLogSetStdout(false);
    InitLog();
    int level = gLogLevel;
    gLogLevel = 0;
    MakeJob(true, JOB_STATUS_TRANSFERRING, router_.port());
    WorkerThreadFunc(job_);
    DeleteJobStru(&job_);
    MakeJob(false, JOB_STATUS_TRANSFERRING, router_.port());
    router_.SetServed(Wire(package_), 3000);
    WorkerThreadFunc(job_);
    gLogLevel = level;
    auto log = ReadFileBytes(root_ + "/log1.dat");
    std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("enter WorkerThreadFunc"), std::string::npos);
    EXPECT_EQ(text.find(kJobKey), std::string::npos);
    EXPECT_EQ(text.find("pwA"), std::string::npos);
    EXPECT_EQ(text.find("pwB"), std::string::npos);
}

}  // namespace
