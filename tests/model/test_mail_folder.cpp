// A mail folder's messages: what a loaded message costs, the refresh that reads again only what changed
// on disk, and the attachment writers working on a loaded (exactly sized) list.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <QThread>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "JobWrapper.h"
#include "MailFolder.h"
#include "crypto.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator does not report through mallinfo2; its own count does (libasan, libtsan).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

using namespace model_test;

namespace {

// Heap bytes in use, from whichever allocator the program runs with.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class MailFolderTest : public RootFixture {
protected:
    void SetUp() override {
        RootFixture::SetUp();
        ASSERT_NE(ClientDirWrapper::sharedInstance()->accounts(), nullptr);  // makes ROOT/Drafts
    }
    // A saved draft with the given subject and attachments (files made beside the root).
    std::string Save(const std::string& subject, int attachments = 0) {
        JobWrapper job;
        job.setSenderEmail(QStringLiteral("a@x.test"));
        job.setRecipientEmails(QStringLiteral("b@x.test"));
        job.setMessageSubject(Q(subject));
        job.setMessageText(QStringLiteral("body of ") + Q(subject));
        QStringList paths;
        for (int i = 0; i < attachments; ++i) {
            const std::string p = base + "/" + subject + "-" + std::to_string(i) + ".txt";
            WriteAll(p, "attached");
            paths << Q(p);
        }
        bool forks = false;
        if (!paths.isEmpty()) {
            EXPECT_TRUE(job.addAttachmentsWithFullPaths(paths, &forks)) << S(job.jobError());
        }
        EXPECT_TRUE(job.saveJobToDisk()) << S(job.jobError());
        return S(job.nativeJobID());
    }
    // Messages by identifier, as the folder holds them now.
    static std::map<std::string, JobWrapper*> ById(MailFolder& folder) {
        std::map<std::string, JobWrapper*> out;
        for (const auto& j : folder.jobWrappers()) out[S(j->nativeJobID())] = j.get();
        return out;
    }
    // A file changed within the file system's granule of the folder's reading is always read again. The
    // tests that check which messages are kept wait (a few milliseconds where file times are fine) until
    // the clock has passed every file time made so far by that much.
    void LetTheFileClockTick() { EXPECT_TRUE(WaitForFileTimesToSettle(base)) << "the coarse clock did not move"; }
};

TEST_F(MailFolderTest, RefreshShowsAddedRemovedAndChangedMessagesAndKeepsTheRest) {
    const std::string kept = Save("kept");
    const std::string gone = Save("gone");
    const std::string read = Save("read");
    const std::string edited = Save("edited");
    auto folder = MailFolder::sharedDraftsFolder();
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(folder->refresh()) << "nothing loaded yet, nothing to refresh";
    ASSERT_EQ(folder->totalMessageCount(), 4);
    LetTheFileClockTick();
    folder->refresh();  // files made within the clock's tick are read again once
    const auto before = ById(*folder);
    EXPECT_FALSE(folder->refresh());
    EXPECT_EQ(ById(*folder), before) << "no change: the same objects";

    // One message goes, one is marked read by another object, one gets a new letter of the same
    // length, one comes; the state and letter rewrites keep size and inode.
    ASSERT_TRUE(ClientDirWrapper::sharedInstance()->removeJobDirForEmail(QString(), JOB_LOC_DRAFTS, Q(gone)));
    ASSERT_EQ(FlashJobStateToFile(1, (Drafts() + "/" + read + "/info").c_str()), 0);
    ASSERT_EQ(SaveJobLetterToFile("EDITED", "body of EDITED", (Drafts() + "/" + edited + "/letter").c_str()), 0);
    const std::string added = Save("added");
    ASSERT_TRUE(folder->refresh());
    const auto after = ById(*folder);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after.count(gone), 0u);
    ASSERT_EQ(after.count(added), 1u);
    EXPECT_EQ(S(after.at(added)->messageSubject()), "added");
    EXPECT_EQ(after.at(kept), before.at(kept)) << "an untouched message keeps its object";
    EXPECT_TRUE(after.at(read)->isMarkedAsRead());
    EXPECT_EQ(S(after.at(edited)->messageSubject()), "EDITED");
    EXPECT_EQ(folder->unreadMessageCount(), 3);
}

