// Package writer and readers on well-formed input: exact layout, round trip, limits, cancel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_globals.h"
#include "helpers.h"
#include "jobdirs.h"
#include "jobstru.h"
#include "kxos.h"
#include "kxresult.h"
#include "package.h"
#include "package_dest.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents on destruction; the error_code overload
// keeps a failed removal from throwing out of the destructor. Hand it on by reference, since a
// copy would delete the same tree a second time.
class TempDir {
public:
    TempDir() : path_(MakeTestDir("qbpkg")) { EXPECT_FALSE(path_.empty()); }
    ~TempDir() { std::error_code ec; fs::remove_all(path_, ec); }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller packs or compares it. An existing file is truncated first.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so comparisons against non-empty text
// also prove that the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the result comparable with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}
// The package header stores its numbers low byte first: 43 becomes 2B 00 00 00 in LE32, which
// writes the low half before the high one.
std::string LE16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string LE32(uint32_t v) { return LE16(uint16_t(v)) + LE16(uint16_t(v >> 16)); }
// Lengths inside a folder stream go high byte first, unlike those in the header: 6 becomes 00 00
// 00 06.
std::string BE32(uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
bool TreesEqual(const std::string& a, const std::string& b) {
    std::string cmd = "diff -r '" + a + "' '" + b + "' >/dev/null 2>&1";
    // diff exits with 0 only when both trees have the same names and contents; an entry missing on
    // either side or a failure to run counts as unequal.
    return system(cmd.c_str()) == 0;
}

struct ProgressLog {
    std::vector<int> calls;
    int* cancel = nullptr;
    size_t cancelAt = SIZE_MAX;  // sets the cancel word at this call
};
void Record(void* user, int pct) {
    auto* log = static_cast<ProgressLog*>(user);
    log->calls.push_back(pct);
    // The call was appended just above, so cancelAt counts from 1: with 2, the second report sets
    // the word to -1.
    if (log->cancel && log->calls.size() == log->cancelAt) *log->cancel = -1;
}

// The letter, a.txt and Docs (x and an empty folder sub) in a source tree of their own.
struct Example {
    // Members are built in declaration order and the paths below are made from dir, so dir has to
    // stay first.
    TempDir dir;
    std::string letter = dir / "letter";
    std::string src = dir / "src";
    std::string pkg = dir / "data";
    Example() {
        WriteFile(letter, std::string(20, 'L'));
        fs::create_directories(src + "/Docs/sub");
        WriteFile(src + "/a.txt", "hello");
        WriteFile(src + "/Docs/x", "xyz");
    }
    // The letter goes first, as entry 0. sizes is both input and output: the caller's expected
    // sizes on entry, the sizes written after success.
    int Pack(uint32_t* sizes, ProgressLog* log = nullptr, int* cancel = nullptr) {
        std::string a = src + "/a.txt", d = src + "/Docs";
        const char* paths[] = {letter.c_str(), a.c_str(), d.c_str()};
        return PackFiles(pkg.c_str(), 3, paths, sizes, log ? Record : nullptr, log, cancel);
    }
};

TEST(PackageFormat, ExamplePackageHasExactLayoutAndRoundTrips) {
    Example ex;
    // The folder is announced with 3, the bytes of x alone, while its packed stream also carries
    // record headers and comes back as 43.
    uint32_t sizes[3] = {20, 5, 3};
    ProgressLog log;
    int cancel = 0;
    // 107 is the 39-byte header, 20 bytes of letter, 5 of a.txt and 43 of folder stream.
    ASSERT_EQ(ex.Pack(sizes, &log, &cancel), 107) << GetPackageErrorText();
    EXPECT_EQ(sizes[0], 20u);
    EXPECT_EQ(sizes[1], 5u);
    EXPECT_EQ(sizes[2], 43u);

    std::string bytes = ReadFile(ex.pkg);
    ASSERT_EQ(bytes.size(), 107u);
    // The entry count comes first, then for each entry the name length with its NUL, the name and
    // the size: 2 + 13 + 12 + 12 = 39. The explicit lengths 7 and 6 make std::string keep the NUL,
    // and a leading backslash marks a folder entry.
    std::string header = LE16(3) + LE16(7) + std::string("letter", 7) + LE32(20) + LE16(6) +
                         std::string("a.txt", 6) + LE32(5) + LE16(6) + std::string("\\Docs", 6) +
                         LE32(43);
    ASSERT_EQ(header.size(), 39u);
    EXPECT_EQ(bytes.substr(0, 39), header);
    EXPECT_EQ(bytes.substr(39, 25), std::string(20, 'L') + "hello");
    // Record paths start with the root folder's name and carry no NUL. The stream adds up to 43:
    // magic 2, root 9, file x 18, sub 13 and the closing e 1.
    std::string recX = "f" + BE32(6) + "Docs\\x" + BE32(3) + "xyz";
    std::string recSub = "d" + BE32(8) + "Docs\\sub";
    std::string head = "QB" + std::string("d") + BE32(4) + "Docs";
    std::string stream = bytes.substr(64);
    // The order in which a directory lists x and sub is not fixed, so both orders are valid.
    EXPECT_TRUE(stream == head + recX + recSub + "e" || stream == head + recSub + recX + "e");
    ASSERT_FALSE(log.calls.empty());
    EXPECT_GE(log.calls.back(), 100);  // done counts the header too

    // Nothing but the finished package beside the sources.
    EXPECT_EQ(List(ex.dir.Path()), (std::vector<std::string>{"data", "letter", "src"}));

    std::string dest = ex.dir / "dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ProgressLog xlog;
    EXPECT_EQ(ExtractPackedFiles(dest.c_str(), ex.pkg.c_str(), Record, &xlog), 0)
        << GetPackageErrorText();
    EXPECT_TRUE(TreesEqual(ex.src, dest));
    EXPECT_TRUE(fs::is_directory(dest + "/Docs/sub"));
    ASSERT_FALSE(xlog.calls.empty());
    EXPECT_LT(xlog.calls.back(), 100);  // the letter's share is never extracted

    // The letter is a new file: an old letter's other names keep their bytes.
    std::string letterOut = ex.dir / "letter.out", other = ex.dir / "other";
    WriteFile(other, "keep");
    ASSERT_EQ(link(other.c_str(), letterOut.c_str()), 0);
    EXPECT_EQ(ExtractLetterFromPackage(ex.pkg.c_str(), letterOut.c_str()), 0);
    EXPECT_EQ(ReadFile(letterOut), std::string(20, 'L'));
    EXPECT_EQ(ReadFile(other), "keep");

    JobStru job;
    MallocJobStru(&job);
    MallocAttachmentInfoForJob(&job);
    EXPECT_EQ(ExtractAttachmentInfoFromPackage(ex.pkg.c_str(), &job), 0);
    // The letter, entry 0 of the package, is left out, so attachment 0 is package entry 1.
    EXPECT_EQ(job.attachmentInfo->nAtts, 2);
    EXPECT_STREQ(job.attachmentInfo->attFileName[0], "a.txt");
    EXPECT_STREQ(job.attachmentInfo->attFileName[1], "\\Docs");
    EXPECT_EQ(job.attachmentInfo->attFileSize[0], 5u);
    EXPECT_EQ(job.attachmentInfo->attFileSize[1], 43u);
    FreeJobStru(&job);

    // A second extraction meets the folders it made: the existing folder is refused.
    EXPECT_EQ(ExtractPackedFiles(dest.c_str(), ex.pkg.c_str(), nullptr, nullptr), -6);
}

TEST(PackageFormat, HeaderReaderAndSizesReallyWritten) {
    Example ex;
    uint32_t sizes[3] = {0, 0, 0};  // a total of 0 must not fault the progress
    ProgressLog log;
    ASSERT_EQ(ex.Pack(sizes, &log), 107);
    // The zeros passed in come back as the real sizes, so these values come from what was copied
    // and not from the caller.
    EXPECT_EQ(sizes[1], 5u);
    EXPECT_EQ(sizes[2], 43u);
    for (int pct : log.calls) EXPECT_GE(pct, 0);

    FILE* f = fopen(ex.pkg.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint16_t count = 0;
    static char names[kMaxPackageEntries][kPackageNameSize];
    uint32_t got[kMaxPackageEntries];
    // The return value is the header's length, and the stream is left at the first payload byte,
    // right where the letter begins.
    EXPECT_EQ(ReadPackedFileHeader(f, &count, names, got), 39);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(names[2], "\\Docs");
    EXPECT_EQ(ftell(f), 39);
    // UnpackageDir works straight from a caller's stream and leaves it behind the folder stream.
    ASSERT_EQ(fseek(f, 39 + 25, SEEK_SET), 0);
    std::string dest = ex.dir / "viaStream";
    // The stream now stands at 64, past header, letter and a.txt. The result counts the bytes
    // read, 43, which leads to 107, the end of the package.
    EXPECT_EQ(UnpackageDir(f, dest.c_str(), nullptr, nullptr, 0, 0), 43);
    EXPECT_EQ(ftell(f), 107);
    fclose(f);
    EXPECT_TRUE(TreesEqual(ex.src + "/Docs", dest + "/Docs"));
}

TEST(PackageFormat, LetterOnlyAndEmptyEntries) {
    TempDir dir;
    std::string letter = dir / "letter", empty = dir / "empty", pkg = dir / "data";
    WriteFile(letter, "");
    fs::create_directory(empty);
    const char* paths[] = {letter.c_str(), empty.c_str()};
    uint32_t sizes[] = {0, 0};
    ASSERT_EQ(PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr),
              2 + 13 + 13 + 13);  // header 28, stream 13
    EXPECT_EQ(sizes[1], 2u + 1 + 4 + 5 + 1);  // "QB", root record, 'e'
    std::string dest = dir / "dest";
    EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(fs::is_directory(dest + "/empty"));
    EXPECT_TRUE(fs::is_empty(dest + "/empty"));
}

TEST(PackageLimits, CountAndTotalAreCheckedBeforeAnythingIsCreated) {
    TempDir dir;
    std::string f = dir / "f", pkg = dir / "data";
    WriteFile(f, "x");
    std::vector<const char*> paths(52, f.c_str());
    std::vector<uint32_t> sizes(52, 1);
    EXPECT_EQ(PackFiles(pkg.c_str(), 52, paths.data(), sizes.data(), nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(fs::exists(pkg));

    // The whole package, its 18-byte header included, stays below 2^31 bytes.
    uint32_t atLimit[] = {0x7FFFFFFFu - 18 - 5, 5};
    // The limit applies to the sizes the caller announces: f holds a single byte, so this pack
    // succeeds and writes a tiny file. Announced, it is 18 + (0x7FFFFFFF - 23) + 5 = 0x7FFFFFFF,
    // the largest total allowed; one more byte fails.
    EXPECT_GT(PackFiles(pkg.c_str(), 2, paths.data(), atLimit, nullptr, nullptr, nullptr), 0);
    // Removed so that the last check can tell whether one of the refused calls created the file.
    ASSERT_TRUE(fs::remove(pkg));
    uint32_t over[] = {0x7FFFFFFFu - 18 - 5, 6};
    EXPECT_EQ(PackFiles(pkg.c_str(), 2, paths.data(), over, nullptr, nullptr, nullptr),
              KX_ERROR_PACKAGE_TOO_LARGE);
    // The sum is taken in 64 bits: two sizes that wrap a 32-bit sum are still too large.
    uint32_t wrap[] = {0xFFFFFFFFu, 2};
    // Added in 32 bits these two sizes would come to 1.
    EXPECT_EQ(PackFiles(pkg.c_str(), 2, paths.data(), wrap, nullptr, nullptr, nullptr),
              KX_ERROR_PACKAGE_TOO_LARGE);
    EXPECT_FALSE(fs::exists(pkg));
}

TEST(PackageLimits, FileOfFourGiBIsRefusedNotWrapped) {
    TempDir dir;
    std::string big = dir / "folder/big", letter = dir / "letter", pkg = dir / "data";
    fs::create_directory(dir / "folder");
    WriteFile(letter, "l");
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // off_t{1} makes the shift 64-bit. The size, 2^32, would be 0 when cut to 32 bits, and the
    // announced size of 1 gives no hint of it.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // sparse: costs no disk
    close(fd);
    std::string folder = dir / "folder";
    for (const std::string& entry : {big, folder}) {
        const char* paths[] = {letter.c_str(), entry.c_str()};
        uint32_t sizes[] = {1, 1};
        EXPECT_EQ(PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr),
                  KX_ERROR_PACKAGE_TOO_LARGE) << entry;
        EXPECT_FALSE(fs::exists(pkg));
    }
}

TEST(PackageCancel, CancelStopsPackingAndLeavesNoPackage) {
    struct Case { const char* what; size_t cancelAt; };
    for (Case c : {Case{"in the letter", 1}, Case{"in a file", 2}, Case{"in a folder", 4}}) {
        Example ex;
        fs::create_directories(ex.src + "/Docs/more");
        // More files in the folder leave work to do after the fourth report, so that stopping
        // there can be told from finishing.
        for (int i = 0; i < 5; ++i) WriteFile(ex.src + "/Docs/more/f" + std::to_string(i), "abc");
        int cancel = 0;
        ProgressLog log;
        log.cancel = &cancel;
        log.cancelAt = c.cancelAt;
        uint32_t sizes[3] = {20, 5, 18};
        EXPECT_EQ(ex.Pack(sizes, &log, &cancel), KX_ERROR_CANCELLED) << c.what;
        EXPECT_EQ(log.calls.size(), c.cancelAt) << c.what;
        // Neither data nor a partly written file under another name may remain.
        EXPECT_EQ(List(ex.dir.Path()), (std::vector<std::string>{"letter", "src"})) << c.what;
        EXPECT_EQ(sizes[1], 5u);  // the caller's sizes stay on failure
    }
}

TEST(PackageWriterRefusals, WhatTheFormatCannotCarryIsRefusedByName) {
    struct Case {
        const char* what;
        const char* inFolder;   // item placed inside the packed folder, else the entry itself
        const char* linkTo;     // null: a file named `name`; else a symbolic link to this
        const char* name;
        int expected;
        const char* shown = nullptr;   // how the failure text names it, when not as it stands
    };
    const Case cases[] = {
        {"backslash in a file name", nullptr, nullptr, "a\\b", KX_ERROR_ACCESS},
        {"backslash inside a folder", "F", nullptr, "c\\d", KX_ERROR_FILE_OPEN},
        // The mark of this program's leftovers: a recipient refuses it, so it is never sent.
        {"the leftovers' mark in a file name", nullptr, nullptr, "e\x01" "f", KX_ERROR_ACCESS, "e\\x01f"},
        {"the leftovers' mark inside a folder", "F", nullptr, "g\x01" "h", KX_ERROR_FILE_OPEN, "g\\x01h"},
        {"link to a folder", nullptr, "target_dir", "lnk", KX_ERROR_ACCESS},
        {"link to a folder inside", "F", "../target_dir", "lnk", KX_ERROR_FILE_OPEN},
        {"dangling link", nullptr, "nowhere", "dang", KX_ERROR_ACCESS},
        {"dangling link inside", "F", "nowhere", "dang", KX_ERROR_FILE_OPEN},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string letter = dir / "letter", pkg = dir / "data";
        WriteFile(letter, "l");
        fs::create_directory(dir / "target_dir");
        std::string parent = c.inFolder ? dir / c.inFolder : dir.Path();
        fs::create_directories(parent);
        std::string item = parent + "/" + c.name;
        if (c.linkTo) {
            ASSERT_EQ(symlink(c.linkTo, item.c_str()), 0);
        }
        else WriteFile(item, "data");
        std::string entry = c.inFolder ? parent : item;
        const char* paths[] = {letter.c_str(), entry.c_str()};
        uint32_t sizes[] = {1, 4};
        EXPECT_EQ(PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr), c.expected)
            << c.what;
        EXPECT_NE(std::string(GetPackageErrorText()).find(c.shown ? c.shown : c.name), std::string::npos)
            << c.what << ": " << GetPackageErrorText();
        EXPECT_FALSE(fs::exists(pkg)) << c.what;
    }
}

// Runs body in a child whose descriptor table has exactly `freeSlots` free entries; the child's exit
// status (body's value), or -1 when it did not exit normally. 10 and 11: the table could not be set up.
int InChildWithFreeDescriptors(int freeSlots, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid != 0) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    // A small limit makes filling the table quick. It applies to the child only, so the test
    // process keeps its own.
    struct rlimit lim = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
    std::vector<int> held;
    // Opens until the table is full, however many descriptors were inherited; closing exactly
    // freeSlots of them then gives the same room in every environment.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    if (static_cast<int>(held.size()) < freeSlots) _exit(11);
    for (int i = 0; i < freeSlots; ++i) close(held[held.size() - 1 - static_cast<size_t>(i)]);
    // _exit leaves without unwinding the stack or running exit handlers, so the child's copies of
    // objects such as the caller's TempDir do not delete the parent's files.
    _exit(body());
}

// Packs letter + top (a chain of `depth` nested folders "d" ending in a file) in a child whose
// descriptor table has exactly `freeSlots` free entries. The child exits 0 when PackFiles gave
// `expected`; on failure the error text must name the folder and the reason.
int PackWithFewDescriptors(const TempDir& dir, int freeSlots, int expected) {
    return InChildWithFreeDescriptors(freeSlots, [&]() -> int {
        std::string letter = dir / "letter", top = dir / "top", pkg = dir / "data";
        const char* paths[] = {letter.c_str(), top.c_str()};
        uint32_t sizes[] = {1, 1};
        int rc = PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr);
        // A positive expected value stands for success in general, because the byte count depends
        // on the tree; failures have to match exactly.
        if (rc != expected && !(expected > 0 && rc > 0)) {
            fprintf(stderr, "PackFiles gave %d: %s\n", rc, GetPackageErrorText());
            _exit(12);
        }
        std::string text = GetPackageErrorText();
        // A refusal has to carry the folder's path and the system's text for a full descriptor
        // table, not just a code.
        if (rc < 0 && (text.find("/top") == std::string::npos ||
                       text.find(strerror(EMFILE)) == std::string::npos)) {
            fprintf(stderr, "error text: %s\n", text.c_str());
            _exit(13);
        }
        return 0;
    });
}

