#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxresult.h"
#include "test_util.h"

namespace {

class JobFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTestDir("qb_jobfiles_");
        ASSERT_FALSE(dir_.empty());
        info_ = dir_ + "/info";
        MallocJobStru(&job_);
    }
    void TearDown() override {
        FreeJobStru(&job_);
        RemoveTestTree(dir_);
    }

    void FillJob(JobStru* j) {
        strcpy(j->jobId, "123456");
        strcpy(j->senderAcct, "a@x.org/PC");
        strcpy(j->senderEmail, "a@x.org");
        j->nReceivers = 2;
        strcpy(j->receiverAcct[0], "b@y.org/PC");
        strcpy(j->receiverEmail[0], "b@y.org");
        strcpy(j->receiverAcct[1], "c@z.org/PC");
        strcpy(j->receiverEmail[1], "c@z.org");
        strcpy(j->checksum, "4000000000");
        j->fileSize = 123456;
        strcpy(j->dataRouterIp, "dr1.example");
        j->dataRouterPort = 8080;
        strcpy(j->issueTime, "05-01-2007 13:45:00");
        strcpy(j->expireTime, "12-01-2007 13:45:00");
        j->retryTimes = 3;
        j->status = -331;
        j->encryptalg = ENCALG_AES;
        strcpy(j->encryptkey, "AAECAwQFBgcICQoLDA0ODw==");
        j->uIndex = -1;
        j->states = 1;
        MallocAttachmentInfoForJob(j);
        j->attachmentInfo->nAtts = 2;
        strcpy(j->attachmentInfo->attFileName[0], "report.pdf");
        j->attachmentInfo->attFileSize[0] = 5000;
        strcpy(j->attachmentInfo->attFileName[1], "\\Docs");
        j->attachmentInfo->attFileSize[1] = 43;
    }

    // Decodes an info file without the code under test: undo the scrambler, then uncompress.
    std::string DecodeInfo(const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        std::vector<unsigned char> bytes(9000);
        size_t n = fread(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        const char* key = GetXorKey();  // a setting; the default unless the environment overrides it
        for (size_t i = 0; i < n; ++i) bytes[i] ^= static_cast<unsigned char>(key[i % 7]);
        std::vector<char> text(8193);
        uLongf len = 8192;
        if (uncompress(reinterpret_cast<Bytef*>(text.data()), &len, bytes.data(), n) != Z_OK)
            return "<bad>";
        return std::string(text.data(), len);
    }

    std::string ReadText(const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string dir_, info_;
    JobStru job_;
};

const char* kFullText =
    "jobId: 123456\n"
    "senderAcct: a@x.org/PC\n"
    "senderEmail: a@x.org\n"
    "nReceivers: 2\n"
    "receiverAcct: b@y.org/PC\n"
    "receiverEmail: b@y.org\n"
    "receiverAcct: c@z.org/PC\n"
    "receiverEmail: c@z.org\n"
    "checksum: 4000000000\n"
    "fileSize: 123456\n"
    "dataRouterIp: dr1.example\n"
    "dataRouterPort: 8080\n"
    "issueTime: 05-01-2007 13:45:00\n"
    "expireTime: 12-01-2007 13:45:00\n"
    "retryTimes: 3\n"
    "version: 1.6\n"
    "status: -331\n"
    "encalg: 1\n"
    "enckey: AAECAwQFBgcICQoLDA0ODw==\n"
    "uIndex: -1\n"
    "nAtts: 2\n"
    "AttFileName: report.pdf\n"
    "AttFileSize: 5000\n"
    "AttFileName: \\Docs\n"
    "AttFileSize: 43\n";

TEST_F(JobFiles, SavedInfoDecodesToExactLinesAndLoadsBack) {
    FillJob(&job_);
    ASSERT_EQ(SaveJobInfoFile(&job_, info_.c_str()), 0);
    EXPECT_EQ(DecodeInfo(info_), kFullText);
    EXPECT_EQ(ReadText(info_ + ".state"), "1");
    EXPECT_NE(access((info_ + ".bak").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(info_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // holds the job key

    JobStru back;
    MallocJobStru(&back);
    back.sleepTime = 42;
    strcpy(back.workDir, "/keep");
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &back), 0);
    EXPECT_STREQ(back.jobId, "123456");
    EXPECT_STREQ(back.senderAcct, "a@x.org/PC");
    EXPECT_STREQ(back.senderEmail, "a@x.org");
    ASSERT_EQ(back.nReceivers, 2);
    EXPECT_STREQ(back.receiverAcct[1], "c@z.org/PC");
    EXPECT_STREQ(back.receiverEmail[1], "c@z.org");
    EXPECT_STREQ(back.checksum, "4000000000");
    EXPECT_EQ(back.fileSize, 123456u);
    EXPECT_STREQ(back.dataRouterIp, "dr1.example");
    EXPECT_EQ(back.dataRouterPort, 8080);
    EXPECT_STREQ(back.issueTime, "05-01-2007 13:45:00");
    EXPECT_STREQ(back.expireTime, "12-01-2007 13:45:00");
    EXPECT_EQ(back.retryTimes, 3u);
    EXPECT_STREQ(back.version, "1.6");
    EXPECT_EQ(back.status, -331);
    EXPECT_EQ(back.encryptalg, 1);
    EXPECT_STREQ(back.encryptkey, "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(back.uIndex, -1);
    EXPECT_EQ(back.states, 1);
    ASSERT_NE(back.attachmentInfo, nullptr);
    ASSERT_EQ(back.attachmentInfo->nAtts, 2);
    EXPECT_STREQ(back.attachmentInfo->attFileName[1], "\\Docs");
    EXPECT_EQ(back.attachmentInfo->attFileSize[1], 43u);
    EXPECT_EQ(back.sleepTime.load(), 42u);  // fields without a key keep their value
    EXPECT_STREQ(back.workDir, "/keep");
    FreeJobStru(&back);
}

TEST_F(JobFiles, BriefFormLeavesOutStatusKeyAndAttachments) {
    FillJob(&job_);
    char buf[kJobInfoBufSize];
    ASSERT_EQ(SerializeJobInfoToBuf(&job_, buf, 1), 0);
    std::string brief = buf;
    for (const char* gone : {"status: ", "encalg: ", "enckey: ", "nAtts: ", "AttFileName: "})
        EXPECT_EQ(brief.find(gone), std::string::npos) << gone;
    EXPECT_NE(brief.find("version: 1.6\nuIndex: -1\n"), std::string::npos);
    EXPECT_EQ(brief.rfind("jobId: 123456\n", 0), 0u);
    job_.encryptalg = ENCALG_XOR;  // the key line only goes with an algorithm that uses it
    ASSERT_EQ(SerializeJobInfoToBuf(&job_, buf, 0), 0);
    EXPECT_EQ(std::string(buf).find("enckey: "), std::string::npos);
    EXPECT_NE(std::string(buf).find("encalg: 0\nuIndex: -1\nnAtts: 2\n"), std::string::npos);
}

TEST_F(JobFiles, LineEndsInValuesAreRefused) {
    FillJob(&job_);
    strcpy(job_.attachmentInfo->attFileName[0], "evil\nstatus: 70");
    EXPECT_LT(SaveJobInfoFile(&job_, info_.c_str()), 0);
    EXPECT_NE(access(info_.c_str(), F_OK), 0);
    strcpy(job_.attachmentInfo->attFileName[0], "ok");
    strcpy(job_.dataRouterIp, "host\r");
    char buf[kJobInfoBufSize];
    EXPECT_LT(SerializeJobInfoToBuf(&job_, buf, 1), 0);
}

TEST_F(JobFiles, OversizedTextFailsWithoutTouchingFiles) {
    FillJob(&job_);
    job_.attachmentInfo->nAtts = 50;
    for (int i = 0; i < 50; ++i) memset(job_.attachmentInfo->attFileName[i], 'n', 2048);
    EXPECT_EQ(SaveJobInfoFile(&job_, info_.c_str()), -580);
    EXPECT_NE(access(info_.c_str(), F_OK), 0);
    EXPECT_NE(access((info_ + ".bak").c_str(), F_OK), 0);
}

TEST_F(JobFiles, FullDiskKeepsBackup) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    FillJob(&job_);
    ASSERT_EQ(symlink("/dev/full", info_.c_str()), 0);
    EXPECT_EQ(SaveJobInfoFile(&job_, info_.c_str()), -250);
    EXPECT_EQ(DecodeInfo(info_ + ".bak"), kFullText);  // the start-up repair restores from it

    // A failing backup write leaves no damaged backup behind.
    unlink(info_.c_str());
    unlink((info_ + ".bak").c_str());
    ASSERT_EQ(symlink("/dev/full", (info_ + ".bak").c_str()), 0);
    EXPECT_EQ(SaveJobInfoFile(&job_, info_.c_str()), -250);
    EXPECT_NE(access(info_.c_str(), F_OK), 0);
}

TEST_F(JobFiles, LoadFailures) {
    EXPECT_EQ(GetJobInfoFromFile((dir_ + "/none").c_str(), &job_), -220);
    FILE* f = fopen(info_.c_str(), "wb");
    fputs("not compressed", f);
    fclose(f);
    EXPECT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), -590);
}