TEST_F(MailFolderTest, ARewriteInTheSameClockTickIsNeverMissed) {
    const std::string id = Save("same tick");
    auto folder = MailFolder::sharedDraftsFolder();
    ASSERT_EQ(folder->unreadMessageCount(), 1);
    // Same size, same inode, quite possibly the same file time as the save a moment ago.
    ASSERT_EQ(FlashJobStateToFile(1, (Drafts() + "/" + id + "/info").c_str()), 0);
    folder->refresh();
    EXPECT_EQ(folder->unreadMessageCount(), 0);
}

TEST_F(MailFolderTest, EntriesThatAreNoMessagesStayOutAndComeInOnceComplete) {
    const std::string id = Save("real");
    WriteAll(Drafts() + "/stray-file", "x");
    ASSERT_EQ(mkdir((Drafts() + "/Q42").c_str(), 0755), 0);  // a message still being written
    auto folder = MailFolder::sharedDraftsFolder();
    ASSERT_EQ(folder->totalMessageCount(), 1);
    LetTheFileClockTick();
    folder->refresh();
    EXPECT_FALSE(folder->refresh());
    // The half-made message becomes whole: its info names it.
    JobStru job;
    MallocJobStru(&job);
    ASSERT_EQ(GetJobInfoFromFile((Drafts() + "/" + id + "/info").c_str(), &job), 0);
    snprintf(job.jobId, kJobIdSize, "Q42");
    ASSERT_EQ(SaveJobInfoFile(&job, (Drafts() + "/Q42/info").c_str()), 0);
    FreeJobStru(&job);
    EXPECT_TRUE(folder->refresh());
    EXPECT_EQ(folder->totalMessageCount(), 2);
}

// What this program's own safety steps leave in a folder is never a message: a delete cut short (the
// whole message under the removal mark, info and all), a killed writer's temporary holding a whole info,
// and a package kept on purpose beside a message.
TEST_F(MailFolderTest, LeftoversOfDeletesAndWritersAreNoMessages) {
    const std::string id = Save("real");
    const std::string cut = Drafts() + "/" + KX_REMOVAL_PREFIX + "Ab3dE6gH";
    ASSERT_EQ(mkdir(cut.c_str(), 0755), 0);
    JobStru job;
    MallocJobStru(&job);
    ASSERT_EQ(GetJobInfoFromFile((Drafts() + "/" + id + "/info").c_str(), &job), 0);
    snprintf(job.jobId, kJobIdSize, "Q77");
    ASSERT_EQ(SaveJobInfoFile(&job, (cut + "/info").c_str()), 0);
    ASSERT_EQ(SaveJobInfoFile(&job, (Drafts() + "/" + KX_TEMP_PREFIX + "Zz9Yy8Xw.info").c_str()), 0);
    FreeJobStru(&job);
    WriteAll(Drafts() + "/" + id + "/data.kept", "");
    auto folder = MailFolder::sharedDraftsFolder();
    EXPECT_EQ(folder->totalMessageCount(), 1);
    ASSERT_EQ(ById(*folder).count(id), 1u);
    EXPECT_EQ(ById(*folder).count("Q77"), 0u);
}

