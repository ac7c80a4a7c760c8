// What the model lists after a writer was killed, or a save was cut short: every message stays listed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "JobWrapper.h"
#include "disk_rounds.h"
#include "jobfiles.h"
#include "kxos.h"
#include "package.h"
#include "model_test_util.h"

extern char** environ;

namespace {

using namespace model_test;

std::string WriterPath() {
    const char* env = getenv("QB_BUILD_DIR");
    std::string build = env ? env : QB_BUILD_DIR;
    for (const char* rel : {"/tests/qb_disk_writer", "/tests/tools/qb_disk_writer"}) {
        struct stat st;
        if (stat((build + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return build + rel;
    }
    return "";
}

// The round a whole file of each kind holds, or -1 when the file is torn (or not of any round).
int InfoRound(const std::string& path) {
    JobStru* job = NewJobStru();
    int round = -1;
    if (GetJobInfoFromFile(path.c_str(), job) == 0 && sscanf(job->checksum, "round-%d", &round) == 1 &&
        job->attachmentInfo && job->attachmentInfo->nAtts == disk_rounds::AttachmentCount(round)) {
        for (int i = 0; i < job->attachmentInfo->nAtts; ++i)
            if (disk_rounds::AttachmentName(round, i) != job->attachmentInfo->attFileName[i]) round = -1;
    } else {
        round = -1;
    }
    DeleteJobStru(&job);
    return round;
}

int LetterRound(const std::string& path) {
    std::string text = ReadAll(path);
    size_t nl = text.find('\n');
    int round = -1;
    if (nl == std::string::npos || sscanf(text.c_str(), "round %d\n", &round) != 1) return -1;
    return text == disk_rounds::Subject(round) + "\n" + disk_rounds::Body(round) ? round : -1;
}

int AccountsRound(const std::string& path) {
    std::string text = ReadAll(path);
    size_t tab = text.rfind('\t');
    if (tab == std::string::npos) return -1;
    int round = atoi(text.c_str() + tab + 1);
    return text == disk_rounds::AccountsText(round) ? round : -1;
}

int StateRound(const std::string& path) {
    std::string text = ReadAll(path);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return atoi(text.c_str());
}

class DiskSafety : public RootFixture {
protected:
    std::string JobDir() const { return disk_rounds::JobDir(root); }
    void SetUp() override {
        RootFixture::SetUp();
        ASSERT_EQ(KXMkDirParents(JobDir().c_str(), 0755), 0);
    }
    JobWrapperList Listed() { return JobWrapper::jobsForEmail(Q(disk_rounds::kEmail), QStringLiteral("Inbox")); }
};

// A writer killed at random points while it replaces a message's info, info.state and letter and the
// accounts file: every file is found whole, of the round before or the round being written, and the
// model always lists the message with a whole letter.
TEST_F(DiskSafety, KilledWriterLeavesEveryFileWholeAndTheMessageListed) {
    const std::string writer = WriterPath();
    ASSERT_FALSE(writer.empty()) << "qb_disk_writer is built with the tests";
    ASSERT_EQ(disk_rounds::WriteRound(root, 0), 0);
    std::mt19937 random(12345);
    int maxPause = 25000;  // microseconds before the kill; doubled while the writer never gets far enough
    int sinceAdvance = 0;
    // About four seconds of rounds; a machine slow enough that no round got far by then (a sanitized
    // writer on a busy machine starts slowly) goes on with the growing pauses until one does, for at
    // most two minutes, since a test that stops too early proves nothing.
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(4), giveUp = start + std::chrono::seconds(120);
    int lastInfo = 0, lastLetter = 0, lastAccounts = 0, advanced = 0, rounds = 0;
    auto goOn = [&] {
        const auto now = std::chrono::steady_clock::now();
        return (rounds < 300 && now < stop) || (advanced == 0 && now < giveUp);
    };
    for (; goOn(); ++rounds) {
        const int first = (rounds + 1) * 1000;
        std::string firstText = std::to_string(first);
        char* argv[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(root.c_str()),
                        const_cast<char*>(firstText.c_str()), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv, environ), 0);
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, maxPause)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        SCOPED_TRACE("round " + std::to_string(rounds));
        const int info = InfoRound(JobDir() + "/info");
        const int letter = LetterRound(JobDir() + "/letter");
        const int accounts = AccountsRound(root + "/kxaccounts.info");
        const int state = StateRound(JobDir() + "/info.state");
        // Old or new: never torn, never older than what was seen before, never past this writer's start.
        ASSERT_GE(info, lastInfo);
        ASSERT_GE(letter, lastLetter);
        ASSERT_GE(accounts, lastAccounts);
        ASSERT_GE(state, 0);
        if (access((JobDir() + "/info.bak").c_str(), F_OK) == 0) {
            ASSERT_GE(InfoRound(JobDir() + "/info.bak"), info);
        }
        if (info > lastInfo || letter > lastLetter) {
            ++advanced;
            sinceAdvance = 0;
        } else if (++sinceAdvance >= 10 && maxPause < 800000) {
            maxPause *= 2;  // a slow disk: give the writer time to finish a round now and then
            sinceAdvance = 0;
        }
        lastInfo = info;
        lastLetter = letter;
        lastAccounts = accounts;

        JobWrapperList listed = Listed();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(S(listed[0]->nativeJobID()), disk_rounds::kJobId);
        EXPECT_EQ(S(listed[0]->messageSubject()), disk_rounds::Subject(letter));
    }
    // The loop must have caught the writer after it replaced files, not only while it started up.
    EXPECT_GT(advanced, 0) << "in " << rounds << " rounds";
    RecordProperty("rounds", rounds);
    RecordProperty("advanced", advanced);
}

// A save cut short (the disk filled while info was replaced) leaves info unreadable or gone and the
// whole text in info.bak: the message stays listed, with its read mark, until the engine repairs info.
TEST_F(DiskSafety, UnreadableInfoIsReadFromItsBackup) {
    struct Case {
        const char* name;
        std::string info;  // what stands at info; "<none>": no file
    };
    const Case cases[] = {{"missing", "<none>"}, {"torn", "\x78\x9c\x01"}, {"empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(disk_rounds::WriteRound(root, 7), 0);
        ASSERT_EQ(rename((JobDir() + "/info").c_str(), (JobDir() + "/info.bak").c_str()), 0);
        if (c.info != "<none>") WriteAll(JobDir() + "/info", c.info);
        JobWrapperList listed = Listed();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(S(listed[0]->nativeJobID()), disk_rounds::kJobId);
        EXPECT_EQ(S(listed[0]->messageSubject()), disk_rounds::Subject(7));
        EXPECT_EQ(listed[0]->nativeJob().attachmentInfo->nAtts, disk_rounds::AttachmentCount(7));
        EXPECT_EQ(listed[0]->nativeJob().states, 7);  // from info.state, not from a ".bak.state"
        EXPECT_TRUE(listed[0]->isMarkedAsRead());
        // Neither file readable: nothing to list.
        WriteAll(JobDir() + "/info.bak", "junk");
        EXPECT_TRUE(Listed().empty());
        unlink((JobDir() + "/info.bak").c_str());
    }
}


// A home on a network file system whose lock service is gone (every flock fails): the message's
// info, info.state and letter are saved and listed, a received package unpacks into a new folder and
// over an earlier unpack, and no call leaves a temporary behind, a failed one included.
TEST_F(DiskSafety, WithoutFileLocksSavesAndUnpacksWorkAndLeaveNoTemporary) {
    struct LocksBack {
        ~LocksBack() { KXSetLockFailureForTesting(0); }
    } locksBack;
    const std::string src = root + "/src", dest = root + "/dest", pkg = root + "/pkg";
    ASSERT_EQ(KXMkDirParents(src.c_str(), 0755), 0);
    WriteAll(src + "/letter", "Subj\nBody\n");
    WriteAll(src + "/photo.jpg", std::string(5000, 'p'));
    const std::string letter = src + "/letter", photo = src + "/photo.jpg";
    const char* paths[] = {letter.c_str(), photo.c_str()};
    for (int err : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        KXSetLockFailureForTesting(err);
        for (int round = 1; round <= 3; ++round) ASSERT_EQ(disk_rounds::WriteRound(root, round), 0) << round;
        JobWrapperList listed = Listed();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(S(listed[0]->messageSubject()), disk_rounds::Subject(3));
        EXPECT_EQ(InfoRound(JobDir() + "/info"), 3);

        uint32_t sizes[] = {10, 5000};
        ASSERT_GT(PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), 0) << GetPackageErrorText();
        ASSERT_EQ(KXMkDirParents(dest.c_str(), 0755), 0);
        for (int pass = 0; pass < 2; ++pass) {  // new files, then over what the first pass wrote
            EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0) << GetPackageErrorText();
            EXPECT_TRUE(ReadAll(dest + "/photo.jpg") == std::string(5000, 'p')) << pass;
        }
        // A save that cannot finish (a folder stands at the letter's name) takes its temporary along.
        const std::string blocked = root + "/blocked";
        ASSERT_EQ(KXMkDirParents((blocked + "/letter/inside").c_str(), 0755), 0);
        EXPECT_NE(SaveJobLetterToFile("S", "B", (blocked + "/letter").c_str()), 0);
        KXSetLockFailureForTesting(0);
        for (const std::string& folder : {JobDir(), root, dest, blocked})
            EXPECT_EQ(TemporariesIn(folder), std::vector<std::string>{}) << folder;
        RemoveTestTree(blocked);
        RemoveTestTree(dest);
    }
}

}  // namespace