TEST(PackageWriterRefusals, FolderThatCannotBeOpenedFailsAndDepthCostsNoDescriptors) {
    struct Case { const char* what; int depth; int freeSlots; int expected; };
    // Two free descriptors: the package and the top folder, none left to list it with.
    // Five: enough for any depth, since a walk holds only the current level and one more.
    const Case cases[] = {
        {"folder not listed", 1, 2, KX_ERROR_FILE_OPEN},
        {"deep tree", 60, 5, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "letter", "l");
        std::string deepest = dir / "top";
        for (int i = 0; i < c.depth; ++i) deepest += "/d";
        fs::create_directories(deepest);
        WriteFile(deepest + "/f", "x");
        EXPECT_EQ(PackWithFewDescriptors(dir, c.freeSlots, c.expected), 0) << c.what;
        if (c.expected < 0) {
            EXPECT_EQ(List(dir.Path()), (std::vector<std::string>{"letter", "top"})) << c.what;
            continue;
        }
        std::string dest = dir / "dest";
        ASSERT_EQ(ExtractPackedFiles(dest.c_str(), (dir / "data").c_str(), nullptr, nullptr), 0)
            << c.what << ": " << GetPackageErrorText();
        EXPECT_TRUE(TreesEqual(dir / "top", dest + "/top")) << c.what;
    }
}