// After a message was read, only a change to one of its own files has it read again: what else lands
// in its directory (the package, a save's first step) keeps the object. Each change is made once right
// after the read and once after a refresh has looked at the message.
TEST_F(MailFolderTest, RefreshReadsAgainOnlyWhatChangedInTheMessagesOwnFiles) {
    struct Case {
        const char* name;
        void (*change)(const std::string& dir);
        bool readAgain;
        const char* subject;  // after the refresh
        bool read;            // marked as read after the refresh
    };
    const Case cases[] = {
        {"its package arrives beside it", [](const std::string& d) { WriteAll(d + "/data", "package"); }, false,
         "msg", false},
        {"a save begins: info.bak beside a readable info",
         [](const std::string& d) { ASSERT_EQ(CopyJobInfoFile((d + "/info").c_str(), (d + "/info.bak").c_str()), 0); },
         false, "msg", false},
        {"marked as read by another object",
         [](const std::string& d) { ASSERT_EQ(FlashJobStateToFile(1, (d + "/info").c_str()), 0); }, true, "msg", true},
        {"a new letter",
         [](const std::string& d) { ASSERT_EQ(SaveJobLetterToFile("NEW", "new body", (d + "/letter").c_str()), 0); },
         true, "NEW", false},
        {"the letter removed", [](const std::string& d) { ASSERT_EQ(unlink((d + "/letter").c_str()), 0); }, true, "",
         false},
        {"info saved again",
         [](const std::string& d) {
             JobStru job;
             MallocJobStru(&job);
             ASSERT_EQ(GetJobInfoFromFile((d + "/info").c_str(), &job), 0);
             job.states = 1;
             ASSERT_EQ(SaveJobInfoFile(&job, (d + "/info").c_str()), 0);
             FreeJobStru(&job);
         },
         true, "msg", true},
    };
    for (const Case& c : cases) {
        for (const bool refreshedFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (refreshedFirst ? ", after a refresh" : ", right after the read"));
            const std::string id = Save("msg");
            const std::string dir = Drafts() + "/" + id;
            LetTheFileClockTick();
            auto folder = MailFolder::sharedDraftsFolder();
            ASSERT_EQ(folder->totalMessageCount(), 1);
            JobWrapper* before = folder->jobWrappers().front().get();
            if (refreshedFirst) {
                EXPECT_FALSE(folder->refresh());
                ASSERT_EQ(folder->jobWrappers().front().get(), before);
            }
            c.change(dir);
            EXPECT_EQ(folder->refresh(), c.readAgain);
            ASSERT_EQ(folder->totalMessageCount(), 1);
            const auto& after = folder->jobWrappers().front();
            EXPECT_EQ(after.get() != before, c.readAgain);
            EXPECT_EQ(S(after->messageSubject()), c.subject);
            EXPECT_EQ(after->isMarkedAsRead(), c.read);
            ASSERT_TRUE(ClientDirWrapper::sharedInstance()->removeJobDirForEmail(QString(), JOB_LOC_DRAFTS, Q(id)));
        }
    }
}

// While info does not read, the message comes from info.bak, and a change of info.bak or the return of
// info is seen; the files are looked at as they were read.
TEST_F(MailFolderTest, AMessageReadFromItsBackupFollowsTheBackupUntilInfoIsBack) {
    const std::string id = Save("msg");
    const std::string dir = Drafts() + "/" + id;
    JobStru record;
    MallocJobStru(&record);
    ASSERT_EQ(GetJobInfoFromFile((dir + "/info").c_str(), &record), 0);
    const std::string scratch = base + "/scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    // The message's info text with another recipient, put in place whole as a save would.
    auto saveWithRecipient = [&](const char* recipient, const std::string& infoPath) {
        snprintf(record.receiverEmail[0], kJobTextSize, "%s", recipient);
        snprintf(record.receiverAcct[0], kJobTextSize, "%s/PC", recipient);
        ASSERT_EQ(SaveJobInfoFile(&record, (scratch + "/info").c_str()), 0);
        ASSERT_EQ(CopyJobInfoFile((scratch + "/info").c_str(), infoPath.c_str()), 0);
    };
    saveWithRecipient("first@x.test", dir + "/info.bak");
    WriteAll(dir + "/info", "torn");
    LetTheFileClockTick();
    auto folder = MailFolder::sharedDraftsFolder();
    ASSERT_EQ(folder->totalMessageCount(), 1);
    EXPECT_EQ(folder->jobWrappers().front()->recipientEmails(), QStringList{QStringLiteral("first@x.test")});
    EXPECT_FALSE(folder->refresh());

    saveWithRecipient("second@x.test", dir + "/info.bak");
    EXPECT_TRUE(folder->refresh());
    ASSERT_EQ(folder->totalMessageCount(), 1);
    EXPECT_EQ(folder->jobWrappers().front()->recipientEmails(), QStringList{QStringLiteral("second@x.test")});

    // The repair puts info back and removes the backup.
    ASSERT_EQ(rename((dir + "/info.bak").c_str(), (dir + "/info").c_str()), 0);
    EXPECT_TRUE(folder->refresh());
    ASSERT_EQ(folder->totalMessageCount(), 1);
    EXPECT_EQ(folder->jobWrappers().front()->recipientEmails(), QStringList{QStringLiteral("second@x.test")});
    EXPECT_EQ(S(folder->jobWrappers().front()->messageSubject()), "msg");
    FreeJobStru(&record);
}

