// Whole engines in processes of their own (the headless runner) against the test service: a message with
// files and a nested folder goes from A to B and C; an engine stopped mid-upload resumes on restart; a
// download announced without a size arrives and verifies; one that expires leaves nothing half-written.
// Every engine's log is free of error lines unless the case expects one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crypto.h"
#include "engine_runner.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxos.h"
#include "package.h"
#include "peer.h"
#include "test_util.h"

namespace {

using engine_runner::EngineProcess;
using engine_runner::RunnerPath;
using engine_runner::WaitFor;

std::string Base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // i outlives the loop, as what is left decides the padding: one byte A gives QQ==, two bytes
    // AB give QUI=. The casts to uint8_t keep bytes of 0x80 and above from being sign-extended
    // where char is signed.
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes in each run and a
    // failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Each case gets its own service and directory. Cases first fill the client roots below base, then
// start engines on them; TearDown reads the logs those engines left.
class EndToEndTest : public ::testing::Test {
protected:
    TestPeer peer;
    std::string base;

    void SetUp() override {
        ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
        ASSERT_TRUE(peer.Start());
        peer.PointClientAtPeer();
        // Set before a case starts an engine, because a process takes its environment at its
        // start; the final 1 overrides a value from outside.
        setenv("QUARRYBOX_PollInterval", "1", 1);
        setenv("QUARRYBOX_WorkerTickMillis", "50", 1);
        base = MakeTestDir("qb_e2e_");
        ASSERT_FALSE(base.empty());
    }
    void TearDown() override {
        peer.Stop();
        for (const std::string& line : engine_runner::ErrorLogLines(base)) {
            bool expected = false;
            // A text matches anywhere in the line, so an empty entry would excuse every error.
            for (const std::string& e : expectedErrors) expected = expected || line.find(e) != std::string::npos;
            if (!expected) ADD_FAILURE() << "error line in an engine's log: " << line;
        }
        if (getenv("QB_KEEP_TEST_DIRS")) return;   // leaves the engines' roots and logs for a look
        RemoveTestTree(base);
    }

    // Texts of the error lines a case provokes on purpose.
    std::vector<std::string> expectedErrors;