TEST_F(JobFiles, ReaderRules) {
    char text[] =
        "jobId: 9\n"
        "senderAcct: s@x.org/PC\n"
        "senderEmail: \n"
        "nReceivers: 12\n"
        "receiverAcct: r1/PC\nreceiverEmail: \n"
        "receiverAcct: plain\nreceiverEmail: \n"
        "receiverAcct: r3@x/PC\nreceiverEmail: given\n"
        "fileSize: 12abc\n"
        "dataRouterPort: abc\n"
        "enckey: SECRET\n"
        "checksum: " "0123456789012345678901234567890123456789012345678901234567890123456789"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
        "0123456789\n"
        "version: 1.6.0.1\n"
        "uIndex: 1";  // last line without a line end counts as missing
    job_.uIndex = 5;
    ASSERT_EQ(GetJobInfoFromBuffer(text, &job_), 0);
    EXPECT_STREQ(job_.senderEmail, "s@x.org");
    EXPECT_EQ(job_.nReceivers, 10);  // never more than the record holds
    EXPECT_STREQ(job_.receiverEmail[0], "r1");
    EXPECT_STREQ(job_.receiverEmail[1], "plain");
    EXPECT_STREQ(job_.receiverEmail[2], "given");
    EXPECT_EQ(job_.fileSize, 12u);
    EXPECT_EQ(job_.dataRouterPort, 0);
    EXPECT_STREQ(job_.encryptkey, "");  // no encalg line: never read
    EXPECT_EQ(strlen(job_.checksum), 256u);
    EXPECT_STREQ(job_.version, "1.6.");
    EXPECT_EQ(job_.uIndex, 5);
}