// What stands at a message's file names is outside input: a link is never followed, a FIFO never
// waited on, a folder never read as a file. The message still lists when its info reads.
TEST_F(MailFolderTest, PlantedFilesInAMessageAreNeitherFollowedNorWaitedOn) {
    enum Kind { kLink, kFifo, kFolder };
    struct Case {
        const char* file;
        Kind kind;
        bool listed;
    };
    const Case cases[] = {
        {"info.state", kLink, true}, {"info.state", kFifo, true}, {"info.state", kFolder, true},
        {"letter", kLink, true},     {"letter", kFifo, true},     {"letter", kFolder, true},
        {"info", kLink, false},      {"info", kFifo, false},      {"info", kFolder, false},
    };
    const std::string outside = base + "/outside";
    WriteAll(outside, "1 followed\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.kind));
        const std::string id = Save("msg");
        const std::string path = Drafts() + "/" + id + "/" + c.file;
        ASSERT_EQ(unlink(path.c_str()), 0);
        const int made = c.kind == kLink   ? symlink(outside.c_str(), path.c_str())
                         : c.kind == kFifo ? mkfifo(path.c_str(), 0600)
                                           : mkdir(path.c_str(), 0755);
        ASSERT_EQ(made, 0);
        auto folder = MailFolder::sharedDraftsFolder();
        ASSERT_EQ(folder->totalMessageCount(), c.listed ? 1 : 0);
        if (c.listed) {
            const auto& job = folder->jobWrappers().front();
            EXPECT_FALSE(job->isMarkedAsRead());
            EXPECT_NE(S(job->messageSubject()), "1 followed");
        }
        ASSERT_TRUE(ClientDirWrapper::sharedInstance()->removeJobDirForEmail(QString(), JOB_LOC_DRAFTS, Q(id)));
    }
}

// A loaded message costs its texts and a bounded record, not fixed buffers for 51 names.
TEST_F(MailFolderTest, LoadedMessagesCostLittleBeyondTheirTexts) {
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) Save("m" + std::to_string(i), 3);
    auto folder = MailFolder::sharedDraftsFolder();
    const size_t before = HeapInUse();
    ASSERT_EQ(folder->totalMessageCount(), kMessages);
    const size_t after = HeapInUse();
    size_t texts = 0;
    for (const auto& j : folder->jobWrappers()) {
        const JobStru& r = j->nativeJob();
        EXPECT_EQ(j->attachmentCount(), 3);
        texts += strlen(r.subject) + 1 + strlen(r.msg) + 1;
        for (int i = 0; i < j->attachmentCount(); ++i) texts += strlen(r.attachmentInfo->attFileName[i]) + 1;
    }
    ASSERT_GT(after, before);
    EXPECT_LE((after - before - texts) / kMessages, 16384u);
}

// Adding, removing, forwarding, saving: every writer of a loaded draft's names keeps them whole.
TEST_F(MailFolderTest, LoadedDraftsTakeNewAndLongAttachmentNames) {
    const std::string id = Save("draft", 2);
    auto loaded = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), JOB_LOC_DRAFTS, Q(id));
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->attachmentCount(), 2);
    // A path far longer than the names the list was loaded with.
    std::string deep = base;
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(200, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string longFile = deep + "/long.txt";
    WriteAll(longFile, "long");
    const QString first = loaded->attachmentPathAtIndex(0);
    const QString second = loaded->attachmentPathAtIndex(1);
    bool forks = false;
    ASSERT_TRUE(loaded->addAttachmentsWithFullPaths({Q(longFile)}, &forks)) << S(loaded->jobError());
    ASSERT_TRUE(loaded->removeAttachmentWithFullPath(first));
    ASSERT_EQ(loaded->attachmentCount(), 2);
    EXPECT_EQ(loaded->attachmentPathAtIndex(0), second);
    EXPECT_EQ(S(loaded->attachmentPathAtIndex(1)), longFile);

    auto forward = loaded->forwardingJob();
    ASSERT_NE(forward, nullptr);
    ASSERT_EQ(forward->attachmentCount(), 2);
    EXPECT_EQ(S(forward->attachmentPathAtIndex(1)), longFile);

    ASSERT_TRUE(loaded->saveJobToDisk()) << S(loaded->jobError());
    auto again = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), JOB_LOC_DRAFTS, loaded->nativeJobID());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->attachmentCount(), 2);
    EXPECT_EQ(again->attachmentPathAtIndex(0), second);
    EXPECT_EQ(S(again->attachmentPathAtIndex(1)), longFile);
    EXPECT_EQ(again->attachmentSizeAtIndex(1), 4u);
}

