#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client_globals.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxos.h"
#include "test_util.h"

namespace {

void Touch(const std::string& p, const char* text = "x") {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    fputs(text, f);
    fclose(f);
}

// base/ holds the client root and, beside it, a sentinel that nothing may ever delete.
class JobDirs : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = MakeTestDir("qb_jobdirs_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ + "/root";
        sentinel_ = base_ + "/sentinel";
        ASSERT_EQ(mkdir(sentinel_.c_str(), 0755), 0);
        Touch(sentinel_ + "/keep");
        ASSERT_EQ(InitAccountDirectories(root_.c_str(), "a@x.org"), 0);
        SetKXRootDir(root_.c_str());
    }
    void TearDown() override {
        chdir("/");
        RemoveTestTree(base_);
    }
    std::string JobDir(const char* folder, const char* id) {
        return root_ + "/a@x.org/" + folder + "/" + id;
    }
    void MakeJob(const std::string& dir) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Touch(dir + "/info", "INFO");
        Touch(dir + "/info.state", "1");
        Touch(dir + "/letter", "L");
        Touch(dir + "/data", "D");
    }
    bool SentinelIntact() { return PathExists(sentinel_ + "/keep"); }

    std::string base_, root_, sentinel_;
};

TEST_F(JobDirs, InitCreatesPrivateRootAndFolders) {
    struct stat st;
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* f : {"Inbox", "Sent", "Incoming", "Outgoing"}) {
        ASSERT_EQ(stat((root_ + "/a@x.org/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char real[4096];
    ASSERT_NE(realpath(root_.c_str(), real), nullptr);
    EXPECT_STREQ(cwd, real);
    EXPECT_EQ(InitAccountDirectories(root_.c_str(), "a@x.org"), 0);  // existing tree: fine
}

TEST_F(JobDirs, PathsJoinWithSingleSlashes) {
    char out[2048];
    ASSERT_EQ(GetJobDirPath("/r", "a@x.org", "Outgoing", "123", out), 0);
    EXPECT_STREQ(out, "/r/a@x.org/Outgoing/123");
    ASSERT_EQ(GetJobDirPath("/r", "", "Drafts", "Q5", out), 0);
    EXPECT_STREQ(out, "/r//Drafts/Q5");
    ASSERT_EQ(GetJobFilePath("/r", "a@x.org", "Inbox", "9", "info", out), 0);
    EXPECT_STREQ(out, "/r/a@x.org/Inbox/9/info");
    ASSERT_EQ(GetFolderPath("/r", "a@x.org", "Sent", out), 0);
    EXPECT_STREQ(out, "/r/a@x.org/Sent");
    std::string longId(200, '1');
    char small[32] = "x";
    EXPECT_EQ(GetJobDirPath("/r", "a@x.org", "Inbox", longId.c_str(), small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(gJobLocationStrings[JOB_LOC_OUTGOING], "Outgoing");
    EXPECT_STREQ(gJobLocationStrings[JOB_LOC_DRAFTS], "Drafts");
}

TEST_F(JobDirs, NameValidation) {
    struct {
        const char* name;
        int component, serverId;
    } cases[] = {{"123", 1, 1},  {"Q123", 1, 0}, {"a@x.org", 1, 0}, {"", 0, 0},    {".", 0, 0},
                 {"..", 0, 0},   {"a/b", 0, 0},  {"1/../..", 0, 0}, {"a\nb", 0, 0}, {"a\x7f", 0, 0},
                 {"...", 1, 0},  {"12a", 1, 0}};
    for (auto& c : cases) {
        EXPECT_EQ(IsValidPathComponent(c.name), c.component) << c.name;
        EXPECT_EQ(IsServerJobId(c.name), c.serverId) << c.name;
    }
    EXPECT_EQ(IsValidPathComponent(nullptr), 0);
}

TEST_F(JobDirs, HostileNamesNeverReachOutside) {
    // The sentinel is two levels above a job folder: "1/../.." or ".." would name it or the root.
    const char* hostile[] = {"1/../..", "..", "", "a/b", ".", "../sentinel", "../../sentinel"};
    char out[2048];
    for (const char* bad : hostile) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(GetJobDirPath(root_.c_str(), "a@x.org", "Inbox", bad, out), -1);
        EXPECT_STREQ(out, "");
        EXPECT_LT(RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", bad), 0);
        EXPECT_LT(RemoveJobDir(root_.c_str(), bad, "Inbox", "1"), bad[0] ? 0 : 1);
        EXPECT_LT(RemoveAccountDirectory(root_.c_str(), bad), 0);
        EXPECT_EQ(InitAccountDirectories(root_.c_str(), bad), bad[0] ? -1 : 0);
        std::string job = JobDir("Incoming", "77");
        MakeJob(job);
        EXPECT_EQ(MoveJobDirRelatively(bad, job.c_str(), "Inbox", 0), -1);
        EXPECT_EQ(MoveJobDirRelatively("77", job.c_str(), bad, 0), -1);
        EXPECT_TRUE(PathExists(job + "/info"));
        RemoveTestTree(job);
        EXPECT_TRUE(SentinelIntact());
        EXPECT_TRUE(PathExists(root_ + "/a@x.org/Inbox"));
    }
    // Deletes and moves outside the root are refused whatever the names.
    EXPECT_EQ(RemoveTreeBelowRoot(root_.c_str(), sentinel_.c_str()), -1);
    EXPECT_EQ(RemoveTreeBelowRoot(root_.c_str(), root_.c_str()), -1);
    EXPECT_EQ(RemoveTreeBelowRoot(root_.c_str(), (root_ + "/a@x.org/../../sentinel").c_str()), -1);
    EXPECT_EQ(MoveJobDirRelatively("1", sentinel_.c_str(), "Inbox", 1), -1);
    EXPECT_TRUE(SentinelIntact());
}

TEST_F(JobDirs, DeletesNeverFollowLinks) {
    // A job directory holding a link to the sentinel, and a job "directory" that is itself a link.
    std::string job = JobDir("Inbox", "5");
    MakeJob(job);
    ASSERT_EQ(symlink(sentinel_.c_str(), (job + "/files").c_str()), 0);
    EXPECT_EQ(RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", "5"), 0);
    EXPECT_FALSE(PathExists(job));
    EXPECT_FALSE(PathExists(job + ".rm"));
    EXPECT_TRUE(SentinelIntact());

    ASSERT_EQ(symlink(sentinel_.c_str(), JobDir("Inbox", "6").c_str()), 0);
    EXPECT_EQ(RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", "6"), 0);
    EXPECT_FALSE(PathExists(JobDir("Inbox", "6")));
    EXPECT_TRUE(SentinelIntact());

    // An account directory that is a link to outside the root is removed as a link only.
    ASSERT_EQ(symlink(sentinel_.c_str(), (root_ + "/evil@x.org").c_str()), 0);
    EXPECT_EQ(RemoveAccountDirectory(root_.c_str(), "evil@x.org"), 0);
    EXPECT_TRUE(SentinelIntact());
    // Moving a job whose directory is a link is refused.
    std::string link = JobDir("Incoming", "8");
    ASSERT_EQ(symlink(sentinel_.c_str(), link.c_str()), 0);
    EXPECT_EQ(MoveJobDirRelatively("8", link.c_str(), "Inbox", 1), -1);
    EXPECT_TRUE(SentinelIntact());

    EXPECT_EQ(RemoveAccountDirectory(root_.c_str(), "a@x.org"), 0);
    EXPECT_FALSE(PathExists(root_ + "/a@x.org"));
    EXPECT_TRUE(PathExists(root_));
}

TEST_F(JobDirs, MoveOutgoingToSentDropsData) {
    std::string job = JobDir("Outgoing", "Q1");
    MakeJob(job);
    ASSERT_EQ(MoveJobDirRelatively("42", job.c_str(), "Sent", 1), 0);
    std::string sent = JobDir("Sent", "42");
    EXPECT_FALSE(PathExists(job));
    EXPECT_TRUE(PathExists(sent + "/info"));
    EXPECT_TRUE(PathExists(sent + "/info.state"));
    EXPECT_TRUE(PathExists(sent + "/letter"));
    EXPECT_FALSE(PathExists(sent + "/data"));
    // The moved info holds the job key: owner-only whatever the umask.
    struct stat st;
    ASSERT_EQ(stat((sent + "/info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JobDirs, MoveWithoutClientRootIsRefused) {
    std::string job = JobDir("Outgoing", "Q2");
    MakeJob(job);
    SetKXRootDir("");
    EXPECT_EQ(MoveJobDirRelatively("43", job.c_str(), "Sent", 1), -1);
    SetKXRootDir(root_.c_str());
    EXPECT_TRUE(PathExists(job + "/info"));
    EXPECT_TRUE(PathExists(job + "/data"));
    EXPECT_FALSE(PathExists(JobDir("Sent", "43")));
}

TEST_F(JobDirs, MoveKeepsWhatItCannotMove) {
    // A files folder keeps the old directory: -290, the known files already moved.
    std::string job = JobDir("Incoming", "7");
    MakeJob(job);
    ASSERT_EQ(mkdir((job + "/files").c_str(), 0755), 0);
    EXPECT_EQ(MoveJobDirRelatively("7", job.c_str(), "Inbox", 0), -290);
    EXPECT_TRUE(PathExists(job + "/files"));
    EXPECT_TRUE(PathExists(JobDir("Inbox", "7") + "/data"));
    EXPECT_FALSE(PathExists(job + "/info"));

    // No info.state and no letter: still moves.
    std::string bare = JobDir("Incoming", "9");
    ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
    Touch(bare + "/info");
    EXPECT_EQ(MoveJobDirRelatively("9", bare.c_str(), "Inbox", 0), 0);
    EXPECT_TRUE(PathExists(JobDir("Inbox", "9") + "/info"));

    // An unusable target folder: nothing moves.
    std::string other = JobDir("Incoming", "10");
    MakeJob(other);
    EXPECT_EQ(MoveJobDirRelatively("10", other.c_str(), "NoSuchFolder", 0), -280);
    EXPECT_TRUE(PathExists(other + "/info"));

    // The old info is kept when its copy cannot be made (target info is a folder).
    ASSERT_EQ(mkdir((JobDir("Sent", "10")).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((JobDir("Sent", "10") + "/info").c_str(), 0755), 0);
    EXPECT_EQ(MoveJobDirRelatively("10", other.c_str(), "Sent", 1), -290);
    EXPECT_TRUE(PathExists(other + "/info"));

    // Moving a job onto itself changes nothing.
    std::string self = JobDir("Inbox", "11");
    MakeJob(self);
    EXPECT_EQ(MoveJobDirRelatively("11", self.c_str(), "Inbox", 0), 0);
    EXPECT_TRUE(PathExists(self + "/info"));
}

// A received message with a folder 1,000 levels deep is deleted even when the process may hold only
// 256 descriptors (one per level ran out of descriptors and the message could never go), and a link
// at the bottom still leads nowhere.
TEST_F(JobDirs, DeepJobDirectoryGoesUnderADescriptorLimit) {
    std::string job = JobDir("Inbox", "9");
    MakeJob(job);
    ASSERT_EQ(mkdir((job + "/files").c_str(), 0755), 0);
    int fd = open((job + "/files").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 1000; ++level) {
        ASSERT_EQ(mkdirat(fd, "x", 0755), 0) << level;
        int sub = openat(fd, "x", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
    }
    ASSERT_EQ(symlinkat(sentinel_.c_str(), fd, "out"), 0);
    close(fd);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int r = RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", "9");
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(PathExists(job));
    EXPECT_FALSE(PathExists(job + ".rm"));
    EXPECT_TRUE(SentinelIntact());
}

// A writer killed mid-rewrite leaves a temporary file in the job directory; the move still empties and
// removes the old directory, and the info arrives whole even when it outgrew the small-file copy.
TEST_F(JobDirs, MoveTakesLargeInfoWholeAndDropsLeftTemporaries) {
    std::string job = JobDir("Incoming", "12");
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    JobStru* rec = NewJobStru();
    snprintf(rec->jobId, kJobIdSize, "12");
    MallocAttachmentInfoForJob(rec);
    rec->attachmentInfo->nAtts = 49;
    unsigned v = 1;
    for (int i = 0; i < 49; ++i) {
        std::string name;
        for (int k = 0; k < 2000; ++k) {
            v = v * 1103515245u + 12345u;
            name.push_back(static_cast<char>('a' + (v >> 16) % 26));
        }
        snprintf(rec->attachmentInfo->attFileName[i], kAttNameSize, "%s", name.c_str());
    }
    ASSERT_EQ(SaveJobInfoFile(rec, (job + "/info").c_str()), 0);
    ASSERT_GT(KXFileSize((job + "/info").c_str()), 8192);
    Touch(job + "/letter", "L");
    Touch(job + "/data", "D");
    Touch(job + "/" + KX_TEMP_PREFIX + "abcdefgh.letter", "half");
    ASSERT_TRUE(MakeOld(job + "/" + KX_TEMP_PREFIX + "abcdefgh.letter"));
    EXPECT_EQ(MoveJobDirRelatively("12", job.c_str(), "Inbox", 0), 0);
    EXPECT_FALSE(PathExists(job));
    JobStru* back = NewJobStru();
    ASSERT_EQ(GetJobInfoFromFile((JobDir("Inbox", "12") + "/info").c_str(), back), 0);
    ASSERT_EQ(back->attachmentInfo->nAtts, 49);
    EXPECT_STREQ(back->attachmentInfo->attFileName[48], rec->attachmentInfo->attFileName[48]);
    DeleteJobStru(&back);
    DeleteJobStru(&rec);
}

}  // namespace