// A file name may hold a key's text; the entries after it must still load.
TEST_F(JobFiles, NamesHoldingKeyTextsLoadBack) {
    FillJob(&job_);
    job_.attachmentInfo->nAtts = 3;
    strcpy(job_.attachmentInfo->attFileName[0], "a AttFileSize: 9 AttFileName: b");
    strcpy(job_.attachmentInfo->attFileName[2], "last");
    job_.attachmentInfo->attFileSize[2] = 7;
    ASSERT_EQ(SaveJobInfoFile(&job_, info_.c_str()), 0);
    JobStru back;
    MallocJobStru(&back);
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &back), 0);
    ASSERT_EQ(back.attachmentInfo->nAtts, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(back.attachmentInfo->attFileName[i], job_.attachmentInfo->attFileName[i]) << i;
        EXPECT_EQ(back.attachmentInfo->attFileSize[i], job_.attachmentInfo->attFileSize[i]) << i;
    }
    FreeJobStru(&back);
}

TEST(KeywordValue, LineStartsAndSuccessiveLookups) {
    char text[] = "a: 1 key: x\nkey: 2\nkey: 3\n";
    int32_t v = -1;
    // A mid-line occurrence is passed over: the value comes from the next line that begins with the key.
    EXPECT_EQ(GetKeywordValue(text, "key: ", &v, KV_TYPE_INT, sizeof v), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(GetKeywordValue(text, "key: ", &v, KV_TYPE_INT, sizeof v), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(GetKeywordValue(text, "key: ", &v, KV_TYPE_INT, sizeof v), 0);
    char none[] = "x key: 1\n";
    EXPECT_EQ(GetKeywordValue(none, "key: ", &v, KV_TYPE_INT, sizeof v), 0);
    char t2[] = "k: one\nk: two\nk: three";
    char out[8];
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 1);
    EXPECT_STREQ(out, "one");
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 1);
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 0);
    char t3[] = "n:  -42x\nm: 0123456789abc\n";
    EXPECT_EQ(GetKeywordValue(t3, "n: ", &v, KV_TYPE_INT, sizeof v), 1);
    EXPECT_EQ(v, -42);
    char small[4];
    EXPECT_EQ(GetKeywordValue(t3, "m: ", small, KV_TYPE_STRING, sizeof small), 1);
    EXPECT_STREQ(small, "012");
    char t4[] = "v: text\r\n";
    char* copy = nullptr;
    EXPECT_EQ(GetKeywordStringValue2(t4, "v: ", &copy), copy);
    EXPECT_STREQ(copy, "text\r");
    free(copy);
}