// A big folder's messages are read on several threads; what the folder then holds is exactly what one
// thread reads: the same messages in the directory's order, field for field, every stamp alike, and
// the damaged and foreign ones dropped alike. Each thread count is tried, including more threads than
// the process has CPUs, the automatic choice, and threads that cannot be started (the caller reads
// their parts).
TEST_F(MailFolderTest, AFolderReadOnSeveralThreadsHoldsWhatOneThreadReads) {
    struct ThreadsBack {
        ~ThreadsBack() { MailFolder::setReadThreadsForTesting(0); }
    } threadsBack;
    enum Kind { kWhole, kTornInfo, kForeignId, kFromBackup, kOnlyBackup, kNoLetter, kFifoLetter, kNoState, kCount };
    constexpr int kMessages = 1200;
    size_t expected = 0;
    std::vector<std::string> names;
    for (int n = 0; n < kMessages; ++n) {
        const Kind kind = static_cast<Kind>(n % kCount);
        const std::string id = "Q" + std::to_string(1000000 + n * 7919 % kMessages);
        const std::string dir = Drafts() + "/" + id;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        names.push_back(id);
        JobStru job;
        MallocJobStru(&job);
        MallocCompactAttachmentInfoForJob(&job);
        snprintf(job.jobId, kJobIdSize, "%s", kind == kForeignId ? "Q42" : id.c_str());
        snprintf(job.senderAcct, kJobTextSize, "s%d@x.test/PC", n);
        snprintf(job.senderEmail, kJobTextSize, "s%d@x.test", n);
        job.nReceivers = 1 + n % 3;
        for (int r = 0; r < job.nReceivers; ++r) {
            snprintf(job.receiverAcct[r], kJobTextSize, "r%d.%d@x.test/PC", n, r);
            snprintf(job.receiverEmail[r], kJobTextSize, "r%d.%d@x.test", n, r);
        }
        job.fileSize = 1000u + static_cast<uint32_t>(n);
        job.uIndex = n;
        job.states = n % 2;
        SetAttachmentCount(job.attachmentInfo, n % 4);
        for (int a = 0; a < n % 4; ++a) {
            SetAttachmentName(job.attachmentInfo, a, ("file " + std::to_string(n) + "." + std::to_string(a)).c_str());
            job.attachmentInfo->attFileSize[a] = static_cast<uint32_t>(n * 10 + a);
        }
        // The stored form, written without the savers' syncs so that a big folder is made quickly.
        char text[kJobInfoBufSize];
        ASSERT_EQ(SerializeJobInfoToBuf(&job, text, 0, sizeof text), 0);
        std::vector<unsigned char> packed(compressBound(strlen(text)));
        uLongf len = packed.size();
        ASSERT_EQ(compress(packed.data(), &len, reinterpret_cast<const Bytef*>(text), strlen(text)), Z_OK);
        ApplyXOR(packed.data(), static_cast<int>(len));
        const std::string info(reinterpret_cast<const char*>(packed.data()), len);
        WriteAll(dir + (kind == kFromBackup || kind == kOnlyBackup ? "/info.bak" : "/info"), info);
        if (kind == kTornInfo || kind == kFromBackup) WriteAll(dir + "/info", info.substr(0, info.size() / 2));
        if (kind != kNoState) WriteAll(dir + "/info.state", std::to_string(job.states));
        if (kind == kFifoLetter)
            ASSERT_EQ(mkfifo((dir + "/letter").c_str(), 0600), 0);
        else if (kind != kNoLetter)
            WriteAll(dir + "/letter", "subject " + std::to_string(n) + "\r\nbody of " + std::to_string(n) + "\n");
        FreeJobStru(&job);
        if (kind != kTornInfo && kind != kForeignId) ++expected;
    }
    WriteAll(Drafts() + "/not a message", "x");
    LetTheFileClockTick();

    MailFolder::setReadThreadsForTesting(1);
    auto serial = MailFolder::sharedDraftsFolder();
    const JobWrapperList& want = serial->jobWrappers();
    ASSERT_EQ(want.size(), expected);
    struct Run {
        int threads;
        int startable;
    };
    for (const Run run : {Run{2, -1}, Run{3, -1}, Run{4, -1}, Run{7, -1}, Run{0, -1}, Run{4, 1}, Run{4, 0}}) {
        SCOPED_TRACE("threads " + std::to_string(run.threads) + ", startable " + std::to_string(run.startable));
        MailFolder::setReadThreadsForTesting(run.threads, run.startable);
        auto folder = MailFolder::sharedDraftsFolder();
        const JobWrapperList& got = folder->jobWrappers();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const JobWrapper& a = *want[i];
            const JobWrapper& b = *got[i];
            SCOPED_TRACE(S(a.nativeJobID()));
            ASSERT_EQ(b.nativeJobID(), a.nativeJobID());
            EXPECT_EQ(b.thread(), QThread::currentThread()) << "every object belongs to the main thread";
            EXPECT_EQ(b.messageSubject(), a.messageSubject());
            EXPECT_EQ(b.messageText(), a.messageText());
            EXPECT_EQ(b.senderEmail(), a.senderEmail());
            EXPECT_EQ(b.recipientEmails(), a.recipientEmails());
            EXPECT_EQ(b.isMarkedAsRead(), a.isMarkedAsRead());
            EXPECT_EQ(b.jobEmailAddress(), a.jobEmailAddress());
            EXPECT_EQ(b.jobLocation(), a.jobLocation());
            EXPECT_EQ(b.messageKey(), a.messageKey());
            const JobStru& ra = a.nativeJob();
            const JobStru& rb = b.nativeJob();
            EXPECT_EQ(rb.fileSize, ra.fileSize);
            EXPECT_EQ(rb.uIndex, ra.uIndex);
            EXPECT_EQ(rb.states, ra.states);
            EXPECT_STREQ(rb.senderAcct, ra.senderAcct);
            ASSERT_EQ(b.attachmentCount(), a.attachmentCount());
            for (int k = 0; k < a.attachmentCount(); ++k) {
                EXPECT_STREQ(AttachmentNameAt(rb.attachmentInfo, k), AttachmentNameAt(ra.attachmentInfo, k));
                EXPECT_EQ(b.attachmentSizeAtIndex(k), a.attachmentSizeAtIndex(k));
            }
            // A message whose info file is gone is dated when it is read, not from a file.
            if (folder->stampForTesting(S(a.nativeJobID()))->info.present) {
                EXPECT_EQ(b.lastModifiedMSecsSinceEpoch(), a.lastModifiedMSecsSinceEpoch());
            }
        }
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const MailFolder::MessageStamp* x = serial->stampForTesting(name);
            const MailFolder::MessageStamp* y = folder->stampForTesting(name);
            ASSERT_NE(x, nullptr);
            ASSERT_NE(y, nullptr);
            EXPECT_TRUE(y->sameFiles(*x));
            EXPECT_FALSE(y->unsettled);
            EXPECT_EQ(y->withBackup, x->withBackup);
            EXPECT_EQ(y->folderKnown, x->folderKnown);
        }
        // The stamps decide a refresh as the serial ones do: nothing changed, nothing read again.
        const JobWrapperList before = got;
        EXPECT_FALSE(folder->refresh());
        EXPECT_EQ(folder->jobWrappers(), before);
    }
}

