#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "client_globals.h"
#include "jobstru.h"

namespace {

TEST(JobStru, FreshRecordDefaults) {
    JobStru job;
    MallocJobStru(&job);
    EXPECT_STREQ(job.jobId, "");
    EXPECT_STREQ(job.receiverEmail[9], "");
    EXPECT_STREQ(job.version, "1.6");
    EXPECT_EQ(job.dataRouterPort, 80);
    EXPECT_EQ(job.dataSock, -1);
    EXPECT_EQ(job.fileOffset.load(), 0xFFFFFFFFu);
    EXPECT_EQ(job.uIndex, 0);
    EXPECT_EQ(job.encryptalg, 0);
    EXPECT_EQ(job.attachmentInfo, nullptr);
    EXPECT_EQ(job.subject, nullptr);
    EXPECT_EQ(job.encryptState, nullptr);
    FreeJobStru(&job);
}

// The fields get marked values first, so whatever still holds its mark after the free and a second
// allocation was kept, and whatever reads as default was reset.
TEST(JobStru, FreeKeepsStatesAndAlgorithmOnly) {
    JobStru job;
    MallocJobStru(&job);
    job.states = 1;
    job.encryptalg = 1;
    job.status = 70;
    job.fileOffset = 16;
    job.sleepTime = 9;
    job.dataSock = 5;
    strcpy(job.jobId, "77");
    MallocAttachmentInfoForJob(&job);
    job.subject = strdup("s");
    FreeJobStru(&job);
    EXPECT_EQ(job.jobId, nullptr);
    EXPECT_EQ(job.attachmentInfo, nullptr);
    EXPECT_EQ(job.subject, nullptr);
    MallocJobStru(&job);
    EXPECT_EQ(job.states, 1);
    EXPECT_EQ(job.encryptalg, 1);
    EXPECT_EQ(job.status, 0);
    EXPECT_EQ(job.fileOffset.load(), 0xFFFFFFFFu);
    EXPECT_EQ(job.sleepTime.load(), 0u);
    EXPECT_EQ(job.dataSock, -1);
    EXPECT_STREQ(job.jobId, "");
    FreeJobStru(&job);
}

// A text that a caller points at a block of its own (instead of writing into the record's) is freed with
// the record, and the record's own texts are not freed one by one; ASan and LSan check both.
TEST(JobStru, TextReplacedByItsOwnBlockIsFreedWithTheRecord) {
    struct Case {
        const char* name;
        char** (*slot)(JobStru&);
    };
    const Case cases[] = {
        {"jobId", [](JobStru& j) { return &j.jobId; }},
        {"checksum", [](JobStru& j) { return &j.checksum; }},
        {"encryptkey", [](JobStru& j) { return &j.encryptkey; }},
        {"receiverEmail[9]", [](JobStru& j) { return &j.receiverEmail[9]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobStru job;
        MallocJobStru(&job);
        char** slot = c.slot(job);
        char* own = static_cast<char*>(calloc(1, kJobKeySize));
        ASSERT_NE(own, nullptr);
        strcpy(own, "replaced");
        *slot = own;
        strcpy(job.senderAcct, "a@example.com/PC");
        JobStru moved;
        MoveJobStru(&moved, &job);
        EXPECT_STREQ(*c.slot(moved), "replaced");
        EXPECT_STREQ(moved.senderAcct, "a@example.com/PC");
        FreeJobStru(&moved);
        EXPECT_EQ(*c.slot(moved), nullptr);
        EXPECT_EQ(moved.senderAcct, nullptr);
        EXPECT_EQ(moved.textBlock, nullptr);
        FreeJobStru(&job);  // emptied by the move: nothing left to free twice
    }
}

TEST(JobStru, MoveHandsOverOwnership) {
    JobStru* a = NewJobStru();
    JobStru* b = NewJobStru();
    strcpy(a->jobId, "5");
    a->status = 40;
    a->fileOffset = 32;
    MallocAttachmentInfoForJob(a);
    // Keeps the address from before the move: equal pointers afterwards show that the buffer
    // itself changed hands, not a copy of its text.
    char* id = a->jobId;
    MoveJobStru(b, a);
    EXPECT_EQ(b->jobId, id);
    EXPECT_EQ(b->status, 40);
    EXPECT_EQ(b->fileOffset.load(), 32u);
    EXPECT_NE(b->attachmentInfo, nullptr);
    EXPECT_EQ(a->jobId, nullptr);
    EXPECT_EQ(a->attachmentInfo, nullptr);
    MallocJobStru(a);  // reusable after the move
    DeleteJobStru(&a);
    DeleteJobStru(&b);
    EXPECT_EQ(a, nullptr);
}

TEST(Attachments, LetterGoesFirstAndComesOut) {
    JobStru job;
    MallocJobStru(&job);
    MallocAttachmentInfoForJob(&job);
    MsgAttachmentInfo* l = job.attachmentInfo;
    l->nAtts = 50;
    for (int i = 0; i < 50; ++i) {
        snprintf(l->attFileName[i], kAttNameSize, "/f%d", i);
        l->attFileSize[i] = static_cast<uint32_t>(i);
    }
    // The path does not exist and the call still succeeds, so adding the letter needs no readable
    // file. Existing entries shift up by one: /f49 moves from slot 49 to 50.
    ASSERT_EQ(AddLetterToAtachments("/no/such/letter", l), 0);
    EXPECT_EQ(l->nAtts, 51);
    EXPECT_STREQ(l->attFileName[0], "/no/such/letter");
    EXPECT_STREQ(l->attFileName[50], "/f49");
    EXPECT_EQ(AddLetterToAtachments("/again", l), -1);
    EXPECT_EQ(l->nAtts, 51);
    EXPECT_STREQ(l->attFileName[0], "/no/such/letter");
    RemoveLetterFromAtachments(l);
    ASSERT_EQ(l->nAtts, 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(std::string(l->attFileName[i]), "/f" + std::to_string(i));
        EXPECT_EQ(l->attFileSize[i], static_cast<uint32_t>(i));
    }
    FreeJobStru(&job);
}

TEST(JobStru, ExpiryIsAfterTheExpirySecond) {
    JobStru job;
    MallocJobStru(&job);
    struct tm t = {};
    t.tm_year = 107;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 13;
    t.tm_min = 45;
    // timegm reads the fields as UTC, so the job's day-month-year text is expected to be UTC too;
    // tm_year 107 is 2007 and tm_mon 0 is January.
    time_t expiry = timegm(&t);
    strcpy(job.expireTime, "05-01-2007 13:45:00");
    struct {
        time_t now;
        int expired;
    } cases[] = {{expiry - 1, 0}, {expiry, 0}, {expiry + 1, 1}, {expiry - 86400 * 400, 0},
                 {expiry + 3600, 1}};
    for (auto& c : cases) EXPECT_EQ(CheckIfJobExpiredAt(&job, c.now), c.expired) << c.now - expiry;
    strcpy(job.expireTime, "garbage");
    // Text that cannot be parsed counts as expired.
    EXPECT_EQ(CheckIfJobExpiredAt(&job, expiry), 1);
    FreeJobStru(&job);
}

TEST(JobStru, IdsOwnersAndReceivers) {
    struct {
        const char* id;
        int valid;
    } ids[] = {{"123", 1}, {"0", 1}, {"Q123", 0}, {"T9", 0}, {"", 0}, {"x1", 0}};
    for (auto& c : ids) EXPECT_EQ(IsValidJobId(c.id), c.valid) << c.id;

    JobStru job;
    MallocJobStru(&job);
    strcpy(job.senderAcct, "s@x/PC");
    job.nReceivers = 3;
    strcpy(job.receiverAcct[0], "A@x/PC");
    strcpy(job.receiverAcct[1], "a@x/PC");
    strcpy(job.receiverAcct[2], "a@x/PC");
    // The result is a 1-based position and 0 means absent. The comparison is case-sensitive, so
    // A@x/PC in slot 0 is passed over, and the first of the duplicates wins: slot 1 gives 2.
    EXPECT_EQ(IsOneOfReceivers("a@x/PC", &job), 2);
    EXPECT_EQ(IsOneOfReceivers("b@x/PC", &job), 0);
    // uIndex -1 selects the sender and 1 the first receiver slot; an index past the receivers
    // yields an empty string, not null.
    job.uIndex = -1;
    EXPECT_STREQ(GetJobOwnerAcct(&job), "s@x/PC");
    job.uIndex = 1;
    EXPECT_STREQ(GetJobOwnerAcct(&job), "A@x/PC");
    job.uIndex = 11;
    EXPECT_STREQ(GetJobOwnerAcct(&job), "");
    FreeJobStru(&job);
}

TEST(ClientGlobals, ReminderAndLock) {
    ClientRemoveDiskScanReminder();
    EXPECT_EQ(ClientGetDiskScanReminder(), 0);
    ClientAddDiskScanReminder();
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    ClientRemoveDiskScanReminder();
    EXPECT_EQ(ClientGetDiskScanReminder(), 0);
    EXPECT_EQ(pthread_mutex_lock(&jobsMutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&jobsMutex), 0);
    // A path that is too long is reported with -1 yet still stored, cut to 2047 characters.
    EXPECT_EQ(SetKXRootDir(std::string(3000, 'x').c_str()), -1);
    EXPECT_EQ(strlen(KXRootDir), 2047u);
    EXPECT_EQ(SetKXRootDir("/tmp"), 0);
    EXPECT_STREQ(KXRootDir, "/tmp");
}

}  // namespace