TEST(PackageWriterRefusals, LinkToAFileTravelsAsTheFile) {
    TempDir dir;
    std::string letter = dir / "letter", pkg = dir / "data", real = dir / "real";
    WriteFile(letter, "l");
    WriteFile(real, "content");
    fs::create_directories(dir / "F");
    // Each target is relative to where the link stands: F/lnk needs ../real, top needs real.
    ASSERT_EQ(symlink("../real", (dir / "F/lnk").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir / "top").c_str()), 0);
    std::string folder = dir / "F", top = dir / "top";
    const char* paths[] = {letter.c_str(), folder.c_str(), top.c_str()};
    uint32_t sizes[] = {1, 7, 7};
    ASSERT_GT(PackFiles(pkg.c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0)
        << GetPackageErrorText();
    std::string dest = dir / "dest";
    ASSERT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile(dest + "/F/lnk"), "content");
    EXPECT_EQ(ReadFile(dest + "/top"), "content");
    EXPECT_FALSE(fs::is_symlink(dest + "/F/lnk"));
}

TEST(PackageReader, ExistingFileIsOverwrittenAndLongStreamPathAccepted) {
    TempDir dir;
    std::string letter = dir / "letter", pkg = dir / "data";
    WriteFile(letter, "l");
    // A folder whose deepest file's stream path is exactly 2048 bytes.
    std::string rel = "R";
    std::string path = dir / "R";
    fs::create_directory(path);
    // Each round adds 201 bytes, a separator and 200 letters: from 1 the path grows in ten rounds
    // to 2011, where another 201 would pass 2048. The leaf then gets 2048 - 2011 - 1 = 36 letters.
    // Parts of 200 stay under the usual 255-byte limit for a file name.
    while (rel.size() + 1 + 200 < 2048) {
        std::string part(200, 'd');
        rel += "\\" + part;
        path += "/" + part;
        fs::create_directory(path);
    }
    std::string leaf(2048 - rel.size() - 1, 'f');
    WriteFile(path + "/" + leaf, "deep");
    std::string top = dir / "a.txt";
    WriteFile(top, "new");
    std::string folder = dir / "R";
    const char* paths[] = {letter.c_str(), top.c_str(), folder.c_str()};
    uint32_t sizes[] = {1, 3, 4};
    ASSERT_GT(PackFiles(pkg.c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0)
        << GetPackageErrorText();
    std::string dest = dir / "d";
    fs::create_directory(dest);
    // The old content is longer than the new, so a file overwritten without being truncated would
    // keep a tail and fail the comparison.
    WriteFile(dest + "/a.txt", "old old old");
    ASSERT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0)
        << GetPackageErrorText();
    EXPECT_EQ(ReadFile(dest + "/a.txt"), "new");
    std::string deep = rel;
    for (char& c : deep) if (c == '\\') c = '/';
    EXPECT_EQ(ReadFile(dest + "/" + deep + "/" + leaf), "deep");
}