// A refresh checks a big folder's messages on several threads; it keeps, reads again and drops exactly
// what one thread does, in the same order, and leaves the same stamps. The changes cover each answer of
// the check: a directory that stands, one that changed around files that did not (something came and
// went beside them), changed files, a message gone and one new, and a message that was never readable.
TEST_F(MailFolderTest, ARefreshOnSeveralThreadsKeepsAndReadsAgainWhatOneThreadDoes) {
    struct ThreadsBack {
        ~ThreadsBack() { MailFolder::setReadThreadsForTesting(0); }
    } threadsBack;
    std::vector<std::string> ids;
    for (int n = 0; n < 24; ++n) ids.push_back(Save("m" + std::to_string(n)));
    ASSERT_EQ(mkdir((Drafts() + "/Q404").c_str(), 0755), 0);  // no files: never loads
    LetTheFileClockTick();
    struct Run {
        int threads;
        int startable;
        std::shared_ptr<MailFolder> folder;
        std::map<std::string, JobWrapper*> before;
    };
    std::vector<Run> runs = {{1, -1, nullptr, {}}, {2, -1, nullptr, {}}, {4, -1, nullptr, {}},
                             {7, -1, nullptr, {}}, {4, 1, nullptr, {}},  {4, 0, nullptr, {}}};
    for (Run& run : runs) {
        MailFolder::setReadThreadsForTesting(run.threads, run.startable);
        run.folder = MailFolder::sharedDraftsFolder();
        ASSERT_EQ(run.folder->totalMessageCount(), 24);
        EXPECT_FALSE(run.folder->refresh());  // takes the directories' stamps
        run.before = ById(*run.folder);
    }
    ASSERT_TRUE(ClientDirWrapper::sharedInstance()->removeJobDirForEmail(QString(), JOB_LOC_DRAFTS, Q(ids[3])));
    ASSERT_EQ(FlashJobStateToFile(1, (Drafts() + "/" + ids[7] + "/info").c_str()), 0);
    ASSERT_EQ(SaveJobLetterToFile("NEW", "new body", (Drafts() + "/" + ids[11] + "/letter").c_str()), 0);
    const std::string stray = Drafts() + "/" + ids[15] + "/stray";
    WriteAll(stray, "x");
    ASSERT_EQ(unlink(stray.c_str()), 0);
    const std::string added = Save("added");
    // More names than the last listing had room for: the names beyond it are checked after the listing.
    for (int n = 0; n < 4; ++n) WriteAll(Drafts() + "/not a message " + std::to_string(n), "x");
    LetTheFileClockTick();

    const Run& serial = runs.front();
    MailFolder::setReadThreadsForTesting(1);
    ASSERT_TRUE(serial.folder->refresh());
    const JobWrapperList& want = serial.folder->jobWrappers();
    ASSERT_EQ(want.size(), 24u);
    const auto kept = ById(*serial.folder);
    EXPECT_EQ(kept.at(ids[0]), serial.before.at(ids[0])) << "an untouched message keeps its object";
    EXPECT_EQ(kept.at(ids[15]), serial.before.at(ids[15])) << "files that stand keep their message";
    EXPECT_NE(kept.at(ids[7]), serial.before.at(ids[7]));
    EXPECT_EQ(S(kept.at(ids[11])->messageSubject()), "NEW");
    for (size_t r = 1; r < runs.size(); ++r) {
        const Run& run = runs[r];
        SCOPED_TRACE("threads " + std::to_string(run.threads) + ", startable " + std::to_string(run.startable));
        MailFolder::setReadThreadsForTesting(run.threads, run.startable);
        ASSERT_TRUE(run.folder->refresh());
        const JobWrapperList& got = run.folder->jobWrappers();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string id = S(want[i]->nativeJobID());
            SCOPED_TRACE(id);
            ASSERT_EQ(S(got[i]->nativeJobID()), id);
            EXPECT_EQ(got[i]->thread(), QThread::currentThread()) << "every object belongs to the main thread";
            EXPECT_EQ(got[i]->messageSubject(), want[i]->messageSubject());
            EXPECT_EQ(got[i]->isMarkedAsRead(), want[i]->isMarkedAsRead());
            const bool serialKept = serial.before.count(id) && serial.before.at(id) == want[i].get();
            const bool threadedKept = run.before.count(id) && run.before.at(id) == got[i].get();
            EXPECT_EQ(threadedKept, serialKept);
        }
        for (const std::string& name : ids) {
            SCOPED_TRACE(name);
            const MailFolder::MessageStamp* x = serial.folder->stampForTesting(name);
            const MailFolder::MessageStamp* y = run.folder->stampForTesting(name);
            ASSERT_EQ(y == nullptr, x == nullptr);
            if (!x) continue;
            EXPECT_TRUE(y->sameFiles(*x));
            EXPECT_EQ(y->unsettled, x->unsettled);
            EXPECT_EQ(y->withBackup, x->withBackup);
            EXPECT_EQ(y->folderKnown, x->folderKnown);
            EXPECT_TRUE(y->folder == x->folder);
        }
        EXPECT_EQ(run.folder->stampForTesting("Q404") == nullptr, serial.folder->stampForTesting("Q404") == nullptr);
        EXPECT_NE(run.folder->stampForTesting(added), nullptr);
    }
}

