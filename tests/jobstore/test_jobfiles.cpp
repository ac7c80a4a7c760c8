#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_globals.h"
#include "crypto.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "test_util.h"

namespace {

// A file that grows between the moment its size is taken and the reading of its bytes, as one another
// program is still writing does, or one on a network file system whose size lags behind its bytes. The
// readers take the size with fstat; this program's fstat answers as the system does and then, once,
// appends to the file armed for it.
// Its read, likewise, may be armed to give a file's first bytes alone, as a read interrupted by a
// signal on a network file system does.
namespace grow {
std::string path;   // the file that grows at its next fstat
std::string extra;  // what is appended then
std::string shortPath;   // the file whose first read after its next fstat gives only shortBytes
size_t shortBytes = 0;
int shortFd = -1;
void AfterFstat(int fd, int r, dev_t dev, ino_t ino) {
    if (r != 0) return;
    struct stat named;
    if (!shortPath.empty() && ::stat(shortPath.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino) {
        shortPath.clear();
        shortFd = fd;
    }
    if (path.empty()) return;
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != dev || named.st_ino != ino) return;
    const std::string target = path, bytes = extra;
    path.clear();
    const int writer = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (writer < 0) return;
    const ssize_t n = write(writer, bytes.data(), bytes.size());
    (void)n;
    close(writer);
}
}  // namespace grow

}  // namespace

extern "C" int fstat(int fd, struct stat* st) {
    static const auto real = reinterpret_cast<int (*)(int, struct stat*)>(dlsym(RTLD_NEXT, "fstat"));
    const int r = real(fd, st);
    if (r == 0) grow::AfterFstat(fd, r, st->st_dev, st->st_ino);
    return r;
}
extern "C" int fstat64(int fd, struct stat64* st) {
    static const auto real = reinterpret_cast<int (*)(int, struct stat64*)>(dlsym(RTLD_NEXT, "fstat64"));
    const int r = real(fd, st);
    if (r == 0) grow::AfterFstat(fd, r, st->st_dev, st->st_ino);
    return r;
}
extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    if (fd >= 0 && fd == grow::shortFd) {
        grow::shortFd = -1;
        if (count > grow::shortBytes) count = grow::shortBytes;
    }
    return real(fd, buf, count);
}

namespace {

// State shared by the fixture's tests. gtest builds a new object for each test, so neither the
// folder nor the record carries over from one test to the next.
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

    // These values must stay in step with kFullText: a change to one needs the same change in the
    // other. No version is set here, so the 1.6 in that text has to come from the code under test.
    void FillJob(JobStru* j) {
        strcpy(j->jobId, "123456");
        strcpy(j->senderAcct, "a@x.org/PC");
        strcpy(j->senderEmail, "a@x.org");
        j->nReceivers = 2;
        strcpy(j->receiverAcct[0], "b@y.org/PC");
        strcpy(j->receiverEmail[0], "b@y.org");
        strcpy(j->receiverAcct[1], "c@z.org/PC");
        strcpy(j->receiverEmail[1], "c@z.org");
        // Above 2147483647, the largest signed 32-bit value, so a checksum forced through an int
        // on the way would not come back as the same text.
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
        // Has no line in kFullText; it is saved to the separate ".state" file.
        j->states = 1;
        // The attachment list is a separate allocation and must exist before the lines below write
        // through its pointer.
        MallocAttachmentInfoForJob(j);
        j->attachmentInfo->nAtts = 2;
        strcpy(j->attachmentInfo->attFileName[0], "report.pdf");
        j->attachmentInfo->attFileSize[0] = 5000;
        strcpy(j->attachmentInfo->attFileName[1], "\\Docs");
        j->attachmentInfo->attFileSize[1] = 43;
    }

