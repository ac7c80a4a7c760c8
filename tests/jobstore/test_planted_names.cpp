// What a hostile or killed party can leave at a name the job store reads, rewrites, creates or deletes:
// links (symbolic and hard), FIFOs, outsized files, a killed writer's temporaries and a killed
// delete's leftovers. None of them is followed, waited on, loaded whole, or left to block the next move.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_globals.h"
#include "helpers.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxos.h"
#include "test_util.h"

namespace {

bool IsRegular(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class PlantedNames : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = MakeTestDir("qb_planted_");
        ASSERT_FALSE(base_.empty());
        root_ = base_ + "/root";
        outside_ = base_ + "/outside";
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        WriteFileText(outside_ + "/victim", "VICTIM");
        ASSERT_EQ(InitAccountDirectories(root_.c_str(), "a@x.org"), 0);
        SetKXRootDir(root_.c_str());
    }
    void TearDown() override {
        (void)chdir("/");
        RemoveTestTree(base_);
    }
    std::string Folder(const char* folder) const { return root_ + "/a@x.org/" + folder; }
    std::string base_, root_, outside_;
};

// The small-file copy replaces what stands at the target whole: a symbolic or hard link there is
// replaced, and the file behind it keeps its content (the old copy truncated and wrote through a hard
// link). A FIFO as the source is refused at once rather than waited on.
TEST_F(PlantedNames, SmallFileCopyNeverWritesThroughALinkAtTheTarget) {
    const std::string d = Folder("Inbox");
    WriteFileText(d + "/src", "NEW");
    struct Case {
        const char* name;
        bool hard;
    } cases[] = {{"via-symlink", false}, {"via-hardlink", true}};
    for (const Case& c : cases) {
        const std::string dst = d + "/" + c.name;
        if (c.hard)
            ASSERT_EQ(link((outside_ + "/victim").c_str(), dst.c_str()), 0);
        else
            ASSERT_EQ(symlink((outside_ + "/victim").c_str(), dst.c_str()), 0);
        EXPECT_EQ(CopySmallFile((d + "/src").c_str(), dst.c_str()), 0) << c.name;
        EXPECT_EQ(ReadFileText(outside_ + "/victim"), "VICTIM") << c.name;
        EXPECT_TRUE(IsRegular(dst)) << c.name;
        EXPECT_EQ(ReadFileText(dst), "NEW") << c.name;
    }
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(CopySmallFile((d + "/fifo").c_str(), (d + "/copy").c_str()), -1);
    EXPECT_FALSE(PathExists(d + "/copy"));
}

// A received message's letter and read mark come from a folder that outside input fills: a FIFO or a
// link there is refused (the old reader blocked on the FIFO), and an outsized letter is read only as far
// as the limit (the old reader loaded any size).
TEST_F(PlantedNames, LetterAndStateReadsRefuseWhatIsNotASmallRegularFile) {
    const std::string job = Folder("Inbox") + "/77";
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    struct Case {
        const char* what;
        void (*plant)(const std::string& path, const std::string& outside);
    } cases[] = {
        {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"symlink", [](const std::string& p, const std::string& o) {
             ASSERT_EQ(symlink((o + "/victim").c_str(), p.c_str()), 0);
         }},
        {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        const std::string letter = job + "/letter";
        c.plant(letter, outside_);
        JobStru* j = NewJobStru();
        EXPECT_NE(GetJobLetterFromFile(letter.c_str(), j), 0) << c.what;
        DeleteJobStru(&j);
        RemoveTestTree(letter);
        (void)unlink(letter.c_str());
    }
    {
        const std::string letter = job + "/letter";
        int fd = open(letter.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kJobLetterFileMax) * 64), 0);  // sparse, 1 GiB
        close(fd);
        JobStru* j = NewJobStru();
        EXPECT_EQ(GetJobLetterFromFile(letter.c_str(), j), 0);
        ASSERT_NE(j->msg, nullptr);
        DeleteJobStru(&j);
        ASSERT_EQ(unlink(letter.c_str()), 0);
    }
    // The read mark beside info: a FIFO there leaves the states unread rather than hanging the load.
    ASSERT_EQ(mkfifo((job + "/info.state").c_str(), 0600), 0);
    JobStru* j = NewJobStru();
    j->states = 5;
    ASSERT_EQ(SaveJobInfoFile(j, (job + "/info").c_str()), 0);  // replaces the FIFO with a real file
    EXPECT_TRUE(IsRegular(job + "/info.state"));
    ASSERT_EQ(unlink((job + "/info.state").c_str()), 0);
    ASSERT_EQ(mkfifo((job + "/info.state").c_str(), 0600), 0);
    JobStru* back = NewJobStru();
    EXPECT_EQ(GetJobInfoFromFile((job + "/info").c_str(), back), 0);
    EXPECT_EQ(back->states, 0);
    DeleteJobStru(&back);
    DeleteJobStru(&j);
}