// The message saved again with a new subject, as a message window saves it: info and letter replaced.
void SaveSubject(const std::string& id, const char* subject) {
    auto job = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), JOB_LOC_DRAFTS, Q(id));
    ASSERT_NE(job, nullptr);
    job->setMessageSubject(QString::fromLatin1(subject));
    ASSERT_TRUE(job->saveJobToDisk()) << S(job->jobError());
}

// File times and clock readings the test chooses, so that the rule is tried for every file system's
// granule on whatever this one keeps. A time that lies within the granule of the reading taken before
// the read may be that of a change made after it: the message is read again until its time lies clearly
// before a reading. A time clearly before is trusted, and the message is not read again. On a file
// server, whose clock may lag, a time is trusted only once it lies seconds before the reading.
TEST_F(MailFolderTest, ATimeWithinTheFileSystemsGranuleOfTheReadIsReadAgain) {
    struct TimesBack {
        ~TimesBack() {
            MailFolder::setTimesForTesting(nullptr, nullptr);
            MailFolder::setOnFileServerForTesting(false);
        }
    } timesBack;
    struct Case {
        const char* what;
        struct timespec files, reading;
        bool trusted;
        bool onServer = false;
    };
    const Case cases[] = {
        {"whole seconds, a read later in the same second", {1000, 0}, {1000, 200000000}, false},
        {"whole seconds, a read in the next second (FAT keeps two)", {1000, 0}, {1001, 900000000}, false},
        {"whole seconds, a read two seconds later", {1000, 0}, {1002, 0}, true},
        {"hundredths, a read within the hundredth", {1000, 10000000}, {1000, 15000000}, false},
        {"hundredths, a read a hundredth later", {1000, 10000000}, {1000, 20000000}, true},
        {"nanoseconds, a read at the same time", {1000, 123456789}, {1000, 123456789}, false},
        {"nanoseconds, a read a clock tick later", {1000, 123456789}, {1000, 127456789}, true},
        {"on a file server, a read a second later", {1000, 123456789}, {1001, 123456789}, false, true},
        {"on a file server, a read six seconds later", {1000, 123456789}, {1006, 123456789}, true, true},
    };
    for (const Case& c : cases) {
        for (const bool refreshedFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (refreshedFirst ? ", after a refresh" : ", right after the read"));
            const std::string id = Save("old");
            MailFolder::setTimesForTesting(&c.files, &c.reading);
            MailFolder::setOnFileServerForTesting(c.onServer);
            auto folder = MailFolder::sharedDraftsFolder();
            ASSERT_EQ(folder->totalMessageCount(), 1);
            JobWrapper* const first = folder->jobWrappers().front().get();
            if (refreshedFirst) folder->refresh();
            if (c.trusted) {
                EXPECT_FALSE(folder->refresh());
                EXPECT_EQ(folder->jobWrappers().front().get(), first) << "an untouched message is not read again";
            } else {
                // Saved again within the same granule: the times stay what they were.
                SaveSubject(id, "new");
                folder->refresh();
                ASSERT_EQ(folder->totalMessageCount(), 1);
                EXPECT_EQ(S(folder->jobWrappers().front()->messageSubject()), "new");
            }
            MailFolder::setTimesForTesting(nullptr, nullptr);
            MailFolder::setOnFileServerForTesting(false);
            ASSERT_TRUE(ClientDirWrapper::sharedInstance()->removeJobDirForEmail(QString(), JOB_LOC_DRAFTS, Q(id)));
        }
    }
}