TEST(PackageFormat, FilesLargerThanTheCopyBuffersRoundTrip) {
    TempDir dir;
    std::string letter = dir / "letter", pkg = dir / "data", src = dir / "src";
    WriteFile(letter, "l");
    fs::create_directories(src + "/F");
    std::string bytes(17u << 20, '\0');
    // A pattern that varies over the file lets a block that is lost, repeated or misplaced show up
    // in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    WriteFile(src + "/outer.bin", bytes);
    // One flipped bit makes the two files differ, so mixed-up contents cannot pass.
    bytes[12345] ^= 1;
    WriteFile(src + "/F/inner.bin", bytes);
    std::string outer = src + "/outer.bin", folder = src + "/F";
    const char* paths[] = {letter.c_str(), outer.c_str(), folder.c_str()};
    uint32_t sizes[] = {1, uint32_t(bytes.size()), uint32_t(bytes.size())};
    ASSERT_GT(PackFiles(pkg.c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0)
        << GetPackageErrorText();
    std::string dest = dir / "dest";
    fs::create_directory(dest);  // only a folder entry creates a missing destination
    ASSERT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0)
        << GetPackageErrorText();
    EXPECT_TRUE(TreesEqual(src, dest));
}

}  // namespace

namespace {

// Largest step between consecutive percentages, the first one counted from 0.
int LargestStep(const std::vector<int>& calls) {
    // Starting from 0 makes a late first report count as a step: 2, 5, 7 gives steps 2, 3, 2 and
    // the result 3. An empty list gives 0, so callers check the number of reports as well.
    int prev = 0, largest = 0;
    for (int pct : calls) {
        largest = std::max(largest, pct - prev);
        prev = pct;
    }
    return largest;
}

TEST(PackageProgress, LongCopiesReportAtLeastEveryMebibyte) {
    // 40 MiB against a total of about 40 MiB: one report per MiB is a step of at most 2.5 %, so
    // no step may exceed 3 (the percentages are truncated).
    constexpr size_t kBig = 40u << 20;
    TempDir dir;
    std::string letter = dir / "letter", big = dir / "big", folder = dir / "F";
    WriteFile(letter, "l");
    {
        std::string bytes(kBig, '\0');
        // Marks each 512-byte block with the low byte of its number, so that blocks out of place
        // are noticed.
        for (size_t i = 0; i < bytes.size(); i += 512) bytes[i] = char(i >> 9);
        WriteFile(big, bytes);
    }
    fs::create_directory(folder);
    ASSERT_EQ(link(big.c_str(), (folder + "/big").c_str()), 0);
    struct Case { const char* what; std::string entry; };
    for (const Case& c : {Case{"a file entry", big}, Case{"a file in a folder entry", folder}}) {
        SCOPED_TRACE(c.what);
        std::string pkg = dir / "data", dest = dir / "dest", copy = dir / "copy";
        const char* paths[] = {letter.c_str(), c.entry.c_str()};
        uint32_t sizes[] = {1, uint32_t(kBig)};
        ProgressLog pack;
        ASSERT_GT(PackFiles(pkg.c_str(), 2, paths, sizes, Record, &pack, nullptr), 0)
            << GetPackageErrorText();
        EXPECT_GE(pack.calls.size(), 40u);
        EXPECT_LE(LargestStep(pack.calls), 3);

        ProgressLog unpack;
        fs::create_directory(dest);
        ASSERT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), Record, &unpack), 0)
            << GetPackageErrorText();
        EXPECT_GE(unpack.calls.size(), 40u);
        EXPECT_LE(LargestStep(unpack.calls), 3);

        ProgressLog copied;
        fs::create_directory(copy);
        ASSERT_EQ(CopyOneDir(dest.c_str(), copy.c_str(), uint32_t(kBig), 0, Record, &copied),
                  long(kBig)) << GetPackageErrorText();
        EXPECT_GE(copied.calls.size(), 40u);
        EXPECT_LE(LargestStep(copied.calls), 3);
        EXPECT_TRUE(TreesEqual(dest, copy));
        // Both cases use the same names; a tree left from the first would mix with the second and
        // change the byte count of the copy.
        fs::remove_all(dest);
        fs::remove_all(copy);
        fs::remove(pkg);
    }
}