    // Decodes an info file without the code under test: undo the scrambler, then uncompress.
    std::string DecodeInfo(const std::string& path) {
        // Failures come back as marker texts rather than as an assertion, so a comparison with the
        // expected text fails and prints which step went wrong.
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return "<missing>";
        std::vector<unsigned char> bytes(9000);
        size_t n = fread(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        const char* key = GetXorKey();  // a setting; the default unless the environment overrides it
        // XOR undoes itself, so applying the key again restores the compressed bytes. The key
        // repeats every seven bytes: byte 7 uses key[0] again, byte 8 key[1]. This must come
        // before uncompress, the reverse of the order used when writing.
        for (size_t i = 0; i < n; ++i) bytes[i] ^= static_cast<unsigned char>(key[i % 7]);
        std::vector<char> text(8193);
        // Holds the room on entry and the real text length on return. A text over 8192 bytes gives
        // "<bad>", so this helper suits small records such as FillJob's, not the full-capacity
        // ones.
        uLongf len = 8192;
        if (uncompress(reinterpret_cast<Bytef*>(text.data()), &len, bytes.data(), n) != Z_OK)
            return "<bad>";
        return std::string(text.data(), len);
    }

    // Returns the bytes unchanged, and a marker for a file that cannot be opened, so that a
    // missing file and an empty one give different results.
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

// The exact text expected for FillJob's record, in the writer's order. A receiver's account and
// email lines follow each other, as do an attachment's name and size, and each count comes before
// the entries it counts.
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

// Checks the saved bytes against a fixed text before loading them. A round trip alone would miss a
// format change made to writer and reader alike, which would leave existing files unreadable.
TEST_F(JobFiles, SavedInfoDecodesToExactLinesAndLoadsBack) {
    FillJob(&job_);
    ASSERT_EQ(SaveJobInfoFile(&job_, info_.c_str()), 0);
    EXPECT_EQ(DecodeInfo(info_), kFullText);
    EXPECT_EQ(ReadText(info_ + ".state"), "1");
    // access must fail here: a successful save leaves no ".bak" file behind.
    EXPECT_NE(access((info_ + ".bak").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(info_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // holds the job key

    JobStru back;
    MallocJobStru(&back);
    // Set before the load and checked at the end, to show that loading fills in the keyed fields
    // and does not clear the rest of the record.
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
    // Fatal, because the checks below read through this pointer.
    ASSERT_NE(back.attachmentInfo, nullptr);
    ASSERT_EQ(back.attachmentInfo->nAtts, 2);
    EXPECT_STREQ(back.attachmentInfo->attFileName[1], "\\Docs");
    EXPECT_EQ(back.attachmentInfo->attFileSize[1], 43u);
    EXPECT_EQ(back.sleepTime.load(), 42u);  // fields without a key keep their value
    EXPECT_STREQ(back.workDir, "/keep");
    FreeJobStru(&back);
}

// The third argument picks the form: 1 gives the brief one, 0 the full one.
TEST_F(JobFiles, BriefFormLeavesOutStatusKeyAndAttachments) {
    FillJob(&job_);
    char buf[kJobInfoBufSize];
    ASSERT_EQ(SerializeJobInfoToBuf(&job_, buf, 1), 0);
    // Copied out because buf is reused for the full form further down.
    std::string brief = buf;
    for (const char* gone : {"status: ", "encalg: ", "enckey: ", "nAtts: ", "AttFileName: "})
        EXPECT_EQ(brief.find(gone), std::string::npos) << gone;
    // In the full form status, encalg and enckey stand between these two lines, so finding them
    // side by side shows that nothing was left in their place.
    EXPECT_NE(brief.find("version: 1.6\nuIndex: -1\n"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(brief.rfind("jobId: 123456\n", 0), 0u);
    job_.encryptalg = ENCALG_XOR;  // the key line only goes with an algorithm that uses it
    ASSERT_EQ(SerializeJobInfoToBuf(&job_, buf, 0), 0);
    EXPECT_EQ(std::string(buf).find("enckey: "), std::string::npos);
    // encalg is still written, with value 0, and uIndex follows directly where the key line would
    // have been. The attachment count shows that this is the full form.
    EXPECT_NE(std::string(buf).find("encalg: 0\nuIndex: -1\nnAtts: 2\n"), std::string::npos);
}

// A line is the unit of the format, so a line feed inside a value would start a new field: this
// file name would add a line "status: 70" that a reader could take for the job's status.
TEST_F(JobFiles, LineEndsInValuesAreRefused) {
    FillJob(&job_);
    strcpy(job_.attachmentInfo->attFileName[0], "evil\nstatus: 70");
    EXPECT_LT(SaveJobInfoFile(&job_, info_.c_str()), 0);
    // The refusal has to come before the file appears, so that no partial info file is left at the
    // name.
    EXPECT_NE(access(info_.c_str(), F_OK), 0);
    // The first name is made valid again so that the router host is the only bad value left. It
    // ends in a lone carriage return, and the brief form is used because that form does not write
    // attachment names.
    strcpy(job_.attachmentInfo->attFileName[0], "ok");
    strcpy(job_.dataRouterIp, "host\r");
    char buf[kJobInfoBufSize];
    EXPECT_LT(SerializeJobInfoToBuf(&job_, buf, 1), 0);
}

// Attachment names as varied as real paths, so the info file cannot shrink them away.
std::string PathLikeName(unsigned seed, size_t len) {
    std::string name;
    // The same seed and length give the same name, so the tests rebuild the expected value instead
    // of storing it. Unsigned arithmetic wraps by definition, so the overflow here is well
    // defined.
    unsigned v = seed * 2654435761u + 12345u;
    while (name.size() < len) {
        v = v * 1103515245u + 12345u;
        // Uses the upper bits, since the low bits of such a generator repeat after short cycles.
        // For example, v >> 16 equal to 18 gives '/', as 18 % 9 is 0, while 19 gives 't', the
        // letter 19 places after 'a'. No line end can occur, so the writer accepts the names.
        name.push_back((v >> 16) % 9 == 0 ? '/' : static_cast<char>('a' + (v >> 16) % 26));
    }
    return name;
}

// Records at the limits the model allows (49 attachments) and at the record's own capacity: the old
// 8192-byte buffer made the save fail ("compress failed") and the list was lost.
TEST_F(JobFiles, FullCapacityRecordsSaveAndLoadBack) {
    struct Case {
        int nAtts;
        size_t nameLen;
        int nReceivers;
    };
    // The second case fills each name slot up to its terminating null, uses every attachment entry
    // and takes the full number of receivers, so an off-by-one in any of these limits would show
    // as a cut or missing value.
    const Case cases[] = {{49, 2000, 1}, {kMaxAttEntries, kAttNameSize - 1, kMaxReceivers}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nAtts);
        JobStru j;
        MallocJobStru(&j);
        FillJob(&j);
        j.nReceivers = c.nReceivers;
        for (int r = 0; r < c.nReceivers; ++r) {
            snprintf(j.receiverAcct[r], kJobTextSize, "%s", PathLikeName(900 + r, kJobTextSize - 1).c_str());
            snprintf(j.receiverEmail[r], kJobTextSize, "r%d@x.org", r);
        }
        j.attachmentInfo->nAtts = c.nAtts;
        for (int i = 0; i < c.nAtts; ++i) {
            snprintf(j.attachmentInfo->attFileName[i], kAttNameSize, "%s", PathLikeName(i, c.nameLen).c_str());
            // A different size for each entry, such as 3007 for entry 3, so a size paired with the
            // wrong name is noticed.
            j.attachmentInfo->attFileSize[i] = 1000u * i + 7u;
        }
        ASSERT_EQ(SaveJobInfoFile(&j, info_.c_str()), 0);
        // Even compressed, the file is larger than the old text buffer, which proves that the
        // record really goes past the former limit.
        EXPECT_GT(KXFileSize(info_.c_str()), static_cast<int>(kJobInfoBufSize));
        EXPECT_NE(access((info_ + ".bak").c_str(), F_OK), 0);

        JobStru back;
        MallocJobStru(&back);
        ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &back), 0);
        ASSERT_NE(back.attachmentInfo, nullptr);
        ASSERT_EQ(back.attachmentInfo->nAtts, c.nAtts);
        for (int i = 0; i < c.nAtts; ++i) {
            EXPECT_EQ(std::string(back.attachmentInfo->attFileName[i]), PathLikeName(i, c.nameLen)) << i;
            EXPECT_EQ(back.attachmentInfo->attFileSize[i], 1000u * i + 7u) << i;
        }
        ASSERT_EQ(back.nReceivers, c.nReceivers);
        // The last receiver is the one lost first if the loader stops early or a long account line
        // is cut.
        EXPECT_EQ(std::string(back.receiverAcct[c.nReceivers - 1]), PathLikeName(900 + c.nReceivers - 1, kJobTextSize - 1));
        EXPECT_STREQ(back.encryptkey, j.encryptkey);
        EXPECT_EQ(back.states, 1);
        // The brief form never carries the list, so the router's login part still fits its 8192 bytes.
        char brief[kJobInfoBufSize];
        EXPECT_EQ(SerializeJobInfoToBuf(&j, brief, 1, sizeof brief), 0);
        FreeJobStru(&back);
        FreeJobStru(&j);
    }
}

// Files written before the buffer grew load as they always did; a file past the limit is refused.
TEST_F(JobFiles, OlderAndOversizedInfoFiles) {
    // Builds the file by hand, compressing and then scrambling, so the test does not depend on
    // today's writer. compressBound gives the largest size the result can need; the vector is cut
    // to the real length afterwards.
    std::vector<unsigned char> packed(compressBound(strlen(kFullText)));
    uLongf len = packed.size();
    ASSERT_EQ(compress(packed.data(), &len, reinterpret_cast<const Bytef*>(kFullText), strlen(kFullText)), Z_OK);
    packed.resize(len);
    const char* key = GetXorKey();
    for (size_t i = 0; i < packed.size(); ++i) packed[i] ^= static_cast<unsigned char>(key[i % 7]);
    WriteFileBytes(info_, packed);
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), 0);
    EXPECT_STREQ(job_.jobId, "123456");
    ASSERT_EQ(job_.attachmentInfo->nAtts, 2);
    EXPECT_STREQ(job_.attachmentInfo->attFileName[1], "\\Docs");

    // The start is still the record that has just loaded; zeros bring the file to one byte over
    // the limit. The result is -590, the same code that undecodable content gives in LoadFailures.
    packed.resize(kJobInfoFileMax + 1, 0);
    WriteFileBytes(info_, packed);
    EXPECT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), -590);
}

