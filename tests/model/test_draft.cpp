// The message object on disk: temporary identifiers, recipients, the draft round trip, state moves,
// loading checks, deletion of messages in transfer and the engine's live sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "JobWrapper.h"
#include "MailFolder.h"
#include "engine.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"

using namespace model_test;

namespace {

// The doubles behind local identifiers are read by their bits, so a fixed clock gives a fixed
// identifier: 1000000000.0 is stored as 0x41CDCD6500000000, which in decimal is
// 4741671816366391296.
double BillionSeconds() { return 1000000000.0; }

// With the clock held still the first object takes the number straight from the time's bits, and
// the second must still get another one. Without that, two messages made within one tick would
// share a directory on disk.
TEST(JobIdentifier, ComesFromTheTimesBitsAndNeverRepeatsWithinATick) {
    JobWrapper::setClockForTesting(BillionSeconds);
    JobWrapper first;
    JobWrapper second;  // same clock value
    // The clock override is shared by all JobWrapper objects, so it is taken back before the
    // checks; the objects below and the tests that follow then run on the system clock.
    JobWrapper::setClockForTesting(nullptr);
    EXPECT_EQ(S(first.nativeJobID()), "Q4741671816366391296");
    EXPECT_EQ(S(first.persistentJobID()), "4741671816366391296");
    EXPECT_NE(first.nativeJobID(), second.nativeJobID());
    JobWrapper a, b;  // the system clock, one right after the other
    EXPECT_NE(a.nativeJobID(), b.nativeJobID());
    // One state letter and nineteen digits.
    EXPECT_EQ(a.nativeJobID().size(), 20);
}

// One typed line and what must come out of it. An empty part still counts as a recipient, so
// emails holds "" where the text has nothing between or after its separators.
struct RecipientCase {
    const char* text;
    std::vector<std::string> emails;
    const char* description;
};

// The rules shown by the table: commas and semicolons separate, an address inside angle brackets
// replaces the text around it, quotes go only when they come as a pair, and at most ten recipients
// are kept. Half a pair, as in "noopen>" or "closes'", is left in the address.
TEST(Recipients, ParsedAsTyped) {
    // 290 + 7 = 297 characters, longer than the 256 that a recipient field keeps.
    const std::string longAddr = std::string(290, 'x') + "@x.test";
    const std::vector<RecipientCase> cases = {
        {"a@x.test; Bob Bee <b@x.test>, 'c@x.test'", {"a@x.test", "b@x.test", "c@x.test"},
         "a@x.test, b@x.test, c@x.test"},
        {"1@x,2@x,3@x,4@x,5@x,6@x,7@x,8@x,9@x,10@x,11@x,12@x",
         {"1@x", "2@x", "3@x", "4@x", "5@x", "6@x", "7@x", "8@x", "9@x", "10@x"},
         "1@x, 2@x, 3@x, 4@x, 5@x, 6@x, 7@x, 8@x, 9@x, 10@x"},
        {"", {""}, ""},
        {"a@x.test,", {"a@x.test", ""}, "a@x.test, "},
        {" \t\"d@x.test\"\t ", {"d@x.test"}, "d@x.test"},
        {"<>", {""}, ""},
        {"noopen>", {"noopen>"}, "noopen>"},
        {"closes'", {"closes'"}, "closes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JobWrapper job;
        // Counts only notes posted for this object, and is set up before the call so that none is
        // missed. One note is expected for each stored recipient, not one for each call: the line
        // with twelve addresses gives ten.
        NoteCounter notes(kJobRecipientsChangedNote, &job);
        job.setRecipientEmails(QString::fromUtf8(c.text));
        ASSERT_EQ(job.nativeJob().nReceivers, static_cast<int>(c.emails.size()));
        EXPECT_EQ(notes.count, static_cast<int>(c.emails.size()));
        for (size_t i = 0; i < c.emails.size(); ++i) {
            EXPECT_EQ(job.nativeJob().receiverEmail[i], c.emails[i]);
            // The account is the address with "/PC" added, also for an empty address, whose
            // account is then just "/PC".
            EXPECT_EQ(job.nativeJob().receiverAcct[i], c.emails[i] + "/PC");
        }
        EXPECT_EQ(S(job.recipientsDescription()), c.description);
    }
    // A long address is cut, not refused. The account is cut at the same length, so its "/PC" is
    // lost too and both fields hold 256 times 'x'.
    JobWrapper job;
    job.setRecipientEmails(Q(longAddr));
    EXPECT_EQ(std::string(job.nativeJob().receiverEmail[0]), longAddr.substr(0, 256));
    EXPECT_EQ(std::string(job.nativeJob().receiverAcct[0]), longAddr.substr(0, 256));
}

class DraftTest : public RootFixture {};

TEST_F(DraftTest, SavedDraftLoadsBackAndCountsInDrafts) {
    ASSERT_NE(ClientDirWrapper::sharedInstance()->accounts(), nullptr);  // empty list, makes ROOT/Drafts
    auto draft = JobWrapper::emptyOutgoingJob();
    draft->setSenderEmail(QStringLiteral("a@x.test"));
    // The display name "Cee" is not kept: the loaded draft below has only the two bare addresses.
    draft->setRecipientEmails(QStringLiteral("b@x.test; Cee <c@x.test>"));
    draft->setMessageSubject(QString::fromUtf8("Grüße"));
    draft->setMessageText(QStringLiteral("line one\nline two\n"));
    // Marked before the save so that the check after it has a mark to see cleared.
    draft->markAsRead();
    NoteCounter saved(kJobSavedToDiskNote, draft.get());
    ASSERT_TRUE(draft->saveJobToDisk()) << S(draft->jobError());
    EXPECT_EQ(saved.count, 1);
    EXPECT_FALSE(draft->isMarkedAsRead());  // saving clears the read mark
    const std::string id = S(draft->nativeJobID());
    EXPECT_TRUE(Exists(Drafts() + "/" + id + "/info"));
    EXPECT_TRUE(Exists(Drafts() + "/" + id + "/letter"));

    // Location 4 is Drafts, which belongs to no account, hence the empty address here and in
    // jobEmailAddress below. Elsewhere in these tests 0 is Inbox, 1 Sent and 3 Outgoing.
    auto loaded = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, Q(id));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(S(loaded->nativeJobID()), id);
    EXPECT_EQ(S(loaded->senderEmail()), "a@x.test");
    EXPECT_EQ(loaded->recipientEmails(), (QStringList{"b@x.test", "c@x.test"}));
    EXPECT_EQ(loaded->messageSubject(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(S(loaded->messageText()), "line one\nline two\n");
    EXPECT_EQ(loaded->jobLocation(), 4);
    EXPECT_EQ(S(loaded->jobEmailAddress()), "");

    auto drafts = MailFolder::sharedDraftsFolder();
    ASSERT_NE(drafts, nullptr);
    // Compared as text, so the double slash matters here, although the system treats it like a
    // single one when it opens the path.
    EXPECT_EQ(S(drafts->folderPath()), root + "//Drafts");
    EXPECT_EQ(drafts->totalMessageCount(), 1);
    EXPECT_EQ(S(drafts->userVisibleName()), "Drafts (1)");
    // The number in the visible name is that of unread messages, so it goes away while the draft
    // itself stays. Marking writes info.state at once; no save follows before the file is read.
    drafts->jobWrappers()[0]->markAsRead();
    EXPECT_EQ(S(drafts->userVisibleName()), "Drafts");
    EXPECT_EQ(ReadAll(Drafts() + "/" + id + "/info.state"), "1");

    // A second save keeps one directory; a new folder object sees the draft unread again.
    ASSERT_TRUE(loaded->saveJobToDisk());
    // Two would mean that the second save made another directory, and zero that the "1" written to
    // info.state above had outlived the save.
    EXPECT_EQ(MailFolder::sharedDraftsFolder()->unreadMessageCount(), 1);
}

// Server identifiers are digits only: a key that drops the first character makes 1234 and 2234 one
// message. The key a window or a selection is kept by is unique over folders and accounts, and stays
// the same while a local identifier changes its state letter.
TEST_F(DraftTest, KeysTellMessagesApartAndFollowTheStateLetter) {
    const std::string first = NextServerJobId(), second = NextServerJobId();
    // The first case below rests on this: if the two identifiers differed after their first digit
    // as well, a key that drops that digit would still tell them apart and the case would prove
    // nothing.
    ASSERT_EQ(first.substr(1), second.substr(1));
    // Builds a message in memory only. The identifier is written over the one the constructor
    // made, so that a case can use a server's digits or any state letter.
    auto made = [](const std::string& id, int location, const char* email) {
        auto job = std::make_unique<JobWrapper>(location);
        snprintf(job->nativeJob().jobId, kJobIdSize, "%s", id.c_str());
        job->setJobEmailAddress(QString::fromLatin1(email));
        return job;
    };
    // persistentJobID drops a leading state letter and nothing else, while messageKey also tells
    // apart location, account and whether the identifier is local. With 1234 for the digits,
    // "Q1234" and "1234" have the same persistent identifier but different keys; "Q1234" and
    // "T1234" agree in both.
    struct Case {
        const char* what;
        std::string idA;
        int locA;
        const char* emailA;
        std::string idB;
        int locB;
        const char* emailB;
        bool samePersistent, sameKey;
    } cases[] = {
        {"server ids differing in the first digit", first, 0, "a@x.test", second, 0, "a@x.test", false, false},
        {"one job in one account's Sent and another's InBox", first, 1, "a@x.test", first, 0, "b@x.test", true, false},
        {"one job in two accounts' InBoxes", first, 0, "a@x.test", first, 0, "b@x.test", true, false},
        {"a local id whose digits read like a server's", "Q" + first, 3, "a@x.test", first, 3, "a@x.test", true, false},
        {"one draft saved and being packed", "Q" + first, 4, "", "T" + first, 4, "", true, true},
        {"the same message listed twice", first, 0, "a@x.test", first, 0, "a@x.test", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = made(c.idA, c.locA, c.emailA), b = made(c.idB, c.locB, c.emailB);
        // Equality is compared with the expected flag, so a key that is too coarse fails as well
        // as one that is too fine.
        EXPECT_EQ(a->persistentJobID() == b->persistentJobID(), c.samePersistent);
        EXPECT_EQ(a->messageKey() == b->messageKey(), c.sameKey);
    }
    EXPECT_EQ(S(made(first, 0, "a@x.test")->persistentJobID()), first) << "a server id has no letter to drop";
}

// A copy carries everything the message holds and shares none of it: edits to the one never show in
// the other, and the copy saves what the original would.
TEST_F(DraftTest, CopySharesNothingWithTheOriginal) {
    ASSERT_NE(ClientDirWrapper::sharedInstance()->accounts(), nullptr);
    const std::string file = base + "/a.txt";
    // Eight bytes, the attachment size expected of the copy below.
    WriteAll(file, "attached");
    auto draft = JobWrapper::emptyOutgoingJob();
    draft->setSenderEmail(QStringLiteral("a@x.test"));
    draft->setRecipientEmails(QStringLiteral("b@x.test, c@x.test"));
    draft->setMessageSubject(QStringLiteral("subject"));
    draft->setMessageText(QStringLiteral("text"));
    bool forks = false;
    ASSERT_TRUE(draft->addAttachmentsWithFullPaths({Q(file)}, &forks));
    ASSERT_TRUE(draft->saveJobToDisk());
    const std::string dir = Drafts() + "/" + S(draft->nativeJobID());
    // The copy has the same identifier and so saves into the same directory, over these files.
    // Their bytes are read now, since afterwards there is nothing left to compare with.
    const std::string savedInfo = ReadAll(dir + "/info"), savedLetter = ReadAll(dir + "/letter");

    auto copy = draft->copy();
    EXPECT_EQ(copy->nativeJobID(), draft->nativeJobID());
    EXPECT_EQ(copy->messageKey(), draft->messageKey());
    EXPECT_EQ(copy->senderEmail(), draft->senderEmail());
    EXPECT_EQ(copy->recipientEmails(), draft->recipientEmails());
    EXPECT_EQ(copy->messageSubject(), draft->messageSubject());
    EXPECT_EQ(copy->messageText(), draft->messageText());
    EXPECT_EQ(copy->lastModifiedDate(), draft->lastModifiedDate());
    ASSERT_EQ(copy->attachmentCount(), 1);
    // An attachment's name is the full path it was added by, and that same path is what removal
    // takes.
    EXPECT_EQ(copy->attachmentNameAtIndex(0), Q(file));
    EXPECT_EQ(copy->attachmentSizeAtIndex(0), 8u);
    ASSERT_TRUE(copy->saveJobToDisk());
    EXPECT_EQ(ReadAll(dir + "/info"), savedInfo);
    EXPECT_EQ(ReadAll(dir + "/letter"), savedLetter);

    // Listens to the original while only the copy is edited: a note here would mean that the copy
    // still acts on the first object's data.
    NoteCounter originalNotes(kJobAttachmentsChangedNote, draft.get());
    ASSERT_TRUE(copy->removeAttachmentsWithFullPaths({Q(file)}));
    copy->setMessageSubject(QStringLiteral("changed"));
    copy->setRecipientEmails(QStringLiteral("d@x.test"));
    EXPECT_EQ(originalNotes.count, 0);
    EXPECT_EQ(draft->attachmentCount(), 1);
    EXPECT_EQ(draft->messageSubject(), QStringLiteral("subject"));
    EXPECT_EQ(draft->recipientEmails(), (QStringList{"b@x.test", "c@x.test"}));
}

TEST_F(DraftTest, StateLetterRenamesTheDirectoryAndRewritesItsInfo) {
    JobWrapper job;
    job.setSenderEmail(QStringLiteral("a@x.test"));
    ASSERT_TRUE(job.saveJobToDisk());
    // Taken without the letter, so the same digits name the directory before and after the change
    // of state.
    const std::string digits = S(job.persistentJobID());
    ASSERT_TRUE(job.setJobState('Q', 4));  // same letter and place: nothing to do
    ASSERT_TRUE(job.setJobState('T', 4));
    EXPECT_FALSE(Exists(Drafts() + "/Q" + digits));
    ASSERT_TRUE(Exists(Drafts() + "/T" + digits + "/info"));
    JobStru* back = NewJobStru();
    // Read with the engine's own function, past the message object, to see what the file itself
    // says. A directory renamed without its info rewritten would hold an identifier that no longer
    // matches its name, and loading refuses such a message.
    ASSERT_EQ(GetJobInfoFromFile((Drafts() + "/T" + digits + "/info").c_str(), back), 0);
    EXPECT_EQ(std::string(back->jobId), "T" + digits);
    DeleteJobStru(&back);

    // A draft left with a 'T' name keeps it when saved, and loads.
    auto loaded = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, Q("T" + digits));
    ASSERT_NE(loaded, nullptr);
    ASSERT_TRUE(loaded->saveJobToDisk());
    EXPECT_TRUE(Exists(Drafts() + "/T" + digits + "/info"));
}

// The directory's name and the identifier inside info must agree. Otherwise a copied directory
// would show up as a second message with the first one's identifier.
TEST_F(DraftTest, LoadRefusesAnInfoFileNamingAnotherJob) {
    JobWrapper job;
    ASSERT_TRUE(job.saveJobToDisk());
    const std::string id = S(job.nativeJobID());
    ASSERT_EQ(mkdir((Drafts() + "/Q1").c_str(), 0755), 0);
    WriteAll(Drafts() + "/Q1/info", ReadAll(Drafts() + "/" + id + "/info"));
    EXPECT_EQ(JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, "Q1"), nullptr);
    EXPECT_EQ(JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, "nothing-here"), nullptr);
    // Two directories stand in Drafts by now, and the listing leaves out the one that does not
    // match, just as loading it by name does.
    EXPECT_EQ(JobWrapper::jobsForEmail(QString(), QStringLiteral("Drafts")).size(), 1u);
}

TEST_F(DraftTest, UnwritableLetterIsNeverReportedSaved) {
    JobWrapper job;
    // The identifier exists from construction on, so the path is known before any save and the
    // obstacle can be put in place first.
    const std::string dir = Drafts() + "/" + S(job.nativeJobID());
    ASSERT_EQ(mkdir(Drafts().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/letter").c_str(), 0755), 0);  // the letter cannot be written as a file
    NoteCounter saved(kJobSavedToDiskNote, &job);
    // All three signs of a save must agree: the result is false, there is a text to show, and no
    // saved note goes out to listeners, who would take the message as stored.
    EXPECT_FALSE(job.saveJobToDisk());
    EXPECT_FALSE(job.jobError().isEmpty());
    EXPECT_EQ(saved.count, 0);
}

// Whatever is saved reads back: a letter over the limit is refused with a text and the letter on disk
// stays as it was; one exactly at the limit is saved and read back whole.
TEST_F(DraftTest, LetterOverTheLimitIsRefusedAndTheOldLetterStays) {
    const size_t max = kJobLetterFileMax;
    struct Case {
        const char* name;
        std::string subject;
        size_t bodyLen;
        bool saved;
    };
    // The letter file holds the subject, a line feed and the body, and the limit applies to their
    // sum. "S" with max - 2 bytes gives 1 + 1 + max - 2 = max and fits; 600 + 1 + max - 600 is max
    // + 1 and does not. An empty subject still costs its line feed, so a body of max bytes is one
    // too many.
    const Case cases[] = {
        {"at the limit", "S", max - 2, true},
        {"one byte over", "S", max - 1, false},
        {"the subject makes it over", std::string(600, 's'), max - 600, false},
        {"body alone over", "", max, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobWrapper job;
        job.setMessageSubject(QStringLiteral("old"));
        job.setMessageText(QStringLiteral("old text"));
        // A first good save, so that a refused one has an older letter and info to leave alone.
        ASSERT_TRUE(job.saveJobToDisk());
        const std::string letter = Drafts() + "/" + S(job.nativeJobID()) + "/letter";
        const std::string info = ReadAll(Drafts() + "/" + S(job.nativeJobID()) + "/info");
        std::string body(c.bodyLen, 'b');
        body[0] = '\n';  // an empty first body line must not merge with the subject
        job.setMessageSubject(Q(c.subject));
        job.setMessageText(Q(body));
        EXPECT_EQ(job.saveJobToDisk(), c.saved);
        if (c.saved) {
            EXPECT_EQ(ReadAll(letter).size(), max);
            auto loaded = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, job.nativeJobID());
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(S(loaded->messageText()), body);
        } else {
            EXPECT_NE(S(job.jobError()).find("too long"), std::string::npos) << S(job.jobError());
            EXPECT_EQ(ReadAll(letter), "old\nold text");
            // The info must stay as well: a refused letter next to a newly written info would
            // leave a message made of two different saves.
            EXPECT_EQ(ReadAll(Drafts() + "/" + S(job.nativeJobID()) + "/info"), info);
        }
        ASSERT_TRUE(job.deleteJobFromDisk());
    }
}

// A received letter over the limit (another sender's) reads as its first part with a note after it,
// never as an empty text, and the message can be saved again.
TEST_F(DraftTest, ReceivedLetterOverTheLimitReadsCutWithANote) {
    const size_t max = kJobLetterFileMax;
    struct Case {
        const char* name;
        size_t fileLen;
    };
    const Case cases[] = {{"one byte over", max + 1}, {"far over", max + (3u << 20)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = Folder("z@x.test", "Inbox") + "/778";
        ASSERT_EQ(KXMkDirParents(dir.c_str(), 0755), 0);
        // Loading needs an info file that names the same job as the directory, here 778; only the
        // letter is out of the ordinary.
        JobStru* rec = NewJobStru();
        snprintf(rec->jobId, kJobIdSize, "778");
        snprintf(rec->senderEmail, kJobTextSize, "x@x.test");
        ASSERT_EQ(SaveJobInfoFile(rec, (dir + "/info").c_str()), 0);
        DeleteJobStru(&rec);
        // Two-byte characters throughout, so that a cut between bytes would split one.
        std::string text = "Big\n";
        while (text.size() < c.fileLen) text += "\xc3\xa9";
        // The loop can end one byte past the wanted length, so the text is trimmed to it exactly,
        // which may leave half a character at the end of the file.
        text.resize(c.fileLen);
        WriteAll(dir + "/letter", text);

        auto job = JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("z@x.test"), 0, QStringLiteral("778"));
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(S(job->messageSubject()), "Big");
        // msg may be null, and a std::string must not be built from a null pointer.
        const std::string body = job->nativeJob().msg ? job->nativeJob().msg : "";
        const std::string note = kJobLetterCutNote;
        // Stops the test before the subtractions below, which would wrap around if the body were
        // shorter than the note. It also asks that a good part of the letter is kept, more than
        // half the limit.
        ASSERT_GT(body.size(), note.size() + (max / 2));
        EXPECT_EQ(body.substr(body.size() - note.size()), note);
        const std::string shown = body.substr(0, body.size() - note.size());
        // The body starts at byte 4, after "Big" and its line feed. From there each character
        // takes two bytes, so an even length means a cut between characters.
        EXPECT_EQ(shown, text.substr(4, shown.size()));
        EXPECT_EQ(shown.size() % 2, 0u);  // never half a character
        EXPECT_FALSE(job->messageText().isEmpty());
        EXPECT_TRUE(job->messageText().endsWith(Q(note)));
        // The kept part and the note together must stay within the limit, or the next save of this
        // message would be refused as too long.
        EXPECT_TRUE(JobLetterFits(job->nativeJob().subject, job->nativeJob().msg));
        EXPECT_FALSE(job->replyingJob()->messageText().isEmpty());
        // Both passes use the same directory, so it is cleared for the next one.
        RemoveTestTree(dir);
    }
}

// Sent and Outgoing ignore the mark. Drafts is not in this loop; the draft round trip above marks
// one.
TEST_F(DraftTest, MarkAsReadOnlyForInboxAndDrafts) {
    for (int loc : {0, 1, 3}) {
        JobWrapper job(loc);
        job.setJobEmailAddress(QStringLiteral("a@x.test"));
        ASSERT_TRUE(job.saveJobToDisk()) << loc;
        job.markAsRead();
        EXPECT_EQ(job.isMarkedAsRead(), loc == 0) << loc;
        std::string state = Folder("a@x.test", loc == 0 ? "Inbox" : loc == 1 ? "Sent" : "Outgoing") + "/" +
                            S(job.nativeJobID()) + "/info.state";
        // The file is checked besides the object, since a mark ignored in memory but written to
        // disk would come back at the next load.
        EXPECT_EQ(ReadAll(state), loc == 0 ? "1" : "0") << loc;
    }
}

// The engine's account table with one live job in a slot of a@x.test (the slot's own record).
class LiveJobTest : public RootFixture {
protected:
    // Points into the engine's account table, which owns the record; it is valid from SetUp until
    // TearDown empties the table.
    JobStru* live = nullptr;
    void SetUp() override {
        RootFixture::SetUp();
        ClientAccountEntry e{"a@x.test", "a@x.test/PC", "pw", "7"};
        ASSERT_EQ(ClientSetUserAccountEntries(&e, 1), 0);
        live = userAccts[0]->jobs[0];
    }
    // The slot is released first, because live must not be used once the table has been emptied.
    void TearDown() override {
        Release();
        ClientSetUserAccountEntries(nullptr, 0);
        RootFixture::TearDown();
    }
    // Makes the slot look like a running transfer of the given message. The fields are set
    // together under jobsMutex, so that code taking the lock never sees the new identifier with
    // the old status or size. The offset starts as unknown.
    void PutLive(const std::string& id) {
        pthread_mutex_lock(&jobsMutex);
        snprintf(live->jobId, kJobIdSize, "%s", id.c_str());
        live->status = 40;
        live->fileSize = 1234567;
        live->fileOffset.store(kNoFileOffset);
        pthread_mutex_unlock(&jobsMutex);
    }
    // Ends the pretended transfer by clearing the identifier the slot is found by. The size, the
    // offset and the cancellation flag keep their values.
    void Release() {
        pthread_mutex_lock(&jobsMutex);
        live->jobId[0] = '\0';
        live->status = 0;
        pthread_mutex_unlock(&jobsMutex);
    }
};

TEST_F(LiveJobTest, DeleteInTransferOnlyCancelsWhileTheEngineHasIt) {
    JobWrapper job(3);
    job.setJobEmailAddress(QStringLiteral("a@x.test"));
    ASSERT_TRUE(job.saveJobToDisk());
    const std::string dir = Folder("a@x.test", "Outgoing") + "/" + S(job.nativeJobID());
    // No slot holds this message yet, so there is no progress to show.
    EXPECT_EQ(S(job.processedSizeDescription()), "???");
    PutLive(S(job.nativeJobID()));
    EXPECT_EQ(S(job.totalSizeDescription()), "1,234,567");
    // While the engine does not know where the transfer stands, the last offset seen is shown (0 before
    // any), never the marker itself.
    EXPECT_EQ(S(job.processedSizeDescription()), "0");
    // The offset is atomic, so it can be moved without the mutex while the transfer runs.
    live->fileOffset.store(5000);
    EXPECT_EQ(S(job.processedSizeDescription()), "5,000");
    live->fileOffset.store(kNoFileOffset);
    EXPECT_EQ(S(job.processedSizeDescription()), "5,000");

    // The files stay while the engine may still be reading them; the call only raises the slot's
    // cancellation flag.
    job.deleteJobFromDisk();
    EXPECT_EQ(live->userCancellation.load(), 1);
    EXPECT_TRUE(IsDir(dir));

    Release();
    // The same call with the slot released now removes the directory.
    job.deleteJobFromDisk();
    EXPECT_FALSE(Exists(dir));

    // A message that no slot holds is deleted at the first call.
    JobWrapper draft;
    ASSERT_TRUE(draft.saveJobToDisk());
    draft.deleteJobFromDisk();
    EXPECT_FALSE(Exists(Drafts() + "/" + S(draft.nativeJobID())));
}

}  // namespace