// A process killed while it unpacks a file at a free name leaves that file write-only under its name:
// copying the unpacked files on leaves it out and says so, and the next unpack replaces it whole with the usual
// mode. Files finished before the kill are whole and readable.
TEST(PackageReader, FileCutShortByACrashIsKnownAndTheNextUnpackReplacesIt) {
    TempDir dir;
    const std::string src = dir / "src", dest = dir / "dest", copy = dir / "copy", pkg = dir / "pkg";
    fs::create_directories(src);
    fs::create_directories(dest);
    fs::create_directories(copy);
    const std::string big(8u << 20, 'b');
    WriteFile(src + "/letter", "Subj\nBody\n");
    WriteFile(src + "/first", "whole");
    WriteFile(src + "/big", big);
    const std::string letter = src + "/letter", first = src + "/first", bigPath = src + "/big";
    const char* paths[] = {letter.c_str(), first.c_str(), bigPath.c_str()};
    uint32_t sizes[] = {10, 5, static_cast<uint32_t>(big.size())};
    ASSERT_GT(PackFiles(pkg.c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0) << GetPackageErrorText();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Dies the way a kill does: at once, mid-file, with nothing tidied.
        ExtractPackedFiles(dest.c_str(), pkg.c_str(), [](void*, int pct) { if (pct >= 30) _exit(0); }, nullptr);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unpack was never cut short";
    struct stat st;
    ASSERT_EQ(lstat((dest + "/big").c_str(), &st), 0);
    EXPECT_TRUE(qbpkg::SafeDest::IsCutShort(st));
    EXPECT_LT(static_cast<uint64_t>(st.st_size), big.size());
    ASSERT_EQ(lstat((dest + "/first").c_str(), &st), 0);
    EXPECT_FALSE(qbpkg::SafeDest::IsCutShort(st));
    EXPECT_EQ(ReadFile(dest + "/first"), "whole");

    EXPECT_LT(CopyOneDir(dest.c_str(), copy.c_str(), 0, 0, nullptr, nullptr), 0);
    EXPECT_NE(std::string(GetPackageErrorText()).find("big"), std::string::npos) << GetPackageErrorText();
    EXPECT_EQ(List(copy), std::vector<std::string>{"first"});

    EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), 0) << GetPackageErrorText();
    ASSERT_EQ(lstat((dest + "/big").c_str(), &st), 0);
    EXPECT_FALSE(qbpkg::SafeDest::IsCutShort(st));
    EXPECT_EQ(st.st_mode & 0700, 0600u);
    EXPECT_TRUE(ReadFile(dest + "/big") == big);
    EXPECT_EQ(List(dest), (std::vector<std::string>{"big", "first"}));
}

