// Sending: packing into the message's package and handing it to the engine's Outgoing folder, a send
// cancelled from the progress function, and a real engine delivering what the model queued.
#include <gtest/gtest.h>

#include <fstream>

#include <random>

#include "JobWrapper.h"
#include "crypto.h"
#include "engine_runner.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"
#include "package.h"
#include "peer.h"

using namespace model_test;
using engine_runner::EngineProcess;
using engine_runner::RunnerPath;
using engine_runner::WaitFor;

namespace {

// Follows a message from composing through packing and the move into Outgoing to its arrival at
// another account. SendTest writes a small source tree and Compose builds a draft from it;
// sendJobNotifyingProgressFunction then packs it while RecordProgress notes the percentages and
// may cancel. The first tests look at the folders and the package directly, in the good case and
// after a cancel or a failure. The last one starts two engine processes against the test service
// and reads the result back through the model.
std::string RandomBytes(size_t n, unsigned seed) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Passed as the user pointer of the progress function; it must outlive the send.
struct Recorder {
    std::vector<int> percents;
    JobWrapper* cancelAt = nullptr;  // cancels the packing of this message at the first call
};

void RecordProgress(void* user, int percent) {
    auto* r = static_cast<Recorder*>(user);
    r->percents.push_back(percent);
    // The cancel comes from inside the packing call, so the send must notice it after this
    // function returns.
    if (r->cancelAt) r->cancelAt->cancelFilePackingOperation();
}

class SendTest : public RootFixture {
protected:
    std::string src;
    // Path below src and expected content. The order matters: the delivery test picks an entry by
    // its index.
    std::vector<std::pair<std::string, std::string>> files;
    void SetUp() override {
        RootFixture::SetUp();
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/folder/sub").c_str(), 0755), 0);
        // Covers plain text, data with zero bytes in it, nested folders and an empty file, which a
        // packer could easily lose.
        files = {{"hello.txt", "Hello, world\n"},
                 {"bin.dat", RandomBytes(200000, 1)},
                 {"folder/a.txt", "first file in the folder\n"},
                 {"folder/sub/deep.bin", RandomBytes(70001, 2)},
                 {"folder/sub/empty", ""}};
        for (auto& [rel, bytes] : files) WriteAll(src + "/" + rel, bytes);
    }
    // Returns an unsent draft with three attachments: two files and one folder. The five files of
    // the list are reached through these, three of them by way of the folder.
    std::unique_ptr<JobWrapper> Compose(const std::string& sender, const std::string& to) {
        auto job = JobWrapper::emptyOutgoingJob();
        job->setSenderEmail(Q(sender));
        job->setRecipientEmails(Q(to));
        job->setMessageSubject(QStringLiteral("Holiday pictures"));
        job->setMessageText(QStringLiteral("Here they are.\n"));
        // Starts as true so that the check below proves the call wrote false.
        bool forks = true;
        EXPECT_TRUE(job->addAttachmentsWithFullPaths(
            {Q(src + "/hello.txt"), Q(src + "/bin.dat"), Q(src + "/folder")}, &forks));
        EXPECT_FALSE(forks);
        return job;
    }
};

TEST_F(SendTest, PackedIntoTheSendersOutgoingFolderUnderItsQName) {
    auto job = Compose("a@x.test", "b@x.test");
    // The digits stay the same while the letter in front changes, so they are taken once and used
    // to build the folder names.
    const std::string digits = S(job->persistentJobID());
    // Registered before sending, and for this job alone, so that it counts just the notes of this
    // send.
    NoteCounter saved(kJobSavedToDiskNote, job.get());
    Recorder rec;
    ASSERT_TRUE(job->sendJobNotifyingProgressFunction(RecordProgress, &rec)) << S(job->jobError());
    EXPECT_TRUE(job->jobError().isNull());
    EXPECT_EQ(saved.count, 2);
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    ASSERT_FALSE(rec.percents.empty());
    EXPECT_GE(rec.percents.back(), 100);
    // Percentages may repeat but never fall, and the last one reaches at least 100.
    for (size_t i = 1; i < rec.percents.size(); ++i) EXPECT_GE(rec.percents[i], rec.percents[i - 1]);

    const std::string dir = Folder("a@x.test", "Outgoing") + "/Q" + digits;
    EXPECT_EQ(S(job->nativeJobID()), "Q" + digits);
    EXPECT_EQ(job->jobLocation(), 3);
    // Neither name may remain in Drafts: the folder was moved, not copied.
    EXPECT_FALSE(Exists(Drafts() + "/Q" + digits));
    EXPECT_FALSE(Exists(Drafts() + "/T" + digits));
    ASSERT_TRUE(Exists(dir + "/data"));
    EXPECT_EQ(job->attachmentCount(), 3);  // the letter is out of the list again

    JobStru* info = NewJobStru();
    ASSERT_EQ(GetJobInfoFromFile((dir + "/info").c_str(), info), 0);
    EXPECT_EQ(std::string(info->jobId), "Q" + digits);
    // The info file stores the size in 32 bits, so the real file size is narrowed before
    // comparing.
    EXPECT_EQ(info->fileSize, static_cast<uint32_t>(KXFileSize64((dir + "/data").c_str())));
    EXPECT_EQ(info->fileSize, job->nativeJob().fileSize);
    char sum[kJobTextSize];
    // Recomputed from the package on disk, which shows that the info file was written for the
    // final bytes.
    ASSERT_EQ(GetFileChecksum((dir + "/data").c_str(), sum), 0);
    EXPECT_STREQ(info->checksum, sum);
    EXPECT_EQ(info->uIndex, -1);
    EXPECT_STREQ(info->senderEmail, "a@x.test");
    DeleteJobStru(&info);

    // The package carries the letter and every file of the nested folder.
    const std::string out = base + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(ExtractPackedFiles(out.c_str(), (dir + "/data").c_str(), nullptr, nullptr), 0);
    for (auto& [rel, bytes] : files) EXPECT_EQ(ReadAll(out + "/" + rel), bytes) << rel;
    // The letter is taken out by a call of its own and holds the subject, a line feed and then the
    // text.
    ASSERT_EQ(ExtractLetterFromPackage((dir + "/data").c_str(), (out + "/letter").c_str()), 0);
    EXPECT_EQ(ReadAll(out + "/letter"), "Holiday pictures\nHere they are.\n");
}

TEST_F(SendTest, CancelledFromTheProgressFunctionStaysADraftAndCanBeSentAgain) {
    auto job = Compose("a@x.test", "b@x.test");
    const std::string digits = S(job->persistentJobID());
    Recorder rec;
    rec.cancelAt = job.get();
    EXPECT_FALSE(job->sendJobNotifyingProgressFunction(RecordProgress, &rec));
    EXPECT_EQ(S(job->jobError()), "Message delivery was canceled.");
    // The recorder cancels at its first call; a second entry would mean that packing went on.
    EXPECT_EQ(rec.percents.size(), 1u);
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    EXPECT_EQ(job->jobLocation(), 4);
    // The draft must be back under its Q name with info and letter, and no T folder left, or the
    // second send below would have nothing to start from.
    EXPECT_EQ(S(job->nativeJobID()), "Q" + digits);
    EXPECT_TRUE(Exists(Drafts() + "/Q" + digits + "/info"));
    EXPECT_TRUE(Exists(Drafts() + "/Q" + digits + "/letter"));
    EXPECT_FALSE(Exists(Drafts() + "/T" + digits));
    EXPECT_FALSE(Exists(Folder("a@x.test", "Outgoing") + "/Q" + digits));
    EXPECT_EQ(job->attachmentCount(), 3);

    // Has no cancelAt, so the same job object now runs through to the end.
    Recorder again;
    ASSERT_TRUE(job->sendJobNotifyingProgressFunction(RecordProgress, &again)) << S(job->jobError());
    EXPECT_TRUE(Exists(Folder("a@x.test", "Outgoing") + "/Q" + digits + "/data"));
    EXPECT_FALSE(Exists(Drafts() + "/Q" + digits));
}

// A send after a cancelled one starts uncancelled: when it fails before its packing, it answers with
// its own failure, not as cancelled.
TEST_F(SendTest, AFailureAfterACancelledSendIsNoCancel) {
    struct Case {
        const char* what;
        void (*spoil)(JobWrapper& job);
        const char* error;
    };
    const Case cases[] = {
        {"the draft cannot be saved (its text is too long)",
         [](JobWrapper& job) { job.setMessageText(QString(17 * 1024 * 1024, QLatin1Char('x'))); },
         "The message text is too long: a message can hold at most 16 MiB of text. "
         "Please shorten it, or send the text as an attached file."},
        {"no Outgoing folder to hand it to (no sender)", [](JobWrapper& job) { job.setSenderEmail(QString()); },
         "Failed to locate one of the job's data directories."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto job = Compose("a@x.test", "b@x.test");
        Recorder rec;
        rec.cancelAt = job.get();
        ASSERT_FALSE(job->sendJobNotifyingProgressFunction(RecordProgress, &rec));
        ASSERT_TRUE(job->wasPackingCancelled());
        c.spoil(*job);
        EXPECT_FALSE(job->sendJobNotifyingProgressFunction(nullptr, nullptr));
        EXPECT_FALSE(job->wasPackingCancelled());
        EXPECT_EQ(S(job->jobError()), c.error);
    }
}

TEST_F(SendTest, FailuresAnswerNoAndLeaveTheDraftInPlace) {
    // No sender: no Outgoing folder to hand the message to.
    auto job = Compose("", "b@x.test");
    const std::string digits = S(job->persistentJobID());
    EXPECT_FALSE(job->sendJobNotifyingProgressFunction(nullptr, nullptr));
    EXPECT_EQ(S(job->jobError()), "Failed to locate one of the job's data directories.");
    EXPECT_TRUE(Exists(Drafts() + "/Q" + digits + "/info"));

    // An attachment that vanished before packing.
    auto gone = Compose("a@x.test", "b@x.test");
    ASSERT_EQ(unlink((src + "/hello.txt").c_str()), 0);
    EXPECT_FALSE(gone->sendJobNotifyingProgressFunction(nullptr, nullptr));
    EXPECT_EQ(S(gone->jobError()).rfind("There was an error packing the files (", 0), 0u) << S(gone->jobError());
    EXPECT_NE(S(gone->jobError()).find(src + "/hello.txt"), std::string::npos) << "names the file";
    EXPECT_EQ(gone->jobLocation(), 4);
    EXPECT_TRUE(Exists(Drafts() + "/" + S(gone->nativeJobID()) + "/info"));
    EXPECT_FALSE(Exists(Folder("a@x.test", "Outgoing") + "/" + S(gone->nativeJobID())));

    // The packed message cannot be moved into Outgoing (a file stands where the folder belongs): the
    // send answers no, and the draft is back under its 'Q' name in Drafts, package and all.
    const std::string outgoing = Folder("a@x.test", "Outgoing");
    RemoveTestTree(outgoing);
    ASSERT_EQ(KXMkDirParents(outgoing.substr(0, outgoing.rfind('/')).c_str(), 0755), 0);
    ASSERT_TRUE(bool(std::ofstream(outgoing) << "in the way"));
    WriteAll(src + "/hello.txt", "Hello, world\n");
    auto blocked = Compose("a@x.test", "b@x.test");
    const std::string blockedDigits = S(blocked->persistentJobID());
    EXPECT_FALSE(blocked->sendJobNotifyingProgressFunction(nullptr, nullptr));
    EXPECT_FALSE(blocked->jobError().isEmpty());
    EXPECT_EQ(blocked->jobLocation(), 4);
    EXPECT_EQ(blocked->jobState(), 'Q');
    EXPECT_TRUE(Exists(Drafts() + "/Q" + blockedDigits + "/info"));
    EXPECT_FALSE(Exists(Drafts() + "/T" + blockedDigits));
}

// ---- the real engine, in processes of its own, with the test service ----

TEST_F(SendTest, RunningEngineDeliversTheQueuedMessage) {
    ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
    TestPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.PointClientAtPeer();
    setenv("QUARRYBOX_PollInterval", "1", 1);
    setenv("QUARRYBOX_WorkerTickMillis", "50", 1);
    const std::string rb = base + "/B";
    ASSERT_EQ(mkdir(rb.c_str(), 0755), 0);
    const std::string uidA = peer.CreateAccount("a@x.test", "pw-a"), uidB = peer.CreateAccount("b@x.test", "pw-b");
    ASSERT_FALSE(uidA.empty());
    ASSERT_FALSE(uidB.empty());
    WriteAll(base + "/A.accounts", "a@x.test\ta@x.test/PC\tpw-a\t" + uidA + "\n");
    WriteAll(base + "/B.accounts", "b@x.test\tb@x.test/PC\tpw-b\t" + uidB + "\n");

    auto job = Compose("a@x.test", "Bee <b@x.test>");
    ASSERT_TRUE(job->sendJobNotifyingProgressFunction(nullptr, nullptr)) << S(job->jobError());

    EngineProcess a, b;
    ASSERT_TRUE(a.Start({"--root", root, "--accounts", base + "/A.accounts"}));
    ASSERT_TRUE(b.Start({"--root", rb, "--accounts", base + "/B.accounts"}));
    std::string id;
    ASSERT_TRUE(WaitFor([&] {
        PeerJson jobs = peer.Jobs();
        if (jobs.size() == 1) id = jobs[size_t(0)]["id"].AsString();
        return !id.empty();
    }, engine_runner::kEngineWaitMs));
    const std::string inbox = rb + "/b@x.test/Inbox/" + id;
    const std::string sent = root + "/a@x.test/Sent/" + id;
    ASSERT_TRUE(WaitFor([&] {
        return Exists(inbox + "/files/folder/sub/empty") && !Exists(inbox + "/data") && Exists(sent + "/info");
    }, engine_runner::kEngineWaitMs));
    EXPECT_EQ(ReadAll(inbox + "/letter"), "Holiday pictures\nHere they are.\n");
    for (auto& [rel, bytes] : files) EXPECT_EQ(ReadAll(inbox + "/files/" + rel), bytes) << rel;
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);

    // What arrived reads back through the model as a received message in B's InBox.
    ClientDirWrapper::sharedInstance()->setRootDirectoryPath(Q(rb));
    auto received = JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("b@x.test"), 0, Q(id));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(S(received->senderEmail()), "a@x.test");
    EXPECT_EQ(S(received->messageSubject()), "Holiday pictures");
    EXPECT_EQ(received->attachmentCount(), 3);
    const std::string saveTo = base + "/saved";
    ASSERT_EQ(mkdir(saveTo.c_str(), 0755), 0);
    EXPECT_TRUE(received->extractAttachmentsToPath(Q(saveTo), nullptr, nullptr));
    EXPECT_EQ(ReadAll(saveTo + "/folder/sub/deep.bin"), files[3].second);
    peer.Stop();
}

}  // namespace