// A link or a hard link standing at a job file's name is replaced; what it leads to never changes.
TEST_F(JobFiles, LinksAtJobFileNamesAreReplacedNotWrittenThrough) {
    FillJob(&job_);
    const std::string outside = dir_ + "/outside";
    struct Case {
        const char* file;
        bool hardLink;
    };
    const Case cases[] = {{"info", false}, {"info", true},     {"info.state", false},
                          {"info.state", true}, {"letter", false}, {"letter", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.hardLink ? " hard link" : " symbolic link"));
        const std::string path = dir_ + "/" + c.file;
        // Removes what the previous round left, since link and symlink fail if the name already
        // exists. It takes away the name itself, not what a link leads to.
        unlink(path.c_str());
        WriteFileText(outside, "outside");
        ASSERT_EQ(0, c.hardLink ? link(outside.c_str(), path.c_str()) : symlink(outside.c_str(), path.c_str()));
        if (std::string(c.file) == "letter") {
            EXPECT_EQ(SaveJobLetterToFile("S", "B", path.c_str()), 0);
            EXPECT_EQ(ReadText(path), "S\nB");
        } else if (std::string(c.file) == "info.state") {
            // Takes the info file's path, not the state file's; the ".state" ending is added by
            // the function.
            EXPECT_EQ(FlashJobStateToFile(1, info_.c_str()), 0);
            EXPECT_EQ(ReadText(path), "1");
        } else {
            EXPECT_EQ(SaveJobInfoFile(&job_, info_.c_str()), 0);
            EXPECT_EQ(DecodeInfo(info_), kFullText);
        }
        struct stat st;
        // lstat does not follow links, so a symbolic link still standing here would fail the
        // regular-file check; stat would report its target instead.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Writing into a hard-linked file would leave the count at 2. A count of 1 shows that the
        // name now belongs to a new file.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777u, 0600u);
        EXPECT_EQ(ReadText(outside), "outside");
    }
}


