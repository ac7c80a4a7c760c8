// Filing a finished job: its info, with the attachment list, must be on disk before the directory moves;
// a save that fails leaves the job where the next scan picks it up again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client_globals.h"
#include "client_main.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxos.h"
#include "package.h"
#include "test_util.h"
#include "worker.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Names as varied as real paths, 2,000 characters each.
std::string LongPath(int seed) {
    std::string name = "/home/user";
    unsigned v = static_cast<unsigned>(seed) * 2654435761u + 7u;
    while (name.size() < 2000) {
        v = v * 1103515245u + 12345u;
        name.push_back((v >> 16) % 11 == 0 ? '/' : static_cast<char>('a' + (v >> 16) % 26));
    }
    return name;
}

class WorkerFiling : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTestDir("qb_wkf_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        ClientAccountEntry accts[2] = {{"a@x", "a@x/PC", "pwA", "7"}, {"b@x", "b@x/PC", "pwB", "8"}};
        ClientSetUserAccountEntries(accts, 2);
        InitAccountDirectories(root_.c_str(), "a@x");
        InitAccountDirectories(root_.c_str(), "b@x");
        gShouldScanDisk = 0;
    }
    void TearDown() override {
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        RemoveTestTree(root_);
    }
    std::string Folder(const char* email, const char* folder) const { return root_ + "/" + email + "/" + folder; }

    // A job the report phase is done with (status 70), saved in its transfer folder.
    JobStru* MakeReportedJob(bool outgoing, const std::string& dir) {
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "1001");
        snprintf(job->senderAcct, kJobTextSize, "a@x/PC");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "b@x/PC");
        job->uIndex = outgoing ? -1 : 1;
        job->status = JOB_STATUS_REPORTED;
        snprintf(job->workDir, kJobPathSize, "%s", dir.c_str());
        EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
        return job;
    }

    std::string root_;
};

// A sent message with 49 attachments of 2,000-character paths is filed into Sent and reads back whole.
TEST_F(WorkerFiling, LongAttachmentListSurvivesFilingAndReload) {
    const std::string dir = Folder("a@x", "Outgoing") + "/1001";
    JobStru* job = MakeReportedJob(true, dir);
    MallocAttachmentInfoForJob(job);
    job->attachmentInfo->nAtts = 49;
    for (int i = 0; i < 49; ++i) {
        snprintf(job->attachmentInfo->attFileName[i], kAttNameSize, "%s", LongPath(i).c_str());
        job->attachmentInfo->attFileSize[i] = static_cast<uint32_t>(i + 1);
    }
    ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
    ASSERT_EQ(0, SaveJobLetterToFile("Hello", "body", (dir + "/letter").c_str()));
    WriteFileText(dir + "/data", "package");
    WorkerThreadFunc(job);

    const std::string sent = Folder("a@x", "Sent") + "/1001";
    EXPECT_FALSE(Exists(dir));
    JobStru* back = NewJobStru();
    ASSERT_EQ(0, GetJobInfoFromFile((sent + "/info").c_str(), back));
    ASSERT_NE(back->attachmentInfo, nullptr);
    ASSERT_EQ(49, back->attachmentInfo->nAtts);
    for (int i = 0; i < 49; ++i) {
        EXPECT_EQ(LongPath(i), back->attachmentInfo->attFileName[i]) << i;
        EXPECT_EQ(static_cast<uint32_t>(i + 1), back->attachmentInfo->attFileSize[i]) << i;
    }
    DeleteJobStru(&back);
    DeleteJobStru(&job);
}