// An account's folders are made only as real folders inside a real account folder: a link planted at
// the account's name or at one of its folders is refused and nothing is created behind it.
TEST_F(PlantedNames, AccountFoldersAreNeverMadeThroughALink) {
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/b@x.org").c_str()), 0);
    EXPECT_EQ(InitAccountDirectories(root_.c_str(), "b@x.org"), -1);
    EXPECT_FALSE(PathExists(outside_ + "/Inbox"));

    ASSERT_EQ(mkdir((root_ + "/c@x.org").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/c@x.org/Inbox").c_str()), 0);
    EXPECT_EQ(InitAccountDirectories(root_.c_str(), "c@x.org"), -1);
    EXPECT_TRUE(PathExists(root_ + "/c@x.org/Sent"));  // the sound folders are still made

    EXPECT_EQ(InitAccountDirectories(root_.c_str(), "a@x.org"), 0);  // an intact account stays fine
}

// A job moves whole even with leftovers in its folder: a backup from a cut-short save travels with it
// and killed writers' temporaries go, so the old folder never stays behind to come back from the backup
// as a second copy of the job. A link planted at the new name is refused.
TEST_F(PlantedNames, LeftoversNeverBlockAMove) {
    const std::string old = Folder("Outgoing") + "/Q1";
    ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
    JobStru* j = NewJobStru();
    ASSERT_EQ(SaveJobInfoFile(j, (old + "/info").c_str()), 0);
    DeleteJobStru(&j);
    WriteFileText(old + "/info.bak", "BAK");
    for (const char* killed : {"KilLed01.info", "Ab12Cd34"}) {
        WriteFileText(old + "/" + KX_TEMP_PREFIX + killed, "half");
        ASSERT_TRUE(MakeOld(old + "/" + KX_TEMP_PREFIX + killed));
    }

    ASSERT_EQ(MoveJobDirRelatively("501", old.c_str(), "Sent", 0), 0);
    EXPECT_FALSE(PathExists(old));
    const std::string moved = Folder("Sent") + "/501";
    EXPECT_TRUE(IsRegular(moved + "/info"));
    EXPECT_EQ(ReadFileText(moved + "/info.bak"), "BAK");

    const std::string second = Folder("Outgoing") + "/Q2";
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    WriteFileText(second + "/info", "INFO");
    ASSERT_EQ(symlink(outside_.c_str(), (Folder("Sent") + "/502").c_str()), 0);
    EXPECT_NE(MoveJobDirRelatively("502", second.c_str(), "Sent", 0), 0);
    EXPECT_FALSE(PathExists(outside_ + "/info"));
    EXPECT_TRUE(PathExists(second + "/info"));
}

// A delete cut short leaves its tree under the removal mark; the next delete in the folder finishes
// it, while "<id>.rm" (a name a job or account may have) is a neighbour and stays.
TEST_F(PlantedNames, StaleRemovalLeftoverNeverBlocksADelete) {
    const std::string job = Folder("Inbox") + "/88";
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    WriteFileText(job + "/data", "D");
    ASSERT_EQ(mkdir((job + ".rm").c_str(), 0755), 0);
    WriteFileText(job + ".rm/data", "neighbour");
    const std::string cut = Folder("Inbox") + "/" + KX_REMOVAL_PREFIX + "Cut00088";
    ASSERT_EQ(mkdir(cut.c_str(), 0755), 0);
    WriteFileText(cut + "/data", "old");
    EXPECT_EQ(RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", "88"), 0);
    EXPECT_FALSE(PathExists(job));
    EXPECT_FALSE(PathExists(cut));
    EXPECT_EQ(ReadFileText(job + ".rm/data"), "neighbour");
}

// Where the file system cannot lock, a delete still takes the whole tree and leaves nothing under the
// mark; a tree left under the mark by a delete cut short stays, since no free lock can prove its
// remover gone, and so does a neighbour.
TEST_F(PlantedNames, DeleteWithoutLocksStillRemovesAndFinishesNothingUnproven) {
    for (int err : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(err);
        const std::string id = std::to_string(90 + err);
        const std::string job = Folder("Inbox") + "/" + id;
        ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((job + "/files").c_str(), 0755), 0);
        WriteFileText(job + "/files/a", "A");
        WriteFileText(job + "/data", "D");
        const std::string cut = Folder("Inbox") + "/" + KX_REMOVAL_PREFIX + "NoLock" + std::to_string(err % 100);
        ASSERT_EQ(mkdir(cut.c_str(), 0755), 0);
        WriteFileText(cut + "/data", "old");
        KXSetLockFailureForTesting(err);
        const int rc = RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", id.c_str());
        KXSetLockFailureForTesting(0);
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(PathExists(job));
        EXPECT_EQ(ReadFileText(cut + "/data"), "old");
        int marked = 0;
        if (DIR* d = opendir(Folder("Inbox").c_str())) {
            while (dirent* e = readdir(d))
                if (strncmp(e->d_name, KX_REMOVAL_PREFIX, strlen(KX_REMOVAL_PREFIX)) == 0) ++marked;
            closedir(d);
        }
        EXPECT_EQ(marked, 1);
        // Once locks work again, the next delete in the folder finishes it.
        const std::string next = Folder("Inbox") + "/" + id + "0";
        ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
        EXPECT_EQ(RemoveJobDir(root_.c_str(), "a@x.org", "Inbox", (id + "0").c_str()), 0);
        EXPECT_FALSE(PathExists(cut));
    }
}

// The received-file writer, when it replaces a file, first clears the folder of a killed writer's
// temporaries: marked, regular, lock free, made a while ago. A user's own files that merely look like
// temporaries (".qbpart-Thesis" in a Save Attachments folder) and a marked link stay.
TEST_F(PlantedNames, ReceivedFileWriterSweepsItsOwnStaleTemporaries) {
    const std::string dest = base_ + "/dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    WriteFileText(base_ + "/src", "payload");
    WriteFileText(dest + "/got", "old");
    const std::string killed = dest + "/" + KX_TEMP_PREFIX + "Zz9Yy8Xw.got";
    const std::string link = dest + "/" + KX_TEMP_PREFIX + "Ln1Ln2Ln";
    WriteFileText(killed, "killed");
    const std::string users[] = {dest + "/.qbpart-Thesis", dest + "/.qbpart-Zz9Yy8"};
    for (const std::string& u : users) WriteFileText(u, "user file");
    ASSERT_EQ(symlink((outside_ + "/victim").c_str(), link.c_str()), 0);
    for (const std::string& p : {killed, link, users[0], users[1]}) ASSERT_TRUE(MakeOld(p)) << p;
    EXPECT_EQ(CopyOneFile((base_ + "/src").c_str(), (dest + "/got").c_str(), 0, 0, nullptr, nullptr), 7);
    EXPECT_EQ(ReadFileText(dest + "/got"), "payload");
    EXPECT_FALSE(PathExists(killed));
    for (const std::string& u : users) EXPECT_EQ(ReadFileText(u), "user file") << u;
    EXPECT_TRUE(PathExists(link));
    EXPECT_EQ(ReadFileText(outside_ + "/victim"), "VICTIM");
}

}  // namespace
