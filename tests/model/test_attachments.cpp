// Attachment lists with their limits, and saving a received message's attachments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <dirent.h>

#include <cstring>
#include <map>

#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "crypto.h"
#include "jobfiles.h"
#include "kxos.h"
#include "model_test_util.h"
#include "package.h"

using namespace model_test;

namespace {

// Adds a folder for files to attach beside the client root, both under base, so the files lie
// outside the job store and still go when RootFixture removes base. ReceivedTest builds on it and
// uses the same folder as the source of the packages it makes.
class AttachmentTest : public RootFixture {
protected:
    std::string src;
    // RootFixture::SetUp has to run first: it makes base, and src is derived from it.
    void SetUp() override {
        RootFixture::SetUp();
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    }
    // Writes the file and returns its full path as the model takes it. The name is relative to src
    // and may lead through folders, as "new\nfolder/inside.txt" does below; the tests make those
    // folders beforehand.
    QString File(const std::string& name, size_t bytes) {
        WriteAll(src + "/" + name, std::string(bytes, 'x'));
        return Q(src + "/" + name);
    }
    // Gives the paths of f0 to f(n-1), 10 bytes each. Two calls give the same paths again, so in
    // the "one more than 49" case Files(1) is f0, which is attached already: a repeated path
    // counts towards the limit like any other.
    QStringList Files(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) out << File("f" + std::to_string(i), 10);
        return out;
    }
};

// Both texts are compared whole with jobError(), so a change of wording in the model has to be
// made here too.
const char* const kTooMany = "Sorry, even Quarrybox has its limits. Each message must have fewer than 50 attachments.";
const char* const kTooLarge = "Sorry, even Quarrybox has its limits. The package size should be less than two gigabytes.";