// A draft with its info and letter saved, then saved again while the disk refuses every new byte
// (fill() makes it so): the save fails and the old letter and info stand whole, with no temporary left.
void ExpectFailedResaveKeepsTheOld(const std::string& folder, const std::function<void()>& fill,
                                   const std::function<void()>& unfill) {
    const std::string info = folder + "/info", letter = folder + "/letter";
    JobStru old;
    MallocJobStru(&old);
    MallocAttachmentInfoForJob(&old);
    snprintf(old.jobId, kJobIdSize, "Q42");
    old.status = 0;
    old.attachmentInfo->nAtts = 1;
    snprintf(old.attachmentInfo->attFileName[0], kAttNameSize, "/home/u/old.txt");
    ASSERT_EQ(SaveJobInfoFile(&old, info.c_str()), 0);
    ASSERT_EQ(SaveJobLetterToFile("Old subject", "old body", letter.c_str()), 0);

    JobStru changed;
    MallocJobStru(&changed);
    MallocAttachmentInfoForJob(&changed);
    snprintf(changed.jobId, kJobIdSize, "Q42");
    changed.attachmentInfo->nAtts = 49;
    for (int i = 0; i < 49; ++i)
        snprintf(changed.attachmentInfo->attFileName[i], kAttNameSize, "%s", PathLikeName(i, 2000).c_str());
    const std::string newBody(200 * 1024, 'n');

    fill();
    EXPECT_EQ(SaveJobLetterToFile("New subject", newBody.c_str(), letter.c_str()), -1);
    EXPECT_NE(SaveJobInfoFile(&changed, info.c_str()), 0);
    unfill();

    JobStru back;
    MallocJobStru(&back);
    ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &back), 0);
    EXPECT_STREQ(back.subject, "Old subject");
    EXPECT_STREQ(back.msg, "old body");
    ASSERT_EQ(GetJobInfoFromFile(info.c_str(), &back), 0);
    ASSERT_EQ(back.attachmentInfo->nAtts, 1);
    EXPECT_STREQ(back.attachmentInfo->attFileName[0], "/home/u/old.txt");
    EXPECT_TRUE(TemporariesIn(folder).empty());
    // Once there is room again, the same saves go through.
    EXPECT_EQ(SaveJobLetterToFile("New subject", newBody.c_str(), letter.c_str()), 0);
    EXPECT_EQ(SaveJobInfoFile(&changed, info.c_str()), 0);
    FreeJobStru(&back);
    FreeJobStru(&changed);
    FreeJobStru(&old);
}