// The disk refuses the filing's info save (a file-size limit stands in for a full disk): the received
// job stays in Incoming, whole, with its package; once the disk takes writes again the next worker files
// it into the Inbox with its attachment list.
TEST_F(WorkerFiling, FailedInfoSaveKeepsTheJobForTheNextScan) {
    const std::string dir = Folder("b@x", "Incoming") + "/1001";
    JobStru* job = MakeReportedJob(false, dir);
    // The package: the letter and one attachment.
    const std::string src = root_ + "/src";
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    WriteFileText(src + "/letter", "Hello\nbody text");
    WriteFileText(src + "/notes.txt", std::string(3000, 'n'));
    std::string l = src + "/letter", f = src + "/notes.txt";
    const char* paths[2] = {l.c_str(), f.c_str()};
    uint32_t sizes[2] = {static_cast<uint32_t>(KXFileSize(l.c_str())), 3000u};
    ASSERT_GT(PackFiles((dir + "/data").c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0);
    job->fileSize = static_cast<uint32_t>(KXFileSize((dir + "/data").c_str()));
    ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
    const std::vector<unsigned char> package = ReadFileBytes(dir + "/data");

    RecordingAlertSink sink;
    SetAlertSink(&sink);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit tight = saved;
    tight.rlim_cur = 32;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
    WorkerThreadFunc(job);
    // A second scan meets the same full disk: the user has been told already.
    JobStru* again = NewJobStru();
    const bool reread = GetJobInfoFromFile((dir + "/info").c_str(), again) == 0;
    snprintf(again->workDir, kJobPathSize, "%s", dir.c_str());
    if (reread) WorkerThreadFunc(again);
    else DeleteJobStru(&again);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(reread);
    DeleteJobStru(&again);
    ASSERT_EQ(1u, sink.alerts.size());
    EXPECT_NE(sink.alerts[0].message.find("1001"), std::string::npos) << sink.alerts[0].message;
    EXPECT_NE(sink.alerts[0].message.find("Incoming"), std::string::npos) << sink.alerts[0].message;
    sink.alerts.clear();

    const std::string inbox = Folder("b@x", "Inbox") + "/1001";
    EXPECT_FALSE(Exists(inbox));
    EXPECT_EQ(package, ReadFileBytes(dir + "/data"));
    JobStru* left = NewJobStru();
    ASSERT_EQ(0, GetJobInfoFromFile((dir + "/info").c_str(), left));
    EXPECT_EQ(JOB_STATUS_REPORTED, left->status);  // a status the scan keeps: the job is filed again
    EXPECT_EQ(1, gShouldScanDisk.load());

    // The next pass, with room on the disk again.
    snprintf(left->workDir, kJobPathSize, "%s", dir.c_str());
    WorkerThreadFunc(left);
    EXPECT_FALSE(Exists(dir));
    JobStru* filed = NewJobStru();
    ASSERT_EQ(0, GetJobInfoFromFile((inbox + "/info").c_str(), filed));
    ASSERT_NE(filed->attachmentInfo, nullptr);
    EXPECT_EQ(1, filed->attachmentInfo->nAtts);
    EXPECT_EQ(std::string(3000, 'n'), ReadFileText(inbox + "/files/notes.txt"));
    EXPECT_TRUE(sink.alerts.empty());
    SetAlertSink(nullptr);
    DeleteJobStru(&filed);
    DeleteJobStru(&left);
    DeleteJobStru(&job);
}

// The disk takes the info but not the letter (a file-size limit between their sizes): the letter exists
// nowhere but in the package, which goes once unpacked, so the message stays in Incoming, told once, and
// is filed with its letter when the disk takes it.
TEST_F(WorkerFiling, LetterTheDiskRefusesKeepsTheMessageForTheNextScan) {
    const std::string dir = Folder("b@x", "Incoming") + "/1001";
    JobStru* job = MakeReportedJob(false, dir);
    const std::string src = root_ + "/src";
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    std::string body;
    for (int i = 0; body.size() < 20000; ++i) body += "line " + std::to_string(i * 7919 % 100003) + " of the letter\n";
    WriteFileText(src + "/letter", "Subject\n" + body);
    WriteFileText(src + "/notes.txt", "n");
    std::string l = src + "/letter", f = src + "/notes.txt";
    const char* paths[2] = {l.c_str(), f.c_str()};
    uint32_t sizes[2] = {static_cast<uint32_t>(KXFileSize(l.c_str())), 1u};
    ASSERT_GT(PackFiles((dir + "/data").c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0);
    job->fileSize = static_cast<uint32_t>(KXFileSize((dir + "/data").c_str()));
    ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));

    RecordingAlertSink sink;
    SetAlertSink(&sink);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit tight = saved;
    tight.rlim_cur = 4096;
    signal(SIGXFSZ, SIG_IGN);
    for (int pass = 0; pass < 2; ++pass) {
        JobStru* j = pass == 0 ? job : NewJobStru();
        if (pass > 0) {
            ASSERT_EQ(0, GetJobInfoFromFile((dir + "/info").c_str(), j));
            snprintf(j->workDir, kJobPathSize, "%s", dir.c_str());
        }
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &tight));
        WorkerThreadFunc(j);
        setrlimit(RLIMIT_FSIZE, &saved);
        if (pass > 0) DeleteJobStru(&j);
        EXPECT_TRUE(Exists(dir + "/data")) << pass;
        EXPECT_FALSE(Exists(Folder("b@x", "Inbox") + "/1001")) << pass;
    }
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(1u, sink.alerts.size());
    EXPECT_NE(sink.alerts[0].message.find("1001"), std::string::npos) << sink.alerts[0].message;
    EXPECT_NE(sink.alerts[0].message.find("letter"), std::string::npos) << sink.alerts[0].message;
    sink.alerts.clear();

    JobStru* left = NewJobStru();
    ASSERT_EQ(0, GetJobInfoFromFile((dir + "/info").c_str(), left));
    snprintf(left->workDir, kJobPathSize, "%s", dir.c_str());
    WorkerThreadFunc(left);
    const std::string inbox = Folder("b@x", "Inbox") + "/1001";
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(ReadFileText(inbox + "/letter"), "Subject\n" + body);
    EXPECT_EQ("n", ReadFileText(inbox + "/files/notes.txt"));
    EXPECT_TRUE(sink.alerts.empty());
    SetAlertSink(nullptr);
    DeleteJobStru(&left);
    DeleteJobStru(&job);
}