    // A package of a letter and one file, in the clear; its bytes.
    std::string MakePackage(const std::string& name, const std::string& letter, const std::string& fileName,
                            const std::string& bytes) {
        std::string dir = base + "/" + name;
        mkdir(dir.c_str(), 0755);
        WriteFileText(dir + "/letter", letter);
        WriteFileText(dir + "/" + fileName, bytes);
        // Named strings, because the pointers in paths must stay valid until PackFiles returns.
        std::string l = dir + "/letter", f = dir + "/" + fileName;
        const char* paths[2] = {l.c_str(), f.c_str()};
        uint32_t sizes[2] = {static_cast<uint32_t>(letter.size()), static_cast<uint32_t>(bytes.size())};
        // EXPECT here, as ASSERT needs a function that returns void.
        EXPECT_GT(PackFiles((dir + "/package").c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0)
            << GetPackageErrorText();
        return ReadFileText(dir + "/package");
    }

    // A client root with one account, registered at the service.
    std::string MakeRoot(const std::string& name, const std::string& email) {
        std::string root = base + "/" + name;
        mkdir(root.c_str(), 0755);
        // The account comes first: the identifier the service returns goes into the client's
        // account file.
        std::string uid = peer.CreateAccount(email, "pw-" + name);
        EXPECT_FALSE(uid.empty());
        WriteFileText(root + "/kxaccounts.info", email + "\t" + email + "/PC\tpw-" + name + "\t" + uid + "\n");
        return root;
    }

    // Queues a message in the sender's Outgoing folder as the message object does: letter and package
    // in a job directory named with a 'Q' identifier, size and checksum in its info file.
    void QueueMessage(const std::string& root, const std::string& sender, const std::vector<std::string>& to,
                      const std::vector<std::string>& attachments, const std::string& letter) {
        // The job is put together under Drafts and reaches Outgoing by one rename within the root,
        // so an engine at work there cannot pick up half a job. The sender's Outgoing folder must
        // exist beforehand, and the fixed name allows one queued message per root at a time.
        std::string stage = root + "/Drafts/Q4711";
        mkdir((root + "/Drafts").c_str(), 0755);
        mkdir(stage.c_str(), 0755);
        WriteFileText(stage + "/letter", letter);
        std::vector<std::string> paths = {stage + "/letter"};
        paths.insert(paths.end(), attachments.begin(), attachments.end());
        std::vector<const char*> cpaths;
        // Pointers are taken once paths is complete; a vector that grows moves its strings.
        for (auto& p : paths) cpaths.push_back(p.c_str());
        std::vector<uint32_t> sizes(paths.size(), 0);
        for (size_t i = 0; i < paths.size(); ++i) {
            struct stat st;
            // A folder keeps size 0; only regular files get their length.
            if (stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes[i] = static_cast<uint32_t>(st.st_size);
        }
        int len = PackFiles((stage + "/data").c_str(), static_cast<int>(paths.size()), cpaths.data(), sizes.data(),
                            nullptr, nullptr, nullptr);
        ASSERT_GT(len, 0) << GetPackageErrorText();

        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "Q4711");
        snprintf(job->senderAcct, kJobTextSize, "%s/PC", sender.c_str());
        snprintf(job->senderEmail, kJobTextSize, "%s", sender.c_str());
        job->nReceivers = static_cast<int>(to.size());
        for (size_t i = 0; i < to.size(); ++i) {
            snprintf(job->receiverAcct[i], kJobTextSize, "%s/PC", to[i].c_str());
            snprintf(job->receiverEmail[i], kJobTextSize, "%s", to[i].c_str());
        }
        job->fileSize = static_cast<uint32_t>(len);
        // Taken from the finished package, so it has to follow PackFiles; nothing may change data
        // afterwards.
        ASSERT_EQ(GetFileChecksum((stage + "/data").c_str(), job->checksum), 0);
        job->uIndex = -1;
        ASSERT_EQ(SaveJobInfoFile(job, (stage + "/info").c_str()), 0);
        DeleteJobStru(&job);
        ASSERT_EQ(rename(stage.c_str(), (root + "/" + sender + "/Outgoing/Q4711").c_str()), 0);
    }

    std::string OnlyJobId() {
        PeerJson jobs = peer.Jobs();
        // Empty for no job and also for more than one, so a wait on it ends only when exactly one
        // job is listed.
        return jobs.size() == 1 ? jobs[size_t(0)]["id"].AsString() : "";
    }
};

TEST_F(EndToEndTest, LetterWithFilesAndNestedFolderReachesTwoRecipients) {
    std::string ra = MakeRoot("A", "a@x.test"), rb = MakeRoot("B", "b@x.test"), rc = MakeRoot("C", "c@x.test");
    std::string src = base + "/src";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/folder").c_str(), 0755);
    mkdir((src + "/folder/sub").c_str(), 0755);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"hello.txt", "Hello, world\n"},
        {"bin.dat", RandomBytes(300000, 1)},
        {"folder/a.txt", "first file in the folder\n"},
        {"folder/sub/deep.bin", RandomBytes(70001, 2)},
        {"folder/sub/empty", ""},
    };
    for (auto& [rel, bytes] : files) WriteFileText(src + "/" + rel, bytes);
    mkdir((ra + "/a@x.test").c_str(), 0755);
    mkdir((ra + "/a@x.test/Outgoing").c_str(), 0755);
    const std::string letter = "Subject line\nThe body of the letter.\n";
    QueueMessage(ra, "a@x.test", {"b@x.test", "c@x.test"}, {src + "/hello.txt", src + "/bin.dat", src + "/folder"},
                 letter);

    EngineProcess a, b, c;
    ASSERT_TRUE(a.Start({"--root", ra}));
    ASSERT_TRUE(b.Start({"--root", rb}));
    ASSERT_TRUE(c.Start({"--root", rc}));

    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = OnlyJobId()).empty(); }, engine_runner::kEngineWaitMs));
    auto filed = [&](const std::string& root, const std::string& email) {
        std::string dir = root + "/" + email + "/Inbox/" + id;
        return PathExists(dir + "/files/folder/sub/empty") && !PathExists(dir + "/data");
    };
    std::string sent = ra + "/a@x.test/Sent/" + id;
    ASSERT_TRUE(WaitFor([&] { return filed(rb, "b@x.test") && filed(rc, "c@x.test") && PathExists(sent + "/info"); },
                        engine_runner::kEngineWaitMs));

    for (auto [root, email] : {std::pair{rb, "b@x.test"}, std::pair{rc, "c@x.test"}}) {
        std::string dir = root + "/" + email + "/Inbox/" + id;
        SCOPED_TRACE(dir);
        EXPECT_EQ(ReadFileText(dir + "/letter"), letter);
        for (auto& [rel, bytes] : files) EXPECT_EQ(ReadFileText(dir + "/files/" + rel), bytes) << rel;
        EXPECT_FALSE(PathExists(root + "/" + email + "/Incoming/" + id));
    }
    EXPECT_FALSE(PathExists(sent + "/data"));
    EXPECT_TRUE(PathExists(sent + "/letter"));
    EXPECT_FALSE(PathExists(ra + "/a@x.test/Outgoing/" + id));
    EXPECT_FALSE(PathExists(ra + "/a@x.test/Outgoing/Q4711"));
    EXPECT_EQ(peer.Requests("SendFile").size(), 1u);
    EXPECT_EQ(peer.Requests("FileUploaded").size(), 1u);
    EXPECT_EQ(peer.Requests("FileReceived").size(), 2u);

    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(c.Stop(), 0);
}