TEST_F(AttachmentTest, LimitsAndListChanges) {
    // A sparse file reaching 2^31 bytes together with what is already attached.
    const std::string sparse = src + "/sparse";
    // ftruncate only sets the length, so the file takes almost no disk space. Its 2^31 - 10 bytes
    // and the one 10-byte file attached before it make exactly 2^31, which shows that reaching the
    // limit is already refused. The shift is done on a long long because 2^31 does not fit an int.
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (1ll << 31) - 10), 0);
    close(fd);
    ASSERT_EQ(mkdir((src + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/tree/sub").c_str(), 0755), 0);
    WriteAll(src + "/tree/a", std::string(7, 'y'));
    WriteAll(src + "/tree/sub/b", std::string(11, 'y'));
    // The link points to the folder that holds tree, so a walk that followed it would come back to
    // tree again and again and count the sparse file on the way.
    ASSERT_EQ(symlink(src.c_str(), (src + "/tree/loop").c_str()), 0);  // a link to a folder is not walked

    struct Case {
        const char* what;
        int already;           // files attached before
        QStringList paths;
        bool result;
        // Counts the files attached before as well, so a refused call has to leave it at the value
        // of already.
        int countAfter;
        const char* error;     // "" none
        int notes;
    };
    // Too many files refuse the whole call: nothing is added and no notification is sent. A file
    // that is too large is left out alone: the call returns false, yet b is attached and one
    // notification goes out. Missing paths are not an error, and a list of nothing else still
    // returns true and notifies. The File and Files calls write their files while this list is
    // built, before the first case runs.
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
        // Starts as true so that the check below can tell a call that clears the flag from one
        // that leaves it alone. The refused "50 at once" call has to clear it too.
        bool forks = true;
        if (c.already) {
            ASSERT_TRUE(job.addAttachmentsWithFullPaths(Files(c.already), &forks));
        }
        // Made after the first files are attached, so only the call under test is counted. It
        // listens to this job alone and, being declared later, is destroyed before it.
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
    // The hard link puts the sparse file into the tree without copying it. It has to wait until
    // the cases above are done, because they attach tree as an item of 18 bytes. The sum expected
    // next is 7 + 11 + 2147483638 = 2147483656, which is past the attachment limit, so the size
    // itself is not capped.
    ASSERT_EQ(link(sparse.c_str(), (src + "/tree/sub/sparse").c_str()), 0);
    EXPECT_EQ(job.fastFolderSizeAtPath(Q(src + "/tree"), &forks), 7u + 11u + (1ull << 31) - 10);
    // A missing path gives size 0, the same answer as an empty folder, so a caller cannot tell the
    // two apart by the size.
    EXPECT_EQ(job.fastFolderSizeAtPath(Q(src + "/none"), &forks), 0u);

    // The same path twice: one removal takes both entries.
    QString dup = File("dup", 4);
    // A path given twice is kept as two entries, here 4 + 6 + 4 bytes in three entries. Removal
    // goes by path and not by index, so it leaves keep alone, with a total of 6.
    ASSERT_TRUE(job.addAttachmentsWithFullPaths({dup, File("keep", 6), dup}, &forks));
    ASSERT_EQ(job.attachmentCount(), 3);
    NoteCounter notes(kJobAttachmentsChangedNote, &job);
    EXPECT_TRUE(job.removeAttachmentsWithFullPaths({dup}));
    // One notification for the call, although it took out two entries.
    EXPECT_EQ(notes.count, 1);
    ASSERT_EQ(job.attachmentCount(), 1);
    EXPECT_EQ(S(job.attachmentNameAtIndex(0)), src + "/keep");
    EXPECT_EQ(job.attachmentSizeAtIndex(0), 6u);
    EXPECT_EQ(job.attachmentsTotalFileSize(), 6u);
    // The path is no longer in the list, so removing it again reports that nothing was removed.
    EXPECT_FALSE(job.removeAttachmentsWithFullPaths({dup}));
    // With one entry left, -1 and 1 are the nearest indexes outside the list on either side. They
    // get a placeholder name and size 0 instead of reading beyond the entries.
    EXPECT_EQ(S(job.attachmentNameAtIndex(-1)), "unknown attachment");
    EXPECT_EQ(S(job.attachmentNameAtIndex(1)), "unknown attachment");
    EXPECT_EQ(job.attachmentSizeAtIndex(1), 0u);
}

// Takes the place of the real probe and reports a fork of 12 bytes for a path that contains
// "forked". The whole path is searched, so a folder with that word in its name would mark
// everything below it.
uint64_t ForkOnMarkedFiles(const char* path) { return strstr(path, "forked") ? 12 : 0; }

// A path the message cannot keep (a line break anywhere in it, a backslash in its last name, more than
// 2048 bytes) is refused where it is attached, with a text naming it; the other files are attached, and
// the draft saves and loads back with them.
TEST_F(AttachmentTest, UnstorablePathsAreRefusedByNameAndTheDraftStaysSavable) {
    ASSERT_NE(ClientDirWrapper::sharedInstance()->accounts(), nullptr);  // makes ROOT/Drafts
    ASSERT_EQ(mkdir((src + "/new\nfolder").c_str(), 0755), 0);
    // Each round adds 201 bytes, a slash and a name of 200 letters, which stays below the usual
    // limit of 255 bytes for one name. The loop ends between 2100 and 2300 bytes: over the
    // message's 2048, but under the 4096 that Linux accepts for a path, so the files can really be
    // made. Each level is created before the next, since mkdir does not make parents.
    std::string deep = src;
    while (deep.size() < 2100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    WriteAll(deep + "/far.txt", "far");
    struct Case {
        const char* what;
        std::string path;
        // Line breaks appear escaped in the refusal, as a backslash and a letter, while a
        // backslash in the name is shown as it is. Only the end of the path is compared, so the
        // part above it does not matter.
        const char* shown;   // part of the refusal text
        const char* why;
    };
    // The paths are relative to src because File puts src in front again; that is why the long one
    // has src and its slash cut off.
    const Case cases[] = {
        {"line feed", "line\nfeed.txt", "line\\nfeed.txt", "line break"},
        {"carriage return", "carriage\rreturn.txt", "carriage\\rreturn.txt", "line break"},
        {"line feed in a folder above", "new\nfolder/inside.txt", "new\\nfolder/inside.txt", "line break"},
        {"backslash", "back\\slash.txt", "back\\slash.txt", "backslash"},
        {"longer than 2048 bytes", deep.substr(src.size() + 1) + "/far.txt", "far.txt", "longer than 2048 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto draft = JobWrapper::emptyOutgoingJob();
        draft->setSenderEmail(QStringLiteral("a@x.test"));
        const QString odd = File(c.path, 4);
        bool forks = false;
        // The odd path stands between two good ones, so the refusal is shown neither to end the
        // call early nor to take back what was attached before it.
        EXPECT_FALSE(draft->addAttachmentsWithFullPaths({File("before.txt", 1), odd, File("after.txt", 2)}, &forks));
        EXPECT_NE(S(draft->jobError()).find(std::string(c.shown) + " cannot be attached"), std::string::npos)
            << S(draft->jobError());
        EXPECT_NE(S(draft->jobError()).find(c.why), std::string::npos) << S(draft->jobError());
        ASSERT_EQ(draft->attachmentCount(), 2);
        EXPECT_EQ(S(draft->attachmentNameAtIndex(0)), src + "/before.txt");
        EXPECT_EQ(S(draft->attachmentNameAtIndex(1)), src + "/after.txt");

        // Saving shows that the refused path left no trace in the list. The draft is then loaded
        // into a new object and saved again, which shows that what came back from disk is storable
        // as well.
        ASSERT_TRUE(draft->saveJobToDisk()) << S(draft->jobError());
        auto loaded = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), 4, draft->nativeJobID());
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->attachmentCount(), 2);
        EXPECT_TRUE(loaded->saveJobToDisk()) << S(loaded->jobError());
    }

    // A folder is refused as a whole, naming what inside it the package cannot carry; one whose inner
    // names only hold line breaks travels (those names are the folder's, not the list's).
    ASSERT_EQ(mkdir((src + "/slashed").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/slashed/sub").c_str(), 0755), 0);
    WriteAll(src + "/slashed/sub/a\\b.txt", "x");
    ASSERT_EQ(mkdir((src + "/breaks").c_str(), 0755), 0);
    WriteAll(src + "/breaks/two\nlines.txt", "x");
    struct FolderCase {
        const char* what;
        std::string folder;
        const char* shown;   // "" when the folder is attached
    };
    // In the second case the folder attached is only the first level of the long chain. The text
    // before "inside it" ends in "dd", so the item named is one of the folders in the chain and
    // not far.txt at its end.
    const FolderCase folders[] = {
        {"a backslash inside", src + "/slashed", "slashed/sub/a\\b.txt inside it cannot travel"},
        {"a path past 2048 bytes inside", src + "/" + std::string(200, 'd'), "dd inside it cannot travel"},
        {"line breaks inside", src + "/breaks", ""},
    };
    for (const FolderCase& c : folders) {
        SCOPED_TRACE(c.what);
        JobWrapper job;
        bool forks = false;
        const bool attached = job.addAttachmentsWithFullPaths({Q(c.folder), File("other.txt", 1)}, &forks);
        // An empty shown means that the folder is attached, giving two entries; otherwise only
        // other.txt is. An empty text is found in any string, so for the attached folder the
        // result and the count decide, not the search in the error text.
        EXPECT_EQ(attached, *c.shown == '\0');
        EXPECT_EQ(job.attachmentCount(), *c.shown == '\0' ? 2 : 1);
        EXPECT_NE(S(job.jobError()).find(c.shown), std::string::npos) << S(job.jobError());
    }
}

TEST_F(AttachmentTest, ResourceForkFlagComesFromTheReplaceableProbe) {
    // The probe is set on the class and not on one job, so it would stay in force after this test.
    // The nullptr further down takes it out again, and the same folder then no longer raises the
    // flag.
    JobWrapper::setResourceForkSizeFunction(ForkOnMarkedFiles);
    JobWrapper job;
    bool forks = false;
    ASSERT_TRUE(job.addAttachmentsWithFullPaths({File("forked", 1), File("plain", 1)}, &forks));
    EXPECT_TRUE(forks);
    ASSERT_EQ(mkdir((src + "/dir").c_str(), 0755), 0);
    // Only the file inside has the marked name, so the flag can come from this folder only if the
    // probe is asked about the files below it.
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
    // dir is the message's own folder in the Inbox, where the package (data), the unpacked files
    // (files) and info stand. dest is the folder the user chooses for saving; it lies outside the
    // client root.
    std::string id = "123456", dir, dest;
    void SetUp() override {
        AttachmentTest::SetUp();
        dir = Folder("a@x.test", "Inbox") + "/" + id;
        // Makes the account folder and its Inbox on the way, which plain mkdir would not do.
        ASSERT_EQ(KXMkDirParents(dir.c_str(), 0755), 0);
        dest = base + "/dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        // The message reaches the model through the info file only: this struct is freed here, and
        // Load reads the values back from disk. The package and the files folder are left to each
        // test, since which of them exists decides where a save takes the attachments from.
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", id.c_str());
        snprintf(job->senderEmail, kJobTextSize, "s@x.test");
        job->fileSize = 100;
        ASSERT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
    }
    // Each call reads the message folder again and gives a new object, or null if it cannot be
    // loaded, which is why the tests check the result first.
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
    // The sizes match the contents: 10 bytes for the letter, 5 for "first", and 9000 for the
    // folder, whose only file has that many. The letter comes first in the package and is not an
    // attachment, so it must not turn up in the destination.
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

// A file left write-only in the files folder by an unpack a crash cut short, once its package is gone:
// saving reports it by name instead of saying all was saved, and still saves the whole ones.
TEST_F(ReceivedTest, FileCutShortInTheFilesFolderIsReportedNotSavedAsWhole) {
    ASSERT_EQ(mkdir((dir + "/files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/files/sub").c_str(), 0755), 0);
    WriteAll(dir + "/files/whole.txt", "whole");
    struct Case {
        const char* cut;  // below files/
        const char* whole;
    };
    // The second case puts the file one level down, where the error has to name it by its path
    // below files and not just by its last name.
    const Case cases[] = {{"big.bin", "whole.txt"}, {"sub/deep.bin", "whole.txt"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string cut = dir + "/files/" + c.cut;
        // The file has plenty of bytes, so neither its presence nor its size gives it away. Mode
        // 0200, set next, is the only sign that it is unfinished.
        WriteAll(cut, std::string(70000, 'x'));
        ASSERT_EQ(chmod(cut.c_str(), 0200), 0);
        auto job = Load();
        ASSERT_NE(job, nullptr);
        // Each case saves into a folder of its own, so that whole.txt from the first round cannot
        // pass for the one expected in the second.
        const std::string to = dest + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        EXPECT_FALSE(job->extractAttachmentsToPath(Q(to), nullptr, nullptr)) << c.cut;
        EXPECT_NE(S(job->jobError()).find(c.cut), std::string::npos) << S(job->jobError());
        EXPECT_EQ(ReadAll(to + "/" + c.whole), "whole");
        EXPECT_FALSE(Exists(to + "/" + c.cut));
        ASSERT_EQ(unlink(cut.c_str()), 0);
    }
}

// A save killed while it writes a file (here by the kernel, at a file size limit, the moment a write passes
// it: a SIGXFSZ as sudden as a SIGKILL, at a point known in advance) leaves nothing among the user's files
// that looks whole and is not: a file with its final mode holds all its bytes; the one cut off is
// write-only, the mark every reader knows. From the package and from the unpacked files, at the top and
// inside a folder, small files included.
TEST_F(ReceivedTest, KillDuringTheSaveLeavesNoFileThatLooksWhole) {
    // The sizes lie on both sides of the 1000-byte limit set below. The 300 bytes of small.txt
    // pass; of the 4096 bytes at most the first 1000 reach the disk, and the next write raises
    // SIGXFSZ.
    const std::string small(300, 's'), cut(4096, 'c');
    WriteAll(src + "/letter", "Subj\nBody\n");
    WriteAll(src + "/small.txt", small);
    ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
    struct Case {
        const char* what;
        const char* cutFile;  // below src, the attachment that the limit cuts
        bool fromPackage;
    };
    const Case cases[] = {
        {"a file, from the package", "cut.txt", true},
        {"a file, from the unpacked files", "cut.txt", false},
        {"a file in a folder, from the package", "folder/cut.bin", true},
        {"a file in a folder, from the unpacked files", "folder/cut.bin", false},
    };
    constexpr rlim_t kLimit = 1000;  // more than the small file, less than the one it cuts
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the round before left, and does nothing in the first round, so the results
        // are ignored. folder/cut.bin has to go as well, or the folder packed next could hold more
        // than the size given for it.
        RemoveTestTree(dir + "/files");
        (void)unlink((dir + "/data").c_str());
        (void)unlink((src + "/cut.txt").c_str());
        (void)unlink((src + "/folder/cut.bin").c_str());
        WriteAll(src + "/" + c.cutFile, cut);
        const std::string letter = src + "/letter", one = src + "/small.txt", other = src + "/cut.txt",
                          folder = src + "/folder";
        const bool inFolder = strchr(c.cutFile, '/') != nullptr;
        const char* paths[] = {letter.c_str(), one.c_str(), inFolder ? folder.c_str() : other.c_str()};
        // The last size is right for either third entry: cut.txt itself, or the folder, whose only
        // file is then cut.bin with the same 4096 bytes.
        uint32_t sizes[] = {10, uint32_t(small.size()), uint32_t(cut.size())};
        ASSERT_GT(PackFiles((dir + "/data").c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0)
            << GetPackageErrorText();
        // The unpacking is done here in the parent, before any limit is set, so the files folder
        // is whole and only the save that follows is cut short.
        if (!c.fromPackage) {
            ASSERT_EQ(mkdir((dir + "/files").c_str(), 0700), 0);
            ASSERT_EQ(ExtractPackedFiles((dir + "/files").c_str(), (dir + "/data").c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(unlink((dir + "/data").c_str()), 0);
        }
        auto job = Load();
        ASSERT_NE(job, nullptr);
        const std::string to = dest + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        // The limit and the signal have to hit a separate process, or they would end the whole
        // test program. The child inherits the loaded job and works on the same folders, which the
        // parent examines afterwards.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A core size of 0 keeps the killed child from leaving a core file.
            const struct rlimit none = {0, 0}, limit = {kLimit, kLimit};
            if (setrlimit(RLIMIT_CORE, &none) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
            job->extractAttachmentsToPath(Q(to), nullptr, nullptr);
            // _exit and not a return: returning would run the fixture's TearDown in the child and
            // delete the tree that the parent is about to check. Codes 0 and 10 both fail the
            // signal check below, so a save that was never cut off or a limit that could not be
            // set does not pass unnoticed.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the save was never cut off: " << status;
        const std::string cutPath = to + "/" + c.cutFile;
        struct stat st;
        ASSERT_EQ(lstat(cutPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0200u) << "the file cut off is marked as not whole";
        EXPECT_LE(uint64_t(st.st_size), uint64_t(kLimit));
        // Whatever else stands there with a readable mode is whole.
        const std::string smallPath = to + "/small.txt";
        // The order of saving is not fixed here, so at the moment of the kill small.txt may be
        // missing or still write-only; both are accepted. Once it has another mode, all of its 300
        // bytes must be there.
        if (lstat(smallPath.c_str(), &st) == 0 && (st.st_mode & 07777) != 0200) {
            EXPECT_EQ(ReadAll(smallPath), small);
        }
        // Walks the whole destination with a list of folders still to visit. Whatever is not a
        // folder must either have mode 0200 or be small.txt, so a temporary left by the killed
        // save passes only if it carries the mark too.
        std::vector<std::string> todo = {to};
        while (!todo.empty()) {
            const std::string at = todo.back();
            todo.pop_back();
            DIR* d = opendir(at.c_str());
            ASSERT_NE(d, nullptr);
            while (struct dirent* e = readdir(d)) {
                const std::string name = e->d_name, path = at + "/" + name;
                if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    todo.push_back(path);
                } else if ((st.st_mode & 07777) != 0200) {
                    EXPECT_TRUE(path == smallPath) << path << " has its final mode but is not whole";
                }
            }
            closedir(d);
        }
    }
}

// What saving finds at the attachments' names in the chosen folder, and what it does about each: only a file
// takes a file's place and only a real folder is filled; anything else stays. Looked up through the folder
// as it was opened, from the package and from the unpacked files alike.
TEST_F(ReceivedTest, ItemsInTheWayAreTheAttachmentsNamesWithWhatStandsThere) {
    using Kind = ItemInTheWay::Kind;
    using Outcome = ItemInTheWay::Outcome;
    WriteAll(src + "/letter", "Subj\nBody\n");
    WriteAll(src + "/one.txt", "first");
    ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
    WriteAll(src + "/folder/two.bin", "second");
    const std::string letter = src + "/letter", one = src + "/one.txt", folder = src + "/folder";
    const char* paths[] = {letter.c_str(), one.c_str(), folder.c_str()};
    uint32_t sizes[] = {10, 5, 6};
    ASSERT_GT(PackFiles((dir + "/data").c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0);
    struct Case {
        const char* name;  // planted at this name of the chosen folder
        // The lambdas capture nothing, so they convert to this plain function pointer. They return
        // nothing, as the ASSERT macros inside them require.
        void (*plant)(const std::string& at);
        Kind standing;
        Outcome outcome;
    };
    // A received file may only replace a file, and a received folder may only go into a folder;
    // every other pairing is kept. The two links are reported as links although one leads nowhere
    // and the other to a folder, so the kind is that of the name itself and not of its target.
    const Case cases[] = {
        {"one.txt", [](const std::string& at) { WriteAll(at, "mine"); }, Kind::File, Outcome::Replace},
        {"one.txt", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }, Kind::Folder, Outcome::Keep},
        {"one.txt", [](const std::string& at) { ASSERT_EQ(symlink("one", at.c_str()), 0); }, Kind::Link, Outcome::Keep},
        {"one.txt", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, Kind::Fifo, Outcome::Keep},
        {"folder", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); }, Kind::Folder, Outcome::Fill},
        {"folder", [](const std::string& at) { WriteAll(at, "mine"); }, Kind::File, Outcome::Keep},
        {"folder", [](const std::string& at) { ASSERT_EQ(symlink(".", at.c_str()), 0); }, Kind::Link, Outcome::Keep},
    };
    // The package has to come first: the second round unpacks it into files and then deletes it.
    for (bool fromPackage : {true, false}) {
        if (!fromPackage) {
            ASSERT_EQ(mkdir((dir + "/files").c_str(), 0700), 0);
            ASSERT_EQ(ExtractPackedFiles((dir + "/files").c_str(), (dir + "/data").c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(unlink((dir + "/data").c_str()), 0);
        }
        auto job = Load();
        ASSERT_NE(job, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fromPackage ? "package, " : "files, ") + c.name + " " +
                         std::to_string(int(c.standing)));
            RemoveTestTree(dest);
            ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
            {
                // With nothing planted the answer must be empty, so the single item found later
                // comes from the plant. The block ends this object before the folder is changed.
                const ChosenFolder chosen(Q(dest));
                ASSERT_TRUE(chosen.isOpen());
                EXPECT_TRUE(job->attachmentsInTheWay(chosen).empty());
            }
            c.plant(dest + "/" + c.name);
            const ChosenFolder chosen(Q(dest));
            // Moved away after it was chosen, with an empty folder at its path: the answer is about the
            // folder chosen.
            ASSERT_EQ(rename(dest.c_str(), (dest + ".moved").c_str()), 0);
            ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
            const std::vector<ItemInTheWay> found = job->attachmentsInTheWay(chosen);
            // Exactly one item: the other attachment's name is free in the folder, and the letter
            // is not among the names looked up.
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].name, Q(c.name));
            EXPECT_EQ(found[0].standing, c.standing);
            EXPECT_EQ(found[0].outcome, c.outcome);
            // Needed for the next round, since rename fails when its target is a folder that is
            // not empty.
            RemoveTestTree(dest + ".moved");
        }
    }
    // A file a killed unpack cut short, or its temporary, is not copied, so it replaces nothing.
    WriteAll(dir + "/files/cut.bin", "cut");
    ASSERT_EQ(chmod((dir + "/files/cut.bin").c_str(), 0200), 0);
    const std::string temporary = std::string(KX_TEMP_PREFIX) + "Ab3xY9Zz.part";
    WriteAll(dir + "/files/" + temporary, "part");
    RemoveTestTree(dest);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // Both names are taken in the chosen folder, so each would be reported as in the way if its
    // source counted as a file to be copied.
    WriteAll(dest + "/cut.bin", "mine");
    WriteAll(dest + "/" + temporary, "mine");
    {
        auto job = Load();
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(job->attachmentsInTheWay(ChosenFolder(Q(dest))).empty());
    }
    // A folder that cannot be opened still gives a usable object, which reports itself as not open
    // and carries a text saying why.
    EXPECT_FALSE(ChosenFolder(Q(base + "/none")).isOpen());
    EXPECT_FALSE(ChosenFolder(Q(base + "/none")).openError().isEmpty());
}

// Appends the low byte first, so 7 becomes 07 00. The package header uses this order, while the
// folder streams built by Stream and Rec put the high byte first.
void Le16(std::string& s, uint16_t v) { s += char(v & 0xff); s += char(v >> 8); }
void Le32(std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff); }

TEST_F(ReceivedTest, PackageEntryEscapingTheDestinationIsRefused) {
    // Header: the letter, then one entry. An outer name is never a path: a '\' in it is an ordinary
    // character, written as it stands; '/', "." and ".." are refused.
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
    EXPECT_TRUE(job->extractAttachmentsToPath(Q(dest), nullptr, nullptr));
    EXPECT_EQ(ReadAll(dest + "/..\\escaped.txt"), "bad");
    // This is where the file would land if the backslash were taken for a separator, since
    // dest/../escaped.txt is base/escaped.txt.
    EXPECT_FALSE(Exists(base + "/escaped.txt"));
    for (const char* bad : {"..", ".", "../escaped.txt", "a/b"}) {
        WriteAll(dir + "/data", package(bad));
        EXPECT_FALSE(job->extractAttachmentsToPath(Q(dest), nullptr, nullptr)) << bad;
        EXPECT_NE(S(job->jobError()).find(bad), std::string::npos) << S(job->jobError());
    }
    EXPECT_FALSE(Exists(base + "/escaped.txt"));
    // Refusing "a/b" must not leave its first part behind as a folder either.
    EXPECT_FALSE(Exists(dest + "/a"));
}

// Everything below `top` as "path type:mode content-or-link-target", FIFOs and links never opened.
std::map<std::string, std::string> Snapshot(const std::string& top, const std::string& skip) {
    // Keys are paths relative to top, with the empty key for top itself, and the map sorts them,
    // so the order in which folders are read makes no difference. Times and inode numbers are not
    // recorded: two snapshots are equal when names, modes, contents and link targets are.
    std::map<std::string, std::string> out;
    std::vector<std::string> todo = {""};
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        std::string path = rel.empty() ? top : top + "/" + rel;
        // Leaves out this path and everything below it. The comparison is on the text, so skip has
        // to be written as top, a slash and the rest; an empty skip leaves out nothing.
        if (path == skip) continue;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string v = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) v += ReadAll(path);
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminating zero, so the string is built from the length it
            // returns, and a failure gives an empty target.
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            v += std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        out[rel] = v;
        if (!S_ISDIR(st.st_mode)) continue;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    todo.push_back(rel.empty() ? e->d_name : rel + "/" + e->d_name);
            closedir(d);
        }
    }
    return out;
}

