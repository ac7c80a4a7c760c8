// Attachment lists with their limits, and saving a received message's attachments.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>

#include "JobWrapper.h"
#include "crypto.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"
#include "package.h"

using namespace model_test;

namespace {

class AttachmentTest : public RootFixture {
protected:
    std::string src;
    void SetUp() override {
        RootFixture::SetUp();
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    }
    QString File(const std::string& name, size_t bytes) {
        WriteAll(src + "/" + name, std::string(bytes, 'x'));
        return Q(src + "/" + name);
    }
    QStringList Files(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) out << File("f" + std::to_string(i), 10);
        return out;
    }
};

const char* const kTooMany = "Sorry, even Quarrybox has its limits. Each message must have fewer than 50 attachments.";
const char* const kTooLarge = "Sorry, even Quarrybox has its limits. The package size should be less than two gigabytes.";

TEST_F(AttachmentTest, LimitsAndListChanges) {
    // A sparse file reaching 2^31 bytes together with what is already attached.
    const std::string sparse = src + "/sparse";
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (1ll << 31) - 10), 0);
    close(fd);
    ASSERT_EQ(mkdir((src + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/tree/sub").c_str(), 0755), 0);
    WriteAll(src + "/tree/a", std::string(7, 'y'));
    WriteAll(src + "/tree/sub/b", std::string(11, 'y'));
    ASSERT_EQ(symlink(src.c_str(), (src + "/tree/loop").c_str()), 0);  // a link to a folder is not walked

    struct Case {
        const char* what;
        int already;           // files attached before
        QStringList paths;
        bool result;
        int countAfter;
        const char* error;     // "" none
        int notes;
    };
    const std::vector<Case> cases = {
        {"49 at once", 0, Files(49), true, 49, "", 1},
        {"50 at once", 0, Files(50), false, 0, kTooMany, 0},
        {"one more than 49", 49, Files(1), false, 49, kTooMany, 0},
        {"missing paths skipped", 0, {Q(src + "/none"), File("a", 5), Q(src + "/none2")}, true, 1, "", 1},
        {"only missing paths", 0, {Q(src + "/none")}, true, 0, "", 1},
        {"sparse reaching 2^31 skipped", 1, {Q(sparse), File("b", 3)}, false, 2, kTooLarge, 1},
        {"folder as one item", 0, {Q(src + "/tree")}, true, 1, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobWrapper job;
        bool forks = true;
        if (c.already) {
            ASSERT_TRUE(job.addAttachmentsWithFullPaths(Files(c.already), &forks));
        }
        NoteCounter notes(kJobAttachmentsChangedNote, &job);
        EXPECT_EQ(job.addAttachmentsWithFullPaths(c.paths, &forks), c.result);
        EXPECT_FALSE(forks);
        EXPECT_EQ(job.attachmentCount(), c.countAfter);
        EXPECT_EQ(S(job.jobError()), c.error);
        EXPECT_EQ(notes.count, c.notes);
    }

    // A folder's size is the sum of every file below it, a sparse file counted by its length.
    JobWrapper job;
    bool forks = false;
    ASSERT_EQ(link(sparse.c_str(), (src + "/tree/sub/sparse").c_str()), 0);
    EXPECT_EQ(job.fastFolderSizeAtPath(Q(src + "/tree"), &forks), 7u + 11u + (1ull << 31) - 10);
    EXPECT_EQ(job.fastFolderSizeAtPath(Q(src + "/none"), &forks), 0u);

    // The same path twice: one removal takes both entries.
    QString dup = File("dup", 4);
    ASSERT_TRUE(job.addAttachmentsWithFullPaths({dup, File("keep", 6), dup}, &forks));
    ASSERT_EQ(job.attachmentCount(), 3);
    NoteCounter notes(kJobAttachmentsChangedNote, &job);
    EXPECT_TRUE(job.removeAttachmentsWithFullPaths({dup}));
    EXPECT_EQ(notes.count, 1);
    ASSERT_EQ(job.attachmentCount(), 1);
    EXPECT_EQ(S(job.attachmentNameAtIndex(0)), src + "/keep");
    EXPECT_EQ(job.attachmentSizeAtIndex(0), 6u);
    EXPECT_EQ(job.attachmentsTotalFileSize(), 6u);
    EXPECT_FALSE(job.removeAttachmentsWithFullPaths({dup}));
    EXPECT_EQ(S(job.attachmentNameAtIndex(-1)), "unknown attachment");
    EXPECT_EQ(S(job.attachmentNameAtIndex(1)), "unknown attachment");
    EXPECT_EQ(job.attachmentSizeAtIndex(1), 0u);
}

uint64_t ForkOnMarkedFiles(const char* path) { return strstr(path, "forked") ? 12 : 0; }

TEST_F(AttachmentTest, ResourceForkFlagComesFromTheReplaceableProbe) {
    JobWrapper::setResourceForkSizeFunction(ForkOnMarkedFiles);
    JobWrapper job;
    bool forks = false;
    ASSERT_TRUE(job.addAttachmentsWithFullPaths({File("forked", 1), File("plain", 1)}, &forks));
    EXPECT_TRUE(forks);
    ASSERT_EQ(mkdir((src + "/dir").c_str(), 0755), 0);
    WriteAll(src + "/dir/forked-inside", "z");
    EXPECT_GT(job.fastFolderSizeAtPath(Q(src + "/dir"), &forks), 0u);
    EXPECT_TRUE(forks);
    JobWrapper::setResourceForkSizeFunction(nullptr);
    ASSERT_TRUE(job.addAttachmentsWithFullPaths({Q(src + "/dir")}, &forks));
    EXPECT_FALSE(forks);
}

// A received message in a@x.test's Inbox with its info file and, optionally, package and files folder.
class ReceivedTest : public AttachmentTest {
protected:
    std::string id = "123456", dir, dest;
    void SetUp() override {
        AttachmentTest::SetUp();
        dir = Folder("a@x.test", "Inbox") + "/" + id;
        ASSERT_EQ(KXMkDirParents(dir.c_str(), 0755), 0);
        dest = base + "/dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", id.c_str());
        snprintf(job->senderEmail, kJobTextSize, "s@x.test");
        job->fileSize = 100;
        ASSERT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
    }
    std::unique_ptr<JobWrapper> Load() {
        return JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("a@x.test"), 0, Q(id));
    }
};

TEST_F(ReceivedTest, SavedFromThePackageThenFromTheFilesFolder) {
    WriteAll(src + "/letter", "Subj\nBody\n");
    WriteAll(src + "/one.txt", "first");
    ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
    WriteAll(src + "/folder/two.bin", std::string(9000, 'q'));
    std::vector<std::string> paths = {src + "/letter", src + "/one.txt", src + "/folder"};
    const char* cpaths[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    uint32_t sizes[] = {10, 5, 9000};
    ASSERT_GT(PackFiles((dir + "/data").c_str(), 3, cpaths, sizes, nullptr, nullptr, nullptr), 0);

    auto job = Load();
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->extractAttachmentsToPath(Q(dest), nullptr, nullptr));
    EXPECT_EQ(ReadAll(dest + "/one.txt"), "first");
    EXPECT_EQ(ReadAll(dest + "/folder/two.bin"), std::string(9000, 'q'));
    EXPECT_FALSE(Exists(dest + "/letter"));

    // Package gone: the files folder's contents are copied.
    ASSERT_EQ(unlink((dir + "/data").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/files").c_str(), 0755), 0);
    WriteAll(dir + "/files/unpacked.txt", "from files");
    const std::string dest2 = base + "/dest2";
    ASSERT_EQ(mkdir(dest2.c_str(), 0755), 0);
    EXPECT_TRUE(job->extractAttachmentsToPath(Q(dest2), nullptr, nullptr));
    EXPECT_EQ(ReadAll(dest2 + "/unpacked.txt"), "from files");

    // Neither: nothing to save.
    ASSERT_EQ(system(("rm -rf '" + dir + "/files'").c_str()), 0);
    EXPECT_FALSE(job->extractAttachmentsToPath(Q(dest2), nullptr, nullptr));
}

void Le16(std::string& s, uint16_t v) { s += char(v & 0xff); s += char(v >> 8); }
void Le32(std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff); }

TEST_F(ReceivedTest, PackageEntryEscapingTheDestinationIsRefused) {
    // Header: the letter, then one entry (a backslash stands for '/' in names).
    auto package = [](const std::string& name) {
        std::string pkg;
        Le16(pkg, 2);
        Le16(pkg, 7); pkg += std::string("letter") + '\0'; Le32(pkg, 2);
        Le16(pkg, static_cast<uint16_t>(name.size() + 1)); pkg += name + '\0'; Le32(pkg, 3);
        return pkg + "L\nbad";
    };
    auto job = Load();
    ASSERT_NE(job, nullptr);
    WriteAll(dir + "/data", package("ok.txt"));  // the hand-made format itself is sound
    EXPECT_TRUE(job->extractAttachmentsToPath(Q(dest), nullptr, nullptr));
    EXPECT_EQ(ReadAll(dest + "/ok.txt"), "bad");
    WriteAll(dir + "/data", package("..\\escaped.txt"));
    EXPECT_FALSE(job->extractAttachmentsToPath(Q(dest), nullptr, nullptr));
    EXPECT_FALSE(Exists(base + "/escaped.txt"));
}

TEST_F(ReceivedTest, EntryNamesResolveInsideTheFilesFolderOnly) {
    auto job = Load();
    ASSERT_NE(job, nullptr);
    MsgAttachmentInfo* list = job->nativeJob().attachmentInfo;
    const char* names[] = {"\\folder", "plain.txt", "..", "a/b", "."};
    for (int i = 0; i < 5; ++i) SetAttachmentName(list, i, names[i]);
    list->nAtts = 5;
    EXPECT_EQ(S(job->attachmentNameAtIndex(0)), "folder");
    EXPECT_EQ(S(job->attachmentPathAtIndex(0)), dir + "/files/folder");
    EXPECT_EQ(S(job->attachmentPathAtIndex(1)), dir + "/files/plain.txt");
    EXPECT_TRUE(job->attachmentPathAtIndex(2).isNull());
    EXPECT_TRUE(job->attachmentPathAtIndex(3).isNull());
    EXPECT_TRUE(job->attachmentPathAtIndex(4).isNull());
}

}  // namespace