TEST_F(EndToEndTest, EnginesStoppedMidTransferExitCleanlyAndTheNextOnesResume) {
    std::string ra = MakeRoot("A", "a@x.test");
    MakeRoot("B", "b@x.test");
    std::string src = base + "/big.bin";
    const std::string big = RandomBytes(1 << 20, 3);
    WriteFileText(src, big);
    mkdir((ra + "/a@x.test").c_str(), 0755);
    mkdir((ra + "/a@x.test/Outgoing").c_str(), 0755);
    QueueMessage(ra, "a@x.test", {"b@x.test"}, {src}, "Big one\n");
    // Slow segments keep the upload in flight long enough to interrupt it.
    ASSERT_TRUE(peer.Fault(R"({"target":"router","kind":"delay","ms":30,"on":"upload","count":-1})"));

    EngineProcess a;
    ASSERT_TRUE(a.Start({"--root", ra}));
    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = OnlyJobId()).empty() && peer.Jobs()[size_t(0)]["stored"].AsInt() > 0; },
                        engine_runner::kEngineWaitMs));
    EXPECT_EQ(a.Stop(), 0);
    long long size = peer.Jobs()[size_t(0)]["file_size"].AsInt();
    long long held = peer.Jobs()[size_t(0)]["stored"].AsInt();
    EXPECT_LT(held, size);
    std::string outgoing = ra + "/a@x.test/Outgoing/" + id;
    EXPECT_TRUE(PathExists(outgoing + "/data"));

    ASSERT_TRUE(peer.ClearFaults());
    EngineProcess again;
    ASSERT_TRUE(again.Start({"--root", ra}));
    std::string sent = ra + "/a@x.test/Sent/" + id;
    ASSERT_TRUE(WaitFor([&] { return PathExists(sent + "/info") && !PathExists(outgoing); }, engine_runner::kEngineWaitMs));
    PeerJson job = peer.Jobs()[size_t(0)];
    EXPECT_EQ(job["stored"].AsInt(), size);
    EXPECT_TRUE(job["uploaded"].AsBool());
    EXPECT_EQ(peer.Requests("SendFile").size(), 1u);   // resumed, not registered again
    // Each segment after the restart continues from what the router held.
    PeerJson segs = peer.Events("router", "segment");
    long long firstAfter = -1;
    for (const PeerJson& e : segs.Items()) {
        if (e["offset"].AsInt() < held) continue;
        firstAfter = e["offset"].AsInt();
        break;
    }
    EXPECT_GE(firstAfter, 0);
    EXPECT_FALSE(PathExists(sent + "/data"));
    EXPECT_EQ(again.Stop(), 0);

    // The recipient is stopped mid-download; its next engine keeps the partial package and goes on.
    ASSERT_TRUE(peer.Fault(R"({"target":"router","kind":"delay","ms":300,"on":"download","count":-1})"));
    std::string rb = base + "/B";
    std::string partial = rb + "/b@x.test/Incoming/" + id + "/data";
    EngineProcess b;
    ASSERT_TRUE(b.Start({"--root", rb}));
    ASSERT_TRUE(WaitFor([&] { return PathExists(partial) && KXFileSize64(partial.c_str()) > 0; }, engine_runner::kEngineWaitMs));
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_LT(KXFileSize64(partial.c_str()), size);
    ASSERT_TRUE(peer.ClearFaults());
    EngineProcess b2;
    ASSERT_TRUE(b2.Start({"--root", rb}));
    std::string inbox = rb + "/b@x.test/Inbox/" + id;
    ASSERT_TRUE(WaitFor([&] { return PathExists(inbox + "/files/big.bin") && !PathExists(inbox + "/data"); }, engine_runner::kEngineWaitMs));
    EXPECT_EQ(ReadFileText(inbox + "/files/big.bin"), big);
    EXPECT_EQ(b2.Stop(), 0);
}

