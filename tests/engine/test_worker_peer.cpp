// The worker against the test service: a job registered with its control server is uploaded through its
// data router (which drops the connection on the way), reported, filed; then the recipient downloads it
// in replies that are not multiples of 16, reports and unpacks it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alert_sink.h"
#include "client_globals.h"
#include "client_main.h"
#include "crypto.h"
#include "hqsock.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxos.h"
#include "package.h"
#include "peer.h"
#include "proxy_values.h"
#include "requests.h"
#include "test_util.h"
#include "worker.h"

namespace {

// Runs one message through a whole transfer, with both sides played by the same process. The suite
// shares a single TestPeer in the static peer_, while each test gets a reset peer, an empty root
// and two accounts. SendFile registers the packed message and yields its id, then WorkerThreadFunc
// runs twice: with the sender's job, which ends in Sent, and with a second job loaded from the
// same info file, which ends in the recipient's Inbox. That copy has to be loaded before the first
// worker run, because the run moves the folder away. Faults are armed just before the run they are
// meant for.
class WorkerPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new TestPeer();
        // A failed start leaves peer_ set but not running, so the client is not pointed at it and
        // the check in SetUp fails each test.
        if (!peer_->Start()) return;
        peer_->PointClientAtPeer();
        HQSockInit(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_ && peer_->Running());
        ASSERT_TRUE(peer_->Reset());
        root_ = MakeTestDir("qb_wp_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
        uidA_ = peer_->CreateAccount("a@x", "pwA");
        uidB_ = peer_->CreateAccount("b@x", "pwB");
        ASSERT_FALSE(uidA_.empty());
        ASSERT_FALSE(uidB_.empty());
        ClientAccountEntry accts[2] = {{"a@x", "a@x/PC", "pwA", uidA_.c_str()}, {"b@x", "b@x/PC", "pwB", uidB_.c_str()}};
        ClientSetUserAccountEntries(accts, 2);
        InitAccountDirectories(root_.c_str(), "a@x");
        InitAccountDirectories(root_.c_str(), "b@x");
        // One millisecond instead of 1000 keeps the worker's waits short. The value is global, so
        // TearDown puts 1000 back for other tests in this program.
        gWorkerTickMillis = 1;
        SetAlertSink(nullptr);
    }
    void TearDown() override {
        gWorkerTickMillis = 1000;
        RemoveTestTree(root_);
    }

    static TestPeer* peer_;
    std::string root_, uidA_, uidB_;
};
TestPeer* WorkerPeerTest::peer_ = nullptr;