// The stand-in for a full disk: a file-size limit makes every write past it fail (EFBIG).
TEST_F(JobFiles, FullDiskStandInKeepsTheOldLetterAndInfo) {
    // Empty until fill() runs, so the first saves are not limited. If the test ends early, its
    // destructor still drops the limit.
    std::unique_ptr<ScopedLimit> limit;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, an error the save can report.
    signal(SIGXFSZ, SIG_IGN);
    ExpectFailedResaveKeepsTheOld(
        dir_, [&] { limit = std::make_unique<ScopedLimit>(RLIMIT_FSIZE, 64); ASSERT_TRUE(limit->ok()); },
        [&] { limit.reset(); });
    signal(SIGXFSZ, SIG_DFL);
}

// A real full file system: a small tmpfs, filled up. Needs the right to mount (root here).
TEST_F(JobFiles, FullTmpfsKeepsTheOldLetterAndInfo) {
    const std::string mnt = dir_ + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // A mount namespace of our own keeps the mount out of everyone else's sight when it can be had.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // The mounts are made private first because a new namespace can still pass mount events back
    // to the one it was copied from. Where mounting is not permitted the test is skipped, not
    // failed.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Runs when the test body ends, before TearDown deletes the folder, and also on an early
    // return. MNT_DETACH takes the mount out of the tree even if something still uses it.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string filler = mnt + "/filler";
    ExpectFailedResaveKeepsTheOld(
        mnt,
        [&] {
            int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            std::vector<char> block(4096, 'f');
            // Writes whole blocks until one fails, then single bytes to use up what a block no
            // longer fits into, so that no room is left for even a short write.
            while (write(fd, block.data(), block.size()) > 0) {
            }
            while (write(fd, block.data(), 1) > 0) {
            }
            // Needed for the release step: the space of an unlinked file comes back only once no
            // descriptor holds it open.
            close(fd);
        },
        [&] { unlink(filler.c_str()); });
}