// An unfinished package a killed packer left (its lock free) goes when the folder is next packed into;
// a second packer's live one (locked) stays, and so does anything without the temporaries' mark.
TEST(PackageWriter, UnfinishedPackageLeftByACrashGoesWhenTheFolderIsNextPacked) {
    TempDir dir;
    std::string root = dir / "root", job = root + "/a@x.test/Drafts/7";
    fs::create_directories(job);
    fs::create_directories(root + "/a@x.test/Sent");
    ASSERT_EQ(SetKXRootDir(root.c_str()), 0);
    WriteFile(job + "/letter", "Subj\nBody\n");
    const std::string killed = job + "/" + KX_TEMP_PREFIX + "Ab3xY9Zz.data";
    const std::string live = job + "/" + KX_TEMP_PREFIX + "LiVe0001.data";
    const std::string link = job + "/" + KX_TEMP_PREFIX + "Q1w2E3r4.data";
    WriteFile(killed, "half a package");  // what a crash during packing leaves
    WriteFile(live, "another packer's package, being written");
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    WriteFile(job + "/data.Ab3xY9", "a name of the old kind");
    for (const std::string& p : {killed, live, link, job + "/data.Ab3xY9"}) ASSERT_TRUE(MakeOld(p)) << p;
    int liveFd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(flock(liveFd, LOCK_EX), 0);
    std::string letter = job + "/letter", pkg = job + "/data";
    const char* paths[] = {letter.c_str()};
    uint32_t sizes[] = {10};
    ASSERT_GT(PackFiles(pkg.c_str(), 1, paths, sizes, nullptr, nullptr, nullptr), 0)
        << GetPackageErrorText();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(ReadFileText(live), "another packer's package, being written");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(List(job).size(), 5u);  // data, data.Ab3xY9, letter, the live one, the link
    close(liveFd);
    // With the leftovers gone, the finished job's folder can move on and go.
    for (const std::string& p : {live, link, job + "/data.Ab3xY9"}) ASSERT_EQ(unlink(p.c_str()), 0) << p;
    EXPECT_EQ(MoveJobDirRelatively("7", job.c_str(), "Sent", 1), 0);
    EXPECT_FALSE(fs::exists(job));
    SetKXRootDir("");
}