// A received attachment whose name the info file cannot hold (a line end in it) is left out of the list;
// the message is still filed into the Inbox, with its letter and the other attachments, and one alert
// tells the user about it.
TEST_F(WorkerFiling, AttachmentNameWithALineEndIsLeftOutAndTheMessageFiled) {
    struct Case {
        const char* id;
        std::vector<std::string> odd;  // names that cannot be kept
    };
    const Case cases[] = {
        {"2001", {"line\nfeed.txt"}},
        {"2002", {"carriage\rreturn.txt"}},
        {"2003", {"both\r\n.txt", "\n"}},
    };
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        sink.alerts.clear();
        const std::string dir = Folder("b@x", "Incoming") + "/" + c.id;
        JobStru* job = MakeReportedJob(false, dir);
        snprintf(job->jobId, kJobIdSize, "%s", c.id);
        const std::string src = root_ + "/src" + c.id;
        ASSERT_EQ(0, mkdir(src.c_str(), 0755));
        std::vector<std::string> files = {src + "/letter", src + "/a.txt"};
        for (const std::string& n : c.odd) files.push_back(src + "/" + n);
        files.push_back(src + "/z.txt");
        WriteFileText(files[0], "Hello\nbody text");
        std::vector<const char*> paths;
        std::vector<uint32_t> sizes;
        for (size_t i = 0; i < files.size(); ++i) {
            if (i > 0) WriteFileText(files[i], std::string(10 + i, 'x'));
            paths.push_back(files[i].c_str());
            sizes.push_back(static_cast<uint32_t>(KXFileSize(files[i].c_str())));
        }
        ASSERT_GT(PackFiles((dir + "/data").c_str(), static_cast<int>(files.size()), paths.data(), sizes.data(),
                            nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
        WorkerThreadFunc(job);

        const std::string inbox = Folder("b@x", "Inbox") + "/" + c.id;
        EXPECT_FALSE(Exists(dir));
        JobStru* filed = NewJobStru();
        ASSERT_EQ(0, GetJobInfoFromFile((inbox + "/info").c_str(), filed));
        ASSERT_NE(filed->attachmentInfo, nullptr);
        ASSERT_EQ(2, filed->attachmentInfo->nAtts);
        EXPECT_STREQ("a.txt", filed->attachmentInfo->attFileName[0]);
        EXPECT_EQ(sizes[1], filed->attachmentInfo->attFileSize[0]);
        EXPECT_STREQ("z.txt", filed->attachmentInfo->attFileName[1]);
        EXPECT_EQ(sizes.back(), filed->attachmentInfo->attFileSize[1]);
        ASSERT_EQ(0, GetJobLetterFromFile((inbox + "/letter").c_str(), filed));
        EXPECT_STREQ("body text", filed->msg);
        // What the list leaves out is not unpacked either: the files folder shows what the message lists.
        EXPECT_EQ(Listing(inbox + "/files"), (std::vector<std::string>{"a.txt", "z.txt"}));
        EXPECT_FALSE(Exists(inbox + "/data"));
        ASSERT_EQ(1u, sink.alerts.size());
        EXPECT_NE(sink.alerts[0].message.find(c.id), std::string::npos) << sink.alerts[0].message;
        DeleteJobStru(&filed);
        DeleteJobStru(&job);
    }
    SetAlertSink(nullptr);
}

// Another sender's package may carry a letter longer than this program writes: the message is filed,
// its letter file holds no more than the reader can tell is cut, and the text reads as its first part
// with a note, never as empty.
TEST_F(WorkerFiling, AnotherSendersLetterOverTheLimitIsFiledAndReadsCut) {
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [](uint32_t v) {
        return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    };
    auto entry = [&](const std::string& name, uint32_t size) {
        return le16(static_cast<uint16_t>(name.size() + 1)) + name + std::string(1, '\0') + le32(size);
    };
    std::string letter = "Hi\n" + std::string(kJobLetterFileMax + 100, 'w');
    const std::string att = "abc";
    const std::string package = le16(2) + entry("letter", static_cast<uint32_t>(letter.size())) +
                                entry("a.txt", static_cast<uint32_t>(att.size())) + letter + att;

    const std::string dir = Folder("b@x", "Incoming") + "/3001";
    JobStru* job = MakeReportedJob(false, dir);
    snprintf(job->jobId, kJobIdSize, "3001");
    WriteFileText(dir + "/data", package);
    ASSERT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
    WorkerThreadFunc(job);

    const std::string inbox = Folder("b@x", "Inbox") + "/3001";
    ASSERT_TRUE(Exists(inbox + "/info"));
    EXPECT_EQ(KXFileSize64((inbox + "/letter").c_str()), static_cast<int64_t>(kJobLetterFileMax) + 1);
    EXPECT_EQ("abc", ReadFileText(inbox + "/files/a.txt"));
    JobStru* filed = NewJobStru();
    ASSERT_EQ(0, GetJobLetterFromFile((inbox + "/letter").c_str(), filed));
    EXPECT_STREQ("Hi", filed->subject);
    const std::string body = filed->msg ? filed->msg : "";
    const std::string note = kJobLetterCutNote;
    ASSERT_GT(body.size(), note.size());
    EXPECT_EQ(note, body.substr(body.size() - note.size()));
    EXPECT_EQ(std::string(body.size() - note.size(), 'w'), body.substr(0, body.size() - note.size()));
    EXPECT_TRUE(JobLetterFits(filed->subject, filed->msg));
    DeleteJobStru(&filed);
    DeleteJobStru(&job);
}

}  // namespace