// The client root on a small file system that keeps whole seconds (ext4 with 128-byte inodes, as made
// below 512 MB and by a converted ext3), loop-mounted; skipped where it cannot be made or mounted.
class WholeSecondFolderTest : public MailFolderTest {
protected:
    std::unique_ptr<WholeSecondMount> image;
    void SetUp() override {
        RootFixture::SetUp();
        image = std::make_unique<WholeSecondMount>(base);
        if (!image->mounted()) GTEST_SKIP() << image->why();
        root = image->path() + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(Q(root));
        ASSERT_EQ(SetKXRootDir(root.c_str()), 0);
        ASSERT_NE(ClientDirWrapper::sharedInstance()->accounts(), nullptr);
    }
    void TearDown() override {
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(QString());
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        image.reset();
        RootFixture::TearDown();
    }
};

// A save, and the engine's rewrite of a message's state, made in the same second as the read before
// them get the time that read saw: the refresh reads the message again all the same.
TEST_F(WholeSecondFolderTest, ASaveInTheSecondOfTheReadIsSeenByTheNextRefresh) {
    const std::string id = Save("old");
    auto folder = MailFolder::sharedDraftsFolder();
    ASSERT_EQ(folder->totalMessageCount(), 1);
    ASSERT_FALSE(folder->jobWrappers().front()->isMarkedAsRead());
    SaveSubject(id, "new");
    folder->refresh();
    ASSERT_EQ(folder->totalMessageCount(), 1);
    EXPECT_EQ(S(folder->jobWrappers().front()->messageSubject()), "new");

    ASSERT_EQ(FlashJobStateToFile(1, (Drafts() + "/" + id + "/info").c_str()), 0);
    folder->refresh();
    EXPECT_TRUE(folder->jobWrappers().front()->isMarkedAsRead());
}

}  // namespace