// A job block without FileSize leaves the size unknown: the router's final empty reply ends the download
// and the checksum decides.
TEST_F(EndToEndTest, DownloadAnnouncedWithoutSizeArrivesAndVerifies) {
    std::string rb = MakeRoot("B", "b@x.test");
    const std::string blob = RandomBytes(200001, 7);
    const std::string pkg = MakePackage("pkg", "No size\nbody\n", "blob.bin", blob);
    ASSERT_TRUE(peer.SetConfig(R"({"download_chunk": 50000})"));
    const std::string id =
        peer.Deliver(R"({"to":"b@x.test","omit":["FileSize"],"plain_b64":")" + Base64(pkg) + "\"}");
    ASSERT_FALSE(id.empty());

    EngineProcess b;
    ASSERT_TRUE(b.Start({"--root", rb}));
    const std::string inbox = rb + "/b@x.test/Inbox/" + id;
    ASSERT_TRUE(WaitFor([&] { return PathExists(inbox + "/files/blob.bin") && !PathExists(inbox + "/data"); }, engine_runner::kEngineWaitMs));
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(ReadFileText(inbox + "/files/blob.bin"), blob);
    EXPECT_EQ(ReadFileText(inbox + "/letter"), "No size\nbody\n");
    EXPECT_EQ(peer.Requests("FileReceived").size(), 1u);
    // The block the engine took in really had no size.
    bool listed = false;
    for (const PeerRequest& r : peer.Requests("KeepAlive")) {
        if (r.reply.find("JobId: " + id) == std::string::npos) continue;
        listed = true;
        EXPECT_EQ(r.reply.find("FileSize"), std::string::npos) << r.reply;
    }
    EXPECT_TRUE(listed);
}

// A download that expires half-way is filed with its letter, but none of its files: the partial package
// goes, and the alert says the message did not arrive whole.
TEST_F(EndToEndTest, ExpiringDownloadLeavesNoPartialFile) {
    std::string rb = MakeRoot("B", "b@x.test");
    const std::string big = RandomBytes(3000000, 9);
    const std::string pkg = MakePackage("pkg", "Big one\nbody\n", "big.bin", big);
    // Twelve seconds leave a busy machine room to start the engine and begin the download, which at
    // 8000 bytes every 200 ms is far from done by then.
    ASSERT_TRUE(peer.SetConfig(R"({"expire_seconds": 12, "download_chunk": 8000})"));
    ASSERT_TRUE(peer.Fault(R"({"target":"router","kind":"delay","ms":200,"on":"download","count":-1})"));
    const std::string id = peer.Deliver(R"({"to":"b@x.test","plain_b64":")" + Base64(pkg) + "\"}");
    ASSERT_FALSE(id.empty());
    expectedErrors = {"job " + id + " expired"};

    EngineProcess b;
    ASSERT_TRUE(b.Start({"--root", rb}));
    const std::string inbox = rb + "/b@x.test/Inbox/" + id;
    ASSERT_TRUE(WaitFor([&] { return PathExists(inbox + "/info"); }, engine_runner::kEngineWaitMs));
    // The worker goes on from the filing to the removal of the package; the alert comes after both.
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(rb + "/log1.dat").find("did not arrive whole") != std::string::npos; },
                        engine_runner::kEngineWaitMs));
    EXPECT_EQ(b.Stop(), 0);
    int downloads = 0;
    const PeerJson events = peer.Events("router", "download");
    for (const PeerJson& e : events.Items())
        if (e["job"].AsString() == id && e["reply_size"].AsInt() > 0) ++downloads;
    EXPECT_GT(downloads, 0) << "the download never started, so nothing partial was shown";
    EXPECT_FALSE(PathExists(inbox + "/files/big.bin"));
    EXPECT_FALSE(PathExists(inbox + "/data"));
    EXPECT_FALSE(PathExists(rb + "/b@x.test/Incoming/" + id));
    EXPECT_EQ(peer.Requests("FileReceived").size(), 0u);
}

}  // namespace