// Keeps two failures apart: -220 for a file that cannot be opened, -590 for one that opens but
// does not decode.
TEST_F(JobFiles, LoadFailures) {
    EXPECT_EQ(GetJobInfoFromFile((dir_ + "/none").c_str(), &job_), -220);
    FILE* f = fopen(info_.c_str(), "wb");
    fputs("not compressed", f);
    fclose(f);
    EXPECT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), -590);
}

// Feeds the reader plain text, without compression or scrambling, to pin down how it treats
// incomplete and odd values.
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
    // A value the text does not contain, so the last check can tell "left alone" from "read as 1".
    job_.uIndex = 5;
    ASSERT_EQ(GetJobInfoFromBuffer(text, &job_), 0);
    EXPECT_STREQ(job_.senderEmail, "s@x.org");
    // The text claims 12 receivers and lists three; the count is cut to 10.
    EXPECT_EQ(job_.nReceivers, 10);  // never more than the record holds
    EXPECT_STREQ(job_.receiverEmail[0], "r1");
    EXPECT_STREQ(job_.receiverEmail[1], "plain");
    EXPECT_STREQ(job_.receiverEmail[2], "given");
    // A number is read up to the first character that is not a digit, so "12abc" gives 12; "abc"
    // for the port has no digits and gives 0.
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
    // Matching keys anywhere in a line would take 9 as this entry's size in place of 5000 and
    // start the next name at "b", shifting the entries that follow.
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

// Repeated calls with the same text and key give the values one after another, then 0. The format
// needs this for its repeated keys, such as receiverAcct and AttFileName.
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
    // The last line has no line end and so counts as missing: two values are found, and the third
    // call returns 0.
    char t2[] = "k: one\nk: two\nk: three";
    char out[8];
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 1);
    EXPECT_STREQ(out, "one");
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 1);
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(GetKeywordValue(t2, "k: ", out, KV_TYPE_STRING, sizeof out), 0);
    // After the key one more space remains, which is skipped, and the number ends at 'x', giving
    // -42.
    char t3[] = "n:  -42x\nm: 0123456789abc\n";
    EXPECT_EQ(GetKeywordValue(t3, "n: ", &v, KV_TYPE_INT, sizeof v), 1);
    EXPECT_EQ(v, -42);
    // Room for three characters and the terminating null, so the long value is cut to "012" and
    // the call still reports success.
    char small[4];
    EXPECT_EQ(GetKeywordValue(t3, "m: ", small, KV_TYPE_STRING, sizeof small), 1);
    EXPECT_STREQ(small, "012");
    char t4[] = "v: text\r\n";
    char* copy = nullptr;
    // EXPECT_EQ takes its arguments by reference, so copy is read after the call has set it; the
    // returned pointer and the stored one must be the same.
    EXPECT_EQ(GetKeywordStringValue2(t4, "v: ", &copy), copy);
    // Only the line feed ends a value here, so the carriage return stays in. The caller owns the
    // copy and releases it with free.
    EXPECT_STREQ(copy, "text\r");
    free(copy);
}