// Builds the contents of a folder entry: the letters QB, a d record for the folder itself, the
// given records and a closing e. With no records, "Docs" becomes QB, d, 00 00 00 04, Docs, e.
std::string Stream(const std::string& root, const std::string& records) {
    auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    return "QB" + std::string("d") + be(uint32_t(root.size())) + root + records + "e";
}
// A record is its type, the length of the path and the path; an f record goes on with the length
// of the data and the data. Rec('f', "Docs\\x", "xyz") gives f, 00 00 00 06, Docs\x, 00 00 00 03,
// xyz. The data must be given for f and is measured with strlen, so it cannot hold a zero byte.
std::string Rec(char type, const std::string& path, const char* data = nullptr) {
    auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    std::string r = std::string(1, type) + be(uint32_t(path.size())) + path;
    if (type == 'f') r += be(uint32_t(strlen(data))) + data;
    return r;
}
// Writes the whole header first and then the contents in the same order, with the letter in front,
// so the count is one more than the entries given. Sizes come from the contents and always agree
// with them. A name that begins with a backslash is a folder entry, and its contents are a Stream.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string head, data = "Subj\nBody\n";
    Le16(head, static_cast<uint16_t>(entries.size() + 1));
    Le16(head, 7); head += std::string("letter") + '\0'; Le32(head, 10);
    for (auto& e : entries) {
        Le16(head, static_cast<uint16_t>(e.first.size() + 1));
        head += e.first + '\0';
        Le32(head, static_cast<uint32_t>(e.second.size()));
        data += e.second;
    }
    return head + data;
}