TEST_F(WorkerPeerTest, UploadAndDownloadResumeAfterDrops) {
    // The chunk of 1000 is 62 blocks of 16 bytes plus 8, so it ends inside a cipher block; 76032
    // is exactly 4752 blocks.
    struct Case {
        const char* name;
        const char* uploadFault;
        const char* downloadFault;
        int chunk;
    } cases[] = {
        {"dropped after 3 segments", R"({"target":"router","kind":"drop","on":"upload","after":3})",
         R"({"target":"router","kind":"drop_mid","on":"download","after":4})", 1000},
        {"dropped in the middle of a segment", R"({"target":"router","kind":"drop_mid","on":"upload","after":5})",
         R"({"target":"router","kind":"drop_mid","on":"download","after":1})", 76032},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->ClearFaults());
        ASSERT_TRUE(peer_->SetConfig("{\"download_chunk\": " + std::to_string(c.chunk) + "}"));

        // The message: a letter and one file, packed.
        std::string src = root_ + "/src";
        mkdir(src.c_str(), 0755);
        WriteFileText(src + "/letter", std::string("Subject ") + c.name + "\nbody");
        std::string body(100000, 'q');
        // Bytes depend on their position, so a misplaced piece shows up in the final comparison:
        // index 1 gives 7919 >> 3 = 989, stored as 0xDD, and index 2 gives 0xBB. The pattern
        // repeats every 2048 bytes.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
        WriteFileText(src + "/big.bin", body);
        std::string l = src + "/letter", f = src + "/big.bin";
        const char* paths[2] = {l.c_str(), f.c_str()};
        uint32_t sizes[2] = {static_cast<uint32_t>(KXFileSize(l.c_str())), static_cast<uint32_t>(body.size())};
        std::string pkg = src + "/package";
        ASSERT_GT(PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0);

        JobStru* job = NewJobStru();
        snprintf(job->senderAcct, kJobTextSize, "a@x/PC");
        snprintf(job->senderEmail, kJobTextSize, "a@x");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(job->receiverEmail[0], kJobTextSize, "b@x");
        // Size and checksum describe the packed file, not its contents, and must be taken before
        // the package is renamed into the job folder.
        job->fileSize = static_cast<uint32_t>(KXFileSize(pkg.c_str()));
        GetFileChecksum(pkg.c_str(), job->checksum, kJobTextSize);
        job->encryptalg = ENCALG_AES;
        int newAcct = 0;
        // The job has no id until this call succeeds with 1000; the folder names below are built
        // from it.
        ASSERT_EQ(1000, SendFile(uidA_.c_str(), "pwA", job, &newAcct));
        const std::string id = job->jobId;

        std::string out = root_ + "/a@x/Outgoing/" + id;
        mkdir(out.c_str(), 0755);
        rename(pkg.c_str(), (out + "/data").c_str());
        SaveJobLetterToFile("Subject", "body", (out + "/letter").c_str());
        job->uIndex = -1;
        job->status = JOB_STATUS_TRANSFERRING;
        snprintf(job->workDir, kJobPathSize, "%s", out.c_str());
        ASSERT_EQ(0, SaveJobInfoFile(job, (out + "/info").c_str()));

        // The recipient's copy, as its poll would have made it.
        JobStru* in = NewJobStru();
        // Loaded while the info is still in Outgoing. It also keeps the original fileSize for the
        // checks made after the sender's job has been worked on.
        ASSERT_EQ(0, GetJobInfoFromFile((out + "/info").c_str(), in));

        ASSERT_TRUE(peer_->Fault(c.uploadFault));
        // Called directly rather than on a thread, so the checks below need no waiting.
        WorkerThreadFunc(job);
        EXPECT_TRUE(access((root_ + "/a@x/Sent/" + id + "/info").c_str(), F_OK) == 0);
        EXPECT_EQ(static_cast<uint32_t>(0), static_cast<uint32_t>(job->status));
        // Every byte went to the router once: the stored segments add up to the package.
        long long stored = 0;
        PeerJson segs = peer_->Events("router", "segment");
        for (const PeerJson& e : segs.Items())
            if (e["job"].AsString() == id && e["stored"].AsBool()) stored += e["size"].AsInt();
        EXPECT_EQ(static_cast<long long>(in->fileSize), stored);
        PeerJson jobs = peer_->Jobs();
        // Exactly one job is expected because the previous case ended with a reset.
        ASSERT_EQ(1u, jobs.size());
        EXPECT_TRUE(jobs[0]["uploaded"].AsBool());

        std::string inc = root_ + "/b@x/Incoming/" + id;
        mkdir(inc.c_str(), 0755);
        // A uIndex of 1 makes this the receiving side, where the sender's job had -1; workDir is
        // replaced too, since the copied info came from the sender's folder.
        in->uIndex = 1;
        in->status = JOB_STATUS_TRANSFERRING;
        snprintf(in->workDir, kJobPathSize, "%s", inc.c_str());
        ASSERT_EQ(0, SaveJobInfoFile(in, (inc + "/info").c_str()));
        ASSERT_TRUE(peer_->Fault(c.downloadFault));
        WorkerThreadFunc(in);
        std::string inbox = root_ + "/b@x/Inbox/" + id;
        std::vector<unsigned char> got = ReadFileBytes(inbox + "/files/big.bin");
        EXPECT_EQ(std::vector<unsigned char>(body.begin(), body.end()), got);
        // The drop must not cause a second report: the download is resumed, but its receipt is
        // sent once.
        EXPECT_EQ(1u, peer_->Requests("FileReceived").size());
        // Each side was cut off once and logged in again.
        int upLogins = 0, downLogins = 0;
        PeerJson logins = peer_->Events("router", "login");
        for (const PeerJson& e : logins.Items()) {
            if (e["job"].AsString() != id) continue;
            (e["side"].AsString() == "upload" ? upLogins : downLogins)++;
        }
        // Two means the first login plus one after the drop. A count of one would show that the
        // fault never struck.
        EXPECT_EQ(2, upLogins);
        EXPECT_EQ(2, downLogins);

        DeleteJobStru(&job);
        DeleteJobStru(&in);
        // The next case uses the same uids again, so the accounts have to outlive this reset while
        // the job must not.
        ASSERT_TRUE(peer_->Reset(true));
        // Old files go too, so the next case cannot pass on leftovers, even if it is given the
        // same id.
        for (const std::string& d : {src, inbox, root_ + "/a@x/Sent/" + id}) RemoveTestTree(d);
    }
}

}  // namespace