TEST_F(JobFiles, StateFile) {
    JobStru j;
    MallocJobStru(&j);
    FillJob(&j);
    ASSERT_EQ(SaveJobInfoFile(&j, info_.c_str()), 0);
    // The save has just written 1 to the state file; changing that file alone to 0 changes what
    // the next load gives, so the state is read from there.
    ASSERT_EQ(FlashJobStateToFile(0, info_.c_str()), 0);
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), 0);
    EXPECT_EQ(job_.states, 0);
    unlink((info_ + ".state").c_str());
    // Set to 1 first, so the 0 below shows that a load without a state file resets the field and
    // does not keep its old value.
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
    // A subject holds at most 512 bytes. 'a' and 255 two-byte characters make 511, which fits; a
    // further one would take bytes 512 and 513, so it goes to the body whole, and 45 of the 300
    // end up there. Without the 'a', 256 characters fill 512 bytes exactly and 44 move on. A
    // carriage return before the line feed is dropped from the subject, one elsewhere becomes a
    // space, and the body keeps its own.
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
    // The directory has to be chosen before anything in this process opens the log, hence the
    // message for a call that comes too late.
    ASSERT_EQ(KXSetLogDirectory(logDir.c_str()), 0) << "the log was opened before this test";
    KXLogSetStdout(false);
    InitLog();
    EXPECT_EQ(GetJobLetterFromFile((dir_ + "/missing").c_str(), &job_), KX_ERROR_FILE_OPEN);
    // A marker that must reach the log. Without it, an empty or unwritten log would also contain
    // no error and the check would prove nothing.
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
    // The file is the subject, a line feed and the body, so an empty subject still gets its line
    // and the first body line is not taken for it. The 600-byte subject does not come back as
    // given: 512 bytes stay, and the other 88 open the body, followed by the line feed and "b".
    const Case cases[] = {
        {"Hello", "line1\nline2", "Hello", "line1\nline2"},
        {"", "first body line\nsecond", "", "first body line\nsecond"},
        {s511, "b", s511, "b"},
        {s600, "b", s600.substr(0, 512), std::string(88, 't') + "\nb"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SaveJobLetterToFile(c.subject.c_str(), c.body.c_str(), letter.c_str()), 0);
        // Loads into the same record each time, so a shorter letter must fully replace a longer
        // one: the empty case comes right after the longest subject.
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        EXPECT_EQ(job_.subject, c.wantSubject);
        EXPECT_EQ(job_.msg, c.wantBody);
    }
    // Opening for writing cuts the file to zero bytes. Loading it succeeds with empty texts,
    // unlike a missing file, which gives -220.
    FILE* f = fopen(letter.c_str(), "wb");  // an empty file
    fclose(f);
    ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
    EXPECT_STREQ(job_.subject, "");
    EXPECT_STREQ(job_.msg, "");
    EXPECT_EQ(GetJobLetterFromFile((dir_ + "/none").c_str(), &job_), -220);
    EXPECT_EQ(SaveJobLetterToFile("s", "b", (dir_ + "/no/such").c_str()), -1);
}

