// Hostile packages: every reader refuses them, writes nothing outside the destination and
// leaks no descriptor.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobstru.h"
#include "kxresult.h"
#include "package.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Numbers in the package header go low byte first, so 2050 is written as 02 08; BE32 below is for
// the folder stream, which stores its lengths high byte first.
std::string LE16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string LE32(uint32_t v) { return LE16(uint16_t(v)) + LE16(uint16_t(v >> 16)); }
std::string BE32(uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// One header entry: name length (with NUL), the name and its NUL, the size.
std::string Ent(const std::string& name, uint32_t size) {
    return LE16(uint16_t(name.size() + 1)) + name + std::string(1, '\0') + LE32(size);
}
// A folder record: the path length has no NUL to count, and F adds a data length and the data to
// the same start.
std::string D(const std::string& path) { return "d" + BE32(uint32_t(path.size())) + path; }
std::string F(const std::string& path, const std::string& data) {
    return "f" + BE32(uint32_t(path.size())) + path + BE32(uint32_t(data.size())) + data;
}
// A complete stream: magic, the root folder's record, the given records and the end mark. The
// cases below break one piece at a time.
std::string Stream(const std::string& root, const std::string& records) {
    return "QB" + D(root) + records + "e";
}
const std::string kLetter = "Subject\nBody";
// A package of the letter and one folder entry holding `stream`.
std::string WithFolder(const std::string& stream, const std::string& name = "\\Docs") {
    // The size fields come from the real lengths, so a damaged stream is refused for its content
    // and not for a size that does not match.
    return LE16(2) + Ent("letter", uint32_t(kLetter.size())) + Ent(name, uint32_t(stream.size())) +
           kLetter + stream;
}
// A package of the letter and one file entry.
std::string WithFile(const std::string& name, const std::string& data) {
    return LE16(2) + Ent("letter", uint32_t(kLetter.size())) + Ent(name, uint32_t(data.size())) +
           kLetter + data;
}

// Counts the entries of /proc/self/fd, which include the two dot entries and the descriptor opened
// here. They are the same on each call, so only the difference between two calls has meaning.
int CountFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

enum Plant { kNone, kLinkFileToSentinel, kLinkDocsOutside, kLinkOtherOutside };

struct Case {
    const char* what;
    std::string bytes;
    int expected;       // ExtractPackedFiles
    Plant plant = kNone;
};

std::vector<Case> Cases() {
    std::string good = Stream("Docs", F("Docs\\x", "xyz"));
    // The cuts below are offsets into this package: 2 for the count, 13 for the letter's entry and
    // 12 for that of a.txt make 27 header bytes, so 2 + 13 + 12 + 5 ends inside the 12-byte
    // letter.
    std::string full = WithFile("a.txt", "hello");
    std::string many = LE16(52);
    // All 52 entries are complete, so only the count itself can be the reason for the refusal.
    for (int i = 0; i < 52; ++i) many += Ent("n" + std::to_string(i), 0);
    std::string noNul = LE16(2) + Ent("letter", 0) + LE16(3) + "abc" + LE32(0);
    std::string long2050 = LE16(2) + Ent("letter", 0) + LE16(2050) + std::string(2049, 'a') +
                           std::string(1, '\0') + LE32(0);
    std::string zero = LE16(2) + Ent("letter", 0) + LE16(0) + LE32(0);
    // 5 + 2044 = 2049 bytes, one more than the longest path the format accepts.
    std::string path2049 = "Docs\\" + std::string(2044, 'p');
    // The expected code tells where extraction gave up: -2 for the header or a forbidden path, -10
    // for the start of a folder stream, -4 for data that ends too early. The planted links give
    // -3, -6 and -1, depending on whether the link takes the place of a file, of the entry's
    // folder or of a folder on the way.
    std::vector<Case> c = {
        {"empty file", "", -2},
        {"cut in the count", std::string(1, '\x01'), -2},
        {"count 52", many, -2},
        {"name length 0", zero, -2},
        {"name length 2050", long2050, -2},
        {"name without NUL", noNul, -2},
        {"cut in a name length", full.substr(0, 2 + 13 + 1), -2},
        {"cut in a name", full.substr(0, 2 + 13 + 4), -2},  // every header failure reads -2
        {"cut in a size", full.substr(0, 2 + 13 + 2 + 6 + 2), -2},
        {"cut in the letter", full.substr(0, 2 + 13 + 12 + 5), -4},
        {"cut in a file", full.substr(0, full.size() - 2), -4},
        {"outer ../x", WithFile("../x", "evil"), -2},
        {"outer a/b", WithFile("a/b", "evil"), -2},
        {"outer .", WithFile(".", "evil"), -2},
        {"outer ..", WithFile("..", "evil"), -2},
        {"outer folder \\..", WithFolder(good, "\\.."), -2},
        {"stream Docs\\..\\..\\x", WithFolder(Stream("Docs", F("Docs\\..\\..\\x", "evil"))), -2},
        {"stream absolute", WithFolder(Stream("Docs", F("\\x", "evil"))), -2},
        {"stream root ..", WithFolder(Stream("..", F("..\\x", "evil"))), -2},
        {"stream empty part", WithFolder(Stream("Docs", F("Docs\\\\x", "evil"))), -2},
        {"stream NUL in path", WithFolder(Stream("Docs", F(std::string("Docs\\x\0y", 8), "e"))), -2},
        {"stream path 2049", WithFolder(Stream("Docs", F(path2049, "evil"))), -2},
        {"wrong magic", WithFolder("QX" + good.substr(2)), -10},
        {"stream root not the entry", WithFolder(Stream("Other", F("Other\\x", "evil"))), -10},
        {"stream root a file", WithFolder("QB" + F("Docs", "evil") + "e"), -10},
        {"unknown record type", WithFolder("QB" + D("Docs") + "z" + BE32(1) + "q" + "e"), -1},
        {"cut in magic", WithFolder("Q"), -10},
        {"cut in a record length", WithFolder("QB" + D("Docs") + "f" + BE32(6).substr(0, 2)), -4},
        {"cut in a record path", WithFolder("QB" + D("Docs") + "f" + BE32(6) + "Do"), -4},
        {"cut in a record size", WithFolder("QB" + D("Docs") + "f" + BE32(6) + "Docs\\x" +
                                            BE32(3).substr(0, 3)), -4},
        {"cut in a file's data", WithFolder(good.substr(0, good.size() - 2)), -4},
        {"stream without its end", WithFolder(good.substr(0, good.size() - 1)), -4},
        {"stream longer than its entry",
         LE16(2) + Ent("letter", 0) + Ent("\\Docs", uint32_t(good.size() - 3)) + good, -4},
        {"stream shorter than its entry",
         LE16(2) + Ent("letter", 0) + Ent("\\Docs", uint32_t(good.size() + 5)) + good + "extra",
         KX_ERROR_UNKNOWN_ERROR},
        {"sizes above the limit",
         LE16(3) + Ent("letter", 0) + Ent("a", 0x7FFFFFFF) + Ent("b", 0x7FFFFFFF) + "x",
         KX_ERROR_PACKAGE_TOO_LARGE},
        {"link planted as the file", full, -3, kLinkFileToSentinel},
        {"link planted as the folder", WithFolder(good), -6, kLinkDocsOutside},
        {"link planted inside the way", WithFolder(Stream("Docs", F("Other\\x", "evil"))), -1,
         kLinkOtherOutside},
    };
    return c;
}

TEST(PackageHostile, RefusedWithoutWritingOutsideOrLeaking) {
    for (const Case& c : Cases()) {
        // mkdtemp replaces the six X in place, so it needs the writable buffer of t.
        std::string t = (fs::path(TestTempBase()) / "qbpkghXXXXXX").string();
        std::string root = mkdtemp(t.data());
        std::string pkg = root + "/data", dest = root + "/dest", sentinel = root + "/sentinel";
        std::string outside = root + "/outside";
        std::ofstream(pkg, std::ios::binary) << c.bytes;
        std::ofstream(sentinel, std::ios::binary) << "keep";
        fs::create_directory(dest);
        fs::create_directory(outside);
        // Each link target is relative to dest, so following one would reach the sentinel file or
        // the outside folder next to it.
        if (c.plant == kLinkFileToSentinel) fs::create_symlink("../sentinel", dest + "/a.txt");
        if (c.plant == kLinkDocsOutside) fs::create_symlink("../outside", dest + "/Docs");
        if (c.plant == kLinkOtherOutside) fs::create_symlink("../outside", dest + "/Other");

        int fdsBefore = CountFds();
        EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), c.expected)
            << c.what << ": " << GetPackageErrorText();
        JobStru job;
        MallocJobStru(&job);
        (void)ExtractAttachmentInfoFromPackage(pkg.c_str(), &job);
        // No table was requested for this job, so it can still be null after a refusal. The letter
        // is not an attachment, hence one fewer than the package maximum.
        EXPECT_LE(job.attachmentInfo ? job.attachmentInfo->nAtts : 0, kMaxPackageEntries - 1);
        FreeJobStru(&job);
        std::string letter = dest + "/letter.out";
        // Some of these packages have an intact letter, so 0 is allowed as well as an error.
        EXPECT_LE(ExtractLetterFromPackage(pkg.c_str(), letter.c_str()), 0);
        EXPECT_EQ(CountFds(), fdsBefore) << c.what;

        EXPECT_EQ(ReadFile(sentinel), "keep") << c.what;
        EXPECT_TRUE(fs::is_empty(outside)) << c.what;
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        // A name such as ../x would land in root, so the four names created above and nothing else
        // must be there.
        EXPECT_EQ(top, (std::vector<std::string>{"data", "dest", "outside", "sentinel"})) << c.what;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

}  // namespace