// Packs, unpacks and copies a chain of `depth` folders, each holding a file, in a child whose
// descriptor table has only `freeSlots` free entries. Exits 0 when all three work.
int DeepTreeWithFewDescriptors(const TempDir& dir, int freeSlots) {
    return InChildWithFreeDescriptors(freeSlots, [&]() -> int {
        std::string letter = dir / "letter", top = dir / "a", pkg = dir / "data";
        std::string dest = dir / "dest", copy = dir / "copy";
        const char* paths[] = {letter.c_str(), top.c_str()};
        uint32_t sizes[] = {1, 1};
        // Success is reported in three ways: a positive size from PackFiles, 0 from
        // ExtractPackedFiles, and zero or more bytes from CopyOneDir. The exit code tells which
        // step failed.
        if (PackFiles(pkg.c_str(), 2, paths, sizes, nullptr, nullptr, nullptr) <= 0) {
            fprintf(stderr, "pack: %s\n", GetPackageErrorText());
            _exit(12);
        }
        if (ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr) != 0) {
            fprintf(stderr, "extract: %s\n", GetPackageErrorText());
            _exit(13);
        }
        if (mkdir(copy.c_str(), 0755) != 0 ||
            CopyOneDir(dest.c_str(), copy.c_str(), 0, 0, nullptr, nullptr) < 0) {
            fprintf(stderr, "copy: %s\n", GetPackageErrorText());
            _exit(14);
        }
        return 0;
    });
}

TEST(PackageDepth, ThousandLevelsUnpackAndCopyWithFewDescriptors) {
    // 1,000 levels of "a": the deepest stream path is 1,999 bytes, inside the format's limit.
    TempDir dir;
    WriteFile(dir / "letter", "l");
    std::string path = dir / "a";
    for (int level = 0; level < 1000; ++level) {
        if (level > 0) path += "/a";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << level;
        // Every f holds its own level number, so a file restored at the wrong depth makes the
        // trees differ.
        WriteFile(path + "/f", std::to_string(level));
    }
    EXPECT_EQ(DeepTreeWithFewDescriptors(dir, 10), 0);
    EXPECT_TRUE(TreesEqual(dir / "a", dir / "dest/a"));
    EXPECT_TRUE(TreesEqual(dir / "a", dir / "copy/a"));
}

}  // namespace