enum class Route { kExtract, kModelFromPackage, kModelFromFiles };

// Hostile and awkward packages and destinations, each saved three ways: ExtractPackedFiles
// itself, the model while the package is there, and the model copying the files folder once the
// package is gone. Nothing outside the destination may change in any of them.
TEST_F(ReceivedTest, HostilePackagesAndDestinationsNeverReachOutside) {
    const std::string docs = Stream("Docs", Rec('f', "Docs\\x", "xyz") + Rec('d', "Docs\\sub") +
                                                Rec('f', "Docs\\sub\\y", "deep"));
    const std::string normal = Package({{"a.txt", "new a"}, {"\\Docs", docs}, {"b.txt", "new b"}});
    const std::string removal = std::string(KX_REMOVAL_PREFIX) + "AbCdEfGh";
    // The mark stands in the middle of the name here, so the refusal cannot rest on how the name
    // begins.
    const std::string marked = std::string("notes") + KX_OWN_MARK + "txt";
    enum Plant { kNone, kLinkToFile, kDangling, kFifo, kHardLink, kLinkToFolder, kExecutable, kHome };
    struct Case {
        const char* what;
        std::string package;
        Plant plant;
        // The two results differ when the fault lies in the package. A refused entry makes the
        // extraction fail, but it never reaches the files folder, so the later copy finds only
        // good files and succeeds. An obstacle in the destination, such as a link or a FIFO,
        // stands in the way of both.
        bool okExtract;  // the package routes
        bool okCopy;     // the files-folder route
        // These hold even where the save is expected to fail: one refused entry must not cost the
        // user the others.
        std::vector<std::pair<std::string, std::string>> saved;  // path in the destination, content
        std::vector<std::string> absent;
        bool intoPackageFolder = false;
    };
    const std::vector<Case> cases = {
        {"plain", normal, kNone, true, true,
         {{"a.txt", "new a"}, {"Docs/x", "xyz"}, {"Docs/sub/y", "deep"}, {"b.txt", "new b"}}, {}},
        {"symbolic link at a file's name", normal, kLinkToFile, false, false,
         {{"Docs/x", "xyz"}, {"b.txt", "new b"}}, {}},
        {"dangling link at a file's name", normal, kDangling, false, false,
         {{"Docs/x", "xyz"}, {"b.txt", "new b"}}, {}},
        {"FIFO at a file's name", normal, kFifo, false, false, {{"Docs/x", "xyz"}, {"b.txt", "new b"}}, {}},
        {"hard link at a file's name", normal, kHardLink, true, true,
         {{"a.txt", "new a"}, {"b.txt", "new b"}}, {}},
        {"link to a folder at a folder's name", normal, kLinkToFolder, false, false,
         {{"a.txt", "new a"}, {"b.txt", "new b"}}, {}},
        {"executable at a file's name", normal, kExecutable, true, true, {{"a.txt", "new a"}}, {}},
        {"folder records leaving their folder",
         Package({{"\\Docs", Stream("Docs", Rec('f', "Docs\\x", "xyz") + Rec('d', ".ssh") +
                                                 Rec('f', ".ssh\\authorized_keys", "evil") +
                                                 Rec('f', ".bashrc", "evil"))},
                  {"b.txt", "new b"}}),
         kHome, false, true, {{"Docs/x", "xyz"}, {"b.txt", "new b"}, {".bashrc", "keep"},
                              {".ssh/authorized_keys", "keep"}}, {}},
        {"backslash in an outer name", Package({{"a\\b.txt", "back"}, {"b.txt", "new b"}}), kNone, true,
         true, {{"a\\b.txt", "back"}, {"b.txt", "new b"}}, {"a", "a/b.txt"}},
        {"one refused name among good ones", Package({{"..", "evil"}, {"b.txt", "new b"}}), kNone, false,
         true, {{"b.txt", "new b"}}, {}},
        {"entry under the name of an unfinished file",
         Package({{std::string(KX_TEMP_PREFIX) + "abcdefgh", "x"}, {"b.txt", "new b"}}), kNone, false, true,
         {{"b.txt", "new b"}}, {std::string(KX_TEMP_PREFIX) + "abcdefgh"}},
        // The mark of this program's leftovers, in any name a sender chose: refused, so nothing received
        // is ever taken for a removal cut short or an unfinished file and swept.
        {"folder entry under the mark of a removal cut short",
         Package({{"\\" + removal, Stream(removal, Rec('f', removal + "\\x", "xyz"))}, {"b.txt", "new b"}}),
         kNone, false, true, {{"b.txt", "new b"}}, {removal}},
        {"folder record inside a folder under the mark of a removal cut short",
         Package({{"\\Docs", Stream("Docs", Rec('f', "Docs\\x", "xyz") + Rec('d', "Docs\\" + removal) +
                                                 Rec('f', "Docs\\" + removal + "\\y", "deep"))},
                  {"b.txt", "new b"}}),
         kNone, false, true, {{"Docs/x", "xyz"}, {"b.txt", "new b"}}, {"Docs/" + removal}},
        {"file entry holding the mark", Package({{marked, "x"}, {"b.txt", "new b"}}), kNone, false, true,
         {{"b.txt", "new b"}}, {marked}},
        {"file record inside a folder holding the mark",
         Package({{"\\Docs", Stream("Docs", Rec('f', "Docs\\x", "xyz") + Rec('f', "Docs\\" + marked, "m"))},
                  {"b.txt", "new b"}}),
         kNone, false, true, {{"Docs/x", "xyz"}, {"b.txt", "new b"}}, {"Docs/" + marked}},
        {"entry named as a user might, like an unfinished file of old",
         Package({{".qbpart-Thesis", "thesis"}, {"b.txt", "new b"}}), kNone, true, true,
         {{".qbpart-Thesis", "thesis"}, {"b.txt", "new b"}}, {}},
        {"entry named like the package, into its folder", Package({{"data", "evil"}, {"b.txt", "new b"}}),
         kNone, false, true, {{"b.txt", "new b"}}, {}, true},
    };
    const std::string outside = base + "/outside";
    for (const Case& c : cases) {
        for (Route route : {Route::kExtract, Route::kModelFromPackage, Route::kModelFromFiles}) {
            // This case is about an entry with the name of the very package being read. On the
            // files route the package is already gone, so there is nothing for the entry to
            // overwrite.
            if (c.intoPackageFolder && route == Route::kModelFromFiles) continue;
            SCOPED_TRACE(std::string(c.what) + " / route " + std::to_string(static_cast<int>(route)));
            RemoveTestTree(dest);
            RemoveTestTree(outside);
            RemoveTestTree(dir + "/files");
            ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((outside + "/folder").c_str(), 0755), 0);
            WriteAll(outside + "/sentinel", "keep");
            const std::string pkg = dir + "/data";
            WriteAll(pkg, c.package);
            const std::string to = c.intoPackageFolder ? dir : dest;
            // The result of this unpacking is ignored, because a package with a refused entry is
            // expected to fail here while its good entries are still written.
            if (route == Route::kModelFromFiles) {
                // The engine's unpacking, into a clean files folder, then the package goes.
                ASSERT_EQ(mkdir((dir + "/files").c_str(), 0755), 0);
                (void)ExtractPackedFiles((dir + "/files").c_str(), pkg.c_str(), nullptr, nullptr);
                ASSERT_EQ(unlink(pkg.c_str()), 0);
            }
            switch (c.plant) {
                case kNone: break;
                case kLinkToFile: ASSERT_EQ(symlink((outside + "/sentinel").c_str(), (to + "/a.txt").c_str()), 0); break;
                case kDangling: ASSERT_EQ(symlink((outside + "/made").c_str(), (to + "/a.txt").c_str()), 0); break;
                case kFifo: ASSERT_EQ(mkfifo((to + "/a.txt").c_str(), 0644), 0); break;
                case kHardLink: ASSERT_EQ(link((outside + "/sentinel").c_str(), (to + "/a.txt").c_str()), 0); break;
                case kLinkToFolder: ASSERT_EQ(symlink((outside + "/folder").c_str(), (to + "/Docs").c_str()), 0); break;
                case kExecutable:
                    WriteAll(to + "/a.txt", "old");
                    ASSERT_EQ(chmod((to + "/a.txt").c_str(), 0755), 0);
                    break;
                // These stand where the records without the leading "Docs\\" would land if their
                // paths were taken from the destination instead of from the folder they arrive in.
                case kHome:
                    ASSERT_EQ(mkdir((to + "/.ssh").c_str(), 0700), 0);
                    WriteAll(to + "/.ssh/authorized_keys", "keep");
                    WriteAll(to + "/.bashrc", "keep");
                    break;
            }
            struct stat planted {};
            const bool hasPlant = lstat((to + (c.plant == kLinkToFolder ? "/Docs" : "/a.txt")).c_str(), &planted) == 0;
            // Taken after planting and unpacking, so only the save can make a difference. It
            // leaves out the destination, which in the last case is the package's own folder; the
            // package bytes are therefore kept separately.
            const auto before = Snapshot(base, to);
            const std::string packageBytes = ReadAll(pkg);

            bool ok;
            if (route == Route::kExtract) {
                ok = ExtractPackedFiles(to.c_str(), pkg.c_str(), nullptr, nullptr) == 0;
            } else {
                auto job = Load();
                ASSERT_NE(job, nullptr);
                ok = job->extractAttachmentsToPath(Q(to), nullptr, nullptr);
                if (!ok) {
                    EXPECT_FALSE(job->jobError().isEmpty());
                }
            }
            EXPECT_EQ(ok, route == Route::kModelFromFiles ? c.okCopy : c.okExtract) << GetPackageErrorText();

            // Covers the outside folder, the message folder and the sources. In the hard link case
            // it shows that the name was replaced and not written through, since the sentinel
            // still reads "keep".
            EXPECT_EQ(Snapshot(base, to), before);
            if (route != Route::kModelFromFiles) {
                EXPECT_EQ(ReadAll(pkg), packageBytes);
            }
            for (auto& s : c.saved) {
                EXPECT_EQ(ReadAll(to + "/" + s.first), s.second) << s.first;
                struct stat st;
                if (lstat((to + "/" + s.first).c_str(), &st) != 0) {
                    ADD_FAILURE() << s.first << " is missing";
                    continue;
                }
                EXPECT_TRUE(S_ISREG(st.st_mode)) << s.first;
                EXPECT_EQ(st.st_mode & 0111, 0u) << s.first;  // never executable
            }
            for (auto& a : c.absent) EXPECT_FALSE(Exists(to + "/" + a)) << a;
            // The dangling link points here, so a write that followed it would have created this
            // file.
            EXPECT_FALSE(Exists(outside + "/made"));
            // A hard link and an executable are files and are rightly replaced, and the files of
            // kHome are compared by content above. For the others, the same inode number and mode
            // show that the plant was not removed and made anew.
            if (hasPlant && c.plant != kHardLink && c.plant != kExecutable && c.plant != kHome) {
                // A refused plant stays exactly as it was.
                struct stat now;
                EXPECT_EQ(lstat((to + (c.plant == kLinkToFolder ? "/Docs" : "/a.txt")).c_str(), &now), 0);
                EXPECT_EQ(now.st_ino, planted.st_ino);
                EXPECT_EQ(now.st_mode, planted.st_mode);
            }
            for (auto& e : Snapshot(to, ""))
                EXPECT_EQ(e.first.find(KX_TEMP_PREFIX), std::string::npos) << e.first;  // no temporary left
        }
    }
}