TEST_F(JobFiles, StateFile) {
    JobStru j;
    MallocJobStru(&j);
    FillJob(&j);
    ASSERT_EQ(SaveJobInfoFile(&j, info_.c_str()), 0);
    ASSERT_EQ(FlashJobStateToFile(0, info_.c_str()), 0);
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), 0);
    EXPECT_EQ(job_.states, 0);
    unlink((info_ + ".state").c_str());
    job_.states = 1;
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), 0);
    EXPECT_EQ(job_.states, 0);
    EXPECT_LT(FlashJobStateToFile(1, (dir_ + "/no/such/info").c_str()), 0);
    FreeJobStru(&j);
}

// The subject the reader gives is one line and never ends in half a character, whatever the file holds.
TEST_F(JobFiles, LetterSubjectIsOneLineOfWholeCharacters) {
    const std::string letter = dir_ + "/letter";
    const std::string e = "\xc3\xa9";  // two bytes
    auto rep = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string file, wantSubject, wantBody;
    };
    const Case cases[] = {
        {"CR LF line ends", "Hello\r\nbody\r\nmore\r\n", "Hello", "body\r\nmore\r\n"},
        {"a lone CR inside", "Hel\rlo\nbody", "Hel lo", "body"},
        {"only CR LF", "\r\n", "", ""},
        {"CR LF without body", "Subject\r\n", "Subject", ""},
        {"511 bytes of two-byte characters and one letter", "a" + rep(e, 255) + "\r\nb", "a" + rep(e, 255), "b"},
        {"300 two-byte characters", rep(e, 300) + "\nb", rep(e, 256), rep(e, 44) + "\nb"},
        {"a character across the 512th byte", "a" + rep(e, 300) + "\r\nb", "a" + rep(e, 255), rep(e, 45) + "\r\nb"},
        {"last line without line end, CR kept out", "Sub\rject", "Sub ject", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileText(letter, c.file);
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        EXPECT_EQ(std::string(job_.subject), c.wantSubject);
        EXPECT_EQ(std::string(job_.msg), c.wantBody);
    }
}

// A received message has no letter until it is filed; looking for it is no error.
TEST_F(JobFiles, MissingLetterLogsNoError) {
    const std::string logDir = MakeTestDir("qb_jobfiles_log_");
    ASSERT_FALSE(logDir.empty());
    ASSERT_EQ(KXSetLogDirectory(logDir.c_str()), 0) << "the log was opened before this test";
    KXLogSetStdout(false);
    InitLog();
    EXPECT_EQ(GetJobLetterFromFile((dir_ + "/missing").c_str(), &job_), KX_ERROR_FILE_OPEN);
    DBG(40, "end of test\n");
    const std::string log = ReadFileText(logDir + "/log1.dat");
    EXPECT_NE(log.find("end of test"), std::string::npos);
    EXPECT_EQ(log.find("Error str"), std::string::npos) << log;
    RemoveTestTree(logDir);
}

TEST_F(JobFiles, LetterRoundTrips) {
    const std::string letter = dir_ + "/letter";
    struct Case {
        std::string subject, body, wantSubject, wantBody;
    };
    std::string s511(511, 's'), s600(600, 't');
    const Case cases[] = {
        {"Hello", "line1\nline2", "Hello", "line1\nline2"},
        {"", "first body line\nsecond", "", "first body line\nsecond"},
        {s511, "b", s511, "b"},
        {s600, "b", s600.substr(0, 512), std::string(88, 't') + "\nb"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SaveJobLetterToFile(c.subject.c_str(), c.body.c_str(), letter.c_str()), 0);
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        EXPECT_EQ(job_.subject, c.wantSubject);
        EXPECT_EQ(job_.msg, c.wantBody);
    }
    FILE* f = fopen(letter.c_str(), "wb");  // an empty file
    fclose(f);
    ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
    EXPECT_STREQ(job_.subject, "");
    EXPECT_STREQ(job_.msg, "");
    EXPECT_EQ(GetJobLetterFromFile((dir_ + "/none").c_str(), &job_), -220);
    EXPECT_EQ(SaveJobLetterToFile("s", "b", (dir_ + "/no/such").c_str()), -1);
}

}  // namespace