// A file that grows while it is read (or whose size lagged behind its bytes) is read whole: an info file
// moved with its job arrives byte for byte, and the old one goes only then; a letter comes back with
// every byte the file held. The sizes reach past the inline buffer, where the bytes read so far had to be
// carried into a larger block.
TEST_F(JobFiles, FilesThatGrowWhileReadAreReadWhole) {
    auto bytes = [](size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
        return s;
    };
    struct Case {
        const char* name;
        size_t before, grown;
    };
    const Case cases[] = {
        {"below the inline buffer, grown past it", 3000, 5000},
        {"past the inline buffer, grown by one byte", 5000, 1},
        {"past the inline buffer, grown a lot", 9000, 40000},
    };
    ASSERT_EQ(SetKXRootDir(dir_.c_str()), 0);
    ASSERT_EQ(InitAccountDirectories(dir_.c_str(), "a@x.org"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = dir_ + "/a@x.org/Incoming/55", inbox = dir_ + "/a@x.org/Inbox/55";
        ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
        const std::string head = bytes(c.before, 1), tail = bytes(c.grown, 2);
        WriteFileText(job + "/info", head);
        WriteFileText(job + "/letter", "x");
        grow::path = job + "/info";
        grow::extra = tail;
        EXPECT_EQ(MoveJobDirRelatively("55", job.c_str(), "Inbox", 1), 0);
        EXPECT_TRUE(grow::path.empty()) << "the info file was never looked at";
        // Compared whole, not printed: the texts run to tens of kilobytes.
        EXPECT_TRUE(ReadFileText(inbox + "/info") == head + tail);
        EXPECT_FALSE(PathExists(job));

        const std::string letter = inbox + "/letter";
        WriteFileText(letter, "Subject\n" + head);
        grow::path = letter;
        grow::extra = tail;
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        EXPECT_TRUE(grow::path.empty());
        EXPECT_STREQ(job_.subject, "Subject");
        EXPECT_TRUE(std::string(job_.msg) == head + tail);
        RemoveTestTree(inbox);
    }
    // A read that gives less than the file held before its end is no end: the rest is read too.
    const std::string whole = bytes(6000, 3), copy = dir_ + "/copy";
    WriteFileText(info_, whole);
    grow::shortPath = info_;
    grow::shortBytes = 100;
    ASSERT_EQ(CopyJobInfoFile(info_.c_str(), copy.c_str()), 0);
    EXPECT_TRUE(grow::shortPath.empty());
    EXPECT_TRUE(ReadFileText(copy) == whole);
    WriteFileText(info_, "Subject\n" + whole);
    grow::shortPath = info_;
    ASSERT_EQ(GetJobLetterFromFile(info_.c_str(), &job_), 0);
    EXPECT_TRUE(std::string(job_.msg) == whole);

    // A state file that grows past what a state file holds is no state.
    JobStru j = {};
    MallocJobStru(&j);
    FillJob(&j);
    ASSERT_EQ(SaveJobInfoFile(&j, info_.c_str()), 0);
    WriteFileText(info_ + ".state", "1");
    grow::path = info_ + ".state";
    grow::extra = std::string(100, '0');
    ASSERT_EQ(GetJobInfoFromFile(info_.c_str(), &job_), 0);
    EXPECT_TRUE(grow::path.empty());
    EXPECT_EQ(job_.states, 0);
    FreeJobStru(&j);
    grow::path.clear();
    SetKXRootDir("");
}

// At the limit, whatever the reader gives saves again, and reads back as it was: a letter the writer
// takes, also one whose long subject the reader splits, and another sender's letter the reader cuts.
TEST_F(JobFiles, LettersAtTheLimitReadBackAndSaveAgain) {
    const size_t max = kJobLetterFileMax;
    const std::string letter = dir_ + "/letter";
    struct Case {
        const char* name;
        size_t subjectLen, bodyLen;
        bool raw;       // written as a received letter is, not by SaveJobLetterToFile
        int saved;      // SaveJobLetterToFile's answer when not raw
        bool cutNote;   // the reader shows it cut
    };
    const Case cases[] = {
        {"511-byte subject, at the limit", 511, max - 512, false, 0, false},
        {"512-byte subject, at the limit", 512, max - 513, false, 0, false},
        {"600-byte subject, one byte below the limit", 600, max - 602, false, 0, false},
        {"600-byte subject, at the limit: the subject's split would make it longer", 600, max - 601, false, -2, false},
        {"received, 600-byte first line, at the limit", 600, max - 601, true, 0, true},
        {"received, 600-byte first line, over the limit", 600, max + 50, true, 0, true},
        {"received, 512-byte first line, at the limit", 512, max - 513, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject(c.subjectLen, 's'), body(c.bodyLen, 'b');
        WriteFileText(letter, "old\nold text");
        if (c.raw) {
            WriteFileText(letter, subject + "\n" + body);
        } else {
            EXPECT_EQ(JobLetterFits(subject.c_str(), body.c_str()), c.saved == 0);
            ASSERT_EQ(SaveJobLetterToFile(subject.c_str(), body.c_str(), letter.c_str()), c.saved);
            if (c.saved != 0) {
                EXPECT_EQ(ReadFileText(letter), "old\nold text");
                continue;
            }
        }
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        const std::string firstSubject = job_.subject, firstBody = job_.msg;
        EXPECT_EQ(firstSubject, subject.substr(0, 512));
        const std::string note = kJobLetterCutNote;
        const bool noted = firstBody.size() >= note.size() && firstBody.substr(firstBody.size() - note.size()) == note;
        EXPECT_EQ(noted, c.cutNote);
        EXPECT_TRUE(JobLetterFits(job_.subject, job_.msg));
        ASSERT_EQ(SaveJobLetterToFile(job_.subject, job_.msg, letter.c_str()), 0);
        EXPECT_LE(static_cast<size_t>(KXFileSize64(letter.c_str())), max);
        ASSERT_EQ(GetJobLetterFromFile(letter.c_str(), &job_), 0);
        EXPECT_EQ(std::string(job_.subject), firstSubject);
        EXPECT_TRUE(std::string(job_.msg) == firstBody) << "the body changed on its way through a save";
        EXPECT_EQ(SaveJobLetterToFile(job_.subject, job_.msg, letter.c_str()), 0);
    }
}

}  // namespace