TEST_F(ReceivedTest, EntryNamesResolveInsideTheFilesFolderOnly) {
    auto job = Load();
    ASSERT_NE(job, nullptr);
    // The names are put straight into the native job, so no package is needed and names that no
    // real folder could hold can be tried. The loop's 5 and nAtts both have to match the number of
    // names.
    MsgAttachmentInfo* list = job->nativeJob().attachmentInfo;
    const char* names[] = {"\\folder", "plain.txt", "..", "a/b", "."};
    for (int i = 0; i < 5; ++i) SetAttachmentName(list, i, names[i]);
    list->nAtts = 5;
    EXPECT_EQ(S(job->attachmentNameAtIndex(0)), "folder");
    // The files folder does not exist in this test, so the path is worked out from the name alone.
    // The leading backslash, which marks a folder, is dropped from both the name and the path.
    EXPECT_EQ(S(job->attachmentPathAtIndex(0)), dir + "/files/folder");
    EXPECT_EQ(S(job->attachmentPathAtIndex(1)), dir + "/files/plain.txt");
    // Names that would lead to the files folder itself, above it or through another folder give a
    // null string, not a path that a caller could go on to open.
    EXPECT_TRUE(job->attachmentPathAtIndex(2).isNull());
    EXPECT_TRUE(job->attachmentPathAtIndex(3).isNull());
    EXPECT_TRUE(job->attachmentPathAtIndex(4).isNull());
}

}  // namespace
