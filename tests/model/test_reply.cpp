// Replies and forwards: the quoted text, the prefixes, the sender chosen and the files passed on.
#include <gtest/gtest.h>

#include <cstring>

#include "JobWrapper.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"

using namespace model_test;

namespace {

// Checks how text and subject are turned into a reply or forward, first on bare strings and then
// on messages loaded from disk. ReplyTest writes a received message into an account's Inbox folder
// and loads it through JobWrapper, so sender, quoted text and attachments come from the info file,
// the letter and the files folder. The tests then call replyingJob or forwardingJob on it and
// inspect the new message.
TEST(Quoting, LineByLine) {
    struct Case {
        const char* text;  // null: no text
        const char* quoted;
    };
    // A line end at the very end opens one more quoted line, so a text with n line feeds gives n +
    // 1 marks: two bare line feeds give three.
    const std::vector<Case> cases = {
        {nullptr, ">"},
        {"", ">"},
        {"one line", ">one line"},
        {"first\nsecond", ">first\n>second"},
        {"ends with a line end\n", ">ends with a line end\n>"},
        {"crlf\r\nkept", ">crlf\r\n>kept"},
        {"\n\n", ">\n>\n>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::vector<char> buf(kReplyMessageBufferSize);
        GenerateReplyMessage(c.text, buf.data(), buf.size());
        EXPECT_STREQ(buf.data(), c.quoted);
    }
    // Cut to the buffer, never inside a character: "é" is two bytes.
    char small[5];
    // Five bytes hold the mark, a, one two-byte character and the terminating null; the second é
    // no longer fits.
    GenerateReplyMessage("a\xc3\xa9\xc3\xa9", small, sizeof small);
    EXPECT_STREQ(small, ">a\xc3\xa9");
    // After the mark, a and b, one byte is left before the null. Half of é would fit there, so the
    // whole character is dropped.
    GenerateReplyMessage("ab\xc3\xa9", small, sizeof small);
    EXPECT_STREQ(small, ">ab");
}

// A subject is one line: every line break, tab or control character becomes one space, in the message
// and in replies to it.
TEST(Subject, EveryLineBreakBecomesOneSpace) {
    // A CR LF pair counts as one break, so CR CR LF gives two spaces and not three. Some literals
    // are split in two because a hex escape would otherwise swallow the b after it as another
    // digit.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a\r\nb", "a b"}, {"a\rb\nc", "a b c"}, {"a\n\nb", "a  b"}, {"end\r\n", "end "},
        {"\r\r\n", "  "}, {"a\tb", "a b"}, {"a\x01" "b\x1b", "a b "}, {"a\xc2\x85" "b", "a b"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a b "}, {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        JobWrapper draft;
        draft.setMessageSubject(QString::fromUtf8(c.in));
        EXPECT_EQ(S(draft.messageSubject()), c.out);
        EXPECT_EQ(S(draft.replyingJob()->messageSubject()), std::string("RE: ") + c.out);
        EXPECT_EQ(S(draft.forwardingJob()->messageSubject()), std::string("FWD: ") + c.out);
    }
}

// Fixture for messages that have to exist on disk before the model loads them.
class ReplyTest : public RootFixture {
protected:
    // A received message from x@x.test to y@x.test and z@x.test, lying in z's account (InBox).
    std::unique_ptr<JobWrapper> Received(bool withFiles) {
        const std::string dir = Folder("z@x.test", "Inbox") + "/777";
        EXPECT_EQ(KXMkDirParents(dir.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        // Must come before attachmentInfo is filled in below.
        MallocAttachmentInfoForJob(job);
        snprintf(job->jobId, kJobIdSize, "777");
        snprintf(job->senderEmail, kJobTextSize, "x@x.test");
        snprintf(job->senderAcct, kJobTextSize, "x@x.test/PC");
        job->nReceivers = 2;
        snprintf(job->receiverEmail[0], kJobTextSize, "y@x.test");
        snprintf(job->receiverEmail[1], kJobTextSize, "z@x.test");
        job->attachmentInfo->nAtts = 1;
        // An absolute path as entry name, with a size: a forward that took entry names for local
        // paths would attach this file. The forward tests rely on it.
        snprintf(job->attachmentInfo->attFileName[0], kAttNameSize, "/etc/passwd");
        job->attachmentInfo->attFileSize[0] = 9;
        EXPECT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
        // The first line is the subject and the rest is the text, which ends with a line feed and
        // so quotes with a lone mark at the end.
        WriteAll(dir + "/letter", "Plans\nMeet at noon?\nBring the map.\n");
        if (withFiles) {
            EXPECT_EQ(mkdir((dir + "/files").c_str(), 0755), 0);
            WriteAll(dir + "/files/map.png", "12345");
        }
        return JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("z@x.test"), 0, QStringLiteral("777"));
    }
};

TEST_F(ReplyTest, ReplyGoesBackToTheSenderFromTheReceivingAccount) {
    auto received = Received(false);
    ASSERT_NE(received, nullptr);
    auto reply = received->replyingJob();
    // Of the two receivers y comes first, but the message lies in z's account, so z answers.
    EXPECT_EQ(S(reply->senderEmail()), "z@x.test");
    EXPECT_EQ(reply->recipientEmails(), QStringList{"x@x.test"});
    EXPECT_EQ(S(reply->messageSubject()), "RE: Plans");
    EXPECT_EQ(S(reply->messageText()), ">Meet at noon?\n>Bring the map.\n>");
    EXPECT_EQ(reply->attachmentCount(), 0);
    EXPECT_EQ(reply->jobLocation(), 4);
    EXPECT_NE(reply->nativeJobID(), received->nativeJobID());
    // Prefixes pile up; an existing one is not recognised and merged.
    EXPECT_EQ(S(reply->replyingJob()->messageSubject()), "RE: RE: Plans");

    // A draft without recipients has nobody to answer from.
    JobWrapper draft;
    // With neither sender nor recipients set, the reply has an empty sender, and the missing text
    // still quotes as one mark.
    draft.setMessageSubject(QStringLiteral("s"));
    auto none = draft.replyingJob();
    EXPECT_EQ(S(none->senderEmail()), "");
    EXPECT_EQ(S(none->messageText()), ">");
}

TEST_F(ReplyTest, ForwardOfAReceivedMessageCarriesItsFilesFolderOnly) {
    auto received = Received(true);
    ASSERT_NE(received, nullptr);
    auto fwd = received->forwardingJob();
    EXPECT_EQ(S(fwd->senderEmail()), "z@x.test");
    EXPECT_EQ(fwd->nativeJob().nReceivers, 0);
    EXPECT_EQ(S(fwd->messageSubject()), "FWD: Plans");
    EXPECT_EQ(S(fwd->messageText()), ">Meet at noon?\n>Bring the map.\n>");
    ASSERT_EQ(fwd->attachmentCount(), 1);
    // The unpacked folder is attached as a single entry, not file by file. Its size is the sum of
    // its contents, here the five bytes of map.png.
    EXPECT_EQ(S(fwd->attachmentNameAtIndex(0)), Folder("z@x.test", "Inbox") + "/777/files");
    EXPECT_EQ(fwd->attachmentSizeAtIndex(0), 5u);
}

TEST_F(ReplyTest, ForwardWithoutUnpackedFilesNeverTakesEntryNamesAsPaths) {
    auto received = Received(false);
    ASSERT_NE(received, nullptr);
    // The info file still names one entry, but without a files folder on disk nothing is attached.
    EXPECT_EQ(received->forwardingJob()->attachmentCount(), 0);
}

TEST_F(ReplyTest, ForwardOfASentMessageKeepsItsPathsAndSender) {
    JobWrapper sent(1);
    sent.setSenderEmail(QStringLiteral("a@x.test"));
    const std::string f = base + "/doc.txt";
    WriteAll(f, "abc");
    bool forks = false;
    // The second path is the client root itself, a folder, so the forward has to carry over both a
    // file and a folder path.
    ASSERT_TRUE(sent.addAttachmentsWithFullPaths({Q(f), Q(base + "/root")}, &forks));
    auto fwd = sent.forwardingJob();
    EXPECT_EQ(S(fwd->senderEmail()), "a@x.test");
    ASSERT_EQ(fwd->attachmentCount(), 2);
    EXPECT_EQ(S(fwd->attachmentNameAtIndex(0)), f);
    EXPECT_EQ(fwd->attachmentSizeAtIndex(0), 3u);
    EXPECT_EQ(S(fwd->attachmentNameAtIndex(1)), root);
}

}  // namespace
