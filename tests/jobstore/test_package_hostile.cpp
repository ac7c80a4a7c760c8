// Hostile packages: every reader refuses them, writes nothing outside the destination and
// leaks no descriptor.
#include <dirent.h>
#include <fcntl.h>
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

#include "helpers.h"
#include "jobstru.h"
#include "kxresult.h"
#include "kxos.h"
#include "package.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Integers in the package header are little-endian, so LE16(2050), which is 0x0802, gives the
// bytes 02 08. The folder streams use BE32 instead; swapping the two would turn lengths into huge
// values and make a case fail for the wrong reason.
std::string LE16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
// Low half first, so LE32(5) is 05 00 00 00.
std::string LE32(uint32_t v) { return LE16(uint16_t(v)) + LE16(uint16_t(v >> 16)); }
// Used for the lengths inside a folder stream: BE32(6) is 00 00 00 06. The "cut in a record size"
// case relies on this order, since keeping three bytes of BE32(3) drops the one that holds the 3.
std::string BE32(uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
// One header entry: name length (with NUL), the name and its NUL, the size.
std::string Ent(const std::string& name, uint32_t size) {
    // Ent("letter", n) takes 2 + 7 + 4 = 13 bytes, which is the 13 in the cut offsets of Cases().
    // The size is whatever the caller passes and need not match any data, so a case can announce
    // more or less than it carries.
    return LE16(uint16_t(name.size() + 1)) + name + std::string(1, '\0') + LE32(size);
}
// A folder record is its type, path length and path. It has no size field, and the path is written
// unchecked so that cases can put "..", NULs or empty parts in it.
std::string D(const std::string& path) { return "d" + BE32(uint32_t(path.size())) + path; }
// A file record adds a second length and the data after the path. F("Docs\\x", "xyz") is 1 + 4 + 6
// + 4 + 3 = 18 bytes.
std::string F(const std::string& path, const std::string& data) {
    return "f" + BE32(uint32_t(path.size())) + path + BE32(uint32_t(data.size())) + data;
}
// Wraps the records in the magic, the root folder's record and the end mark. Cases that need a
// wrong magic, a file as root or a missing end build the bytes by hand instead.
std::string Stream(const std::string& root, const std::string& records) {
    return "QB" + D(root) + records + "e";
}
// Twelve bytes long; the cut offsets in Cases() depend on the header lengths before it, and "cut
// in the letter" keeps five of the twelve.
const std::string kLetter = "Subject\nBody";
// A package of the letter and one folder entry holding `stream`.
std::string WithFolder(const std::string& stream, const std::string& name = "\\Docs") {
    // The announced size is taken from the stream as given, so a shortened stream still agrees
    // with its header and the package simply ends there. The leading backslash in the default name
    // marks a folder entry.
    return LE16(2) + Ent("letter", uint32_t(kLetter.size())) + Ent(name, uint32_t(stream.size())) +
           kLetter + stream;
}
// A package of the letter and one file entry.
std::string WithFile(const std::string& name, const std::string& data) {
    // Without a leading backslash the entry is a plain file, and its data follows the letter with
    // nothing in between.
    return LE16(2) + Ent("letter", uint32_t(kLetter.size())) + Ent(name, uint32_t(data.size())) +
           kLetter + data;
}

// The total includes ".", ".." and the descriptor opendir itself holds. These extras are the same
// on each call, so only the difference between two calls has a meaning.
int CountFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// A missing file reads as an empty string, so comparing with "ok" or "keep" also proves that the
// file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What stands in the destination before extraction: a link at a.txt, a link at Docs or Other, or
// ordinary files that a package must not replace.
enum Plant { kNone, kLinkFileToSentinel, kLinkDocsOutside, kLinkOtherOutside, kHomeFiles };

struct Case {
    const char* what;
    std::string bytes;
    int expected;       // ExtractPackedFiles
    // Rows that leave this out run against an empty destination.
    Plant plant = kNone;
    std::vector<std::string> written = {};  // files below the destination that must hold "ok"
};

// A package of the letter and the given (name, data) entries.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The count includes the letter, hence the + 1. All header entries come before any data, and
    // the data follows in the same order, because a reader finds each entry's bytes only by adding
    // up the sizes before it.
    std::string head = LE16(uint16_t(entries.size() + 1)) + Ent("letter", uint32_t(kLetter.size()));
    std::string data = kLetter;
    for (auto& e : entries) {
        head += Ent(e.first, uint32_t(e.second.size()));
        data += e.second;
    }
    return head + data;
}

// Most rows damage one detail of a small valid package, so the expected code points at one check.
// In these rows -2 stands for a bad header, name or path, -4 for data that ends too early, and -10
// for a stream whose magic, root or later record does not fit its entry. A link in the way gives
// -3 at a file and -6 at a folder.
std::vector<Case> Cases() {
    // 30 bytes: 2 of magic, 9 for the root record, 18 for the file record and 1 for the end mark.
    // Dropping two bytes cuts the file's data; dropping one removes only the end mark.
    std::string good = Stream("Docs", F("Docs\\x", "xyz"));
    // 44 bytes: count 2, letter entry 13, a.txt entry 12, letter 12, data 5. Cutting at 2 + 13 + 1
    // therefore leaves half of the second name length, and cutting at 2 + 13 + 4 leaves two bytes
    // of "a.txt".
    std::string full = WithFile("a.txt", "hello");
    // The 52 entries are complete, distinctly named and of size 0, so nothing but the count can be
    // the reason for refusal.
    std::string many = LE16(52);
    for (int i = 0; i < 52; ++i) many += Ent("n" + std::to_string(i), 0);
    // Built by hand because Ent() would add the NUL: the length says 3 and the third byte is 'c'.
    std::string noNul = LE16(2) + Ent("letter", 0) + LE16(3) + "abc" + LE32(0);
    // 2049 letters and a NUL make the announced 2050, so the name is consistent and only its
    // length is at fault.
    std::string long2050 = LE16(2) + Ent("letter", 0) + LE16(2050) + std::string(2049, 'a') +
                           std::string(1, '\0') + LE32(0);
    // Length 0 leaves no room even for the NUL that each name must end with.
    std::string zero = LE16(2) + Ent("letter", 0) + LE16(0) + LE32(0);
    // 5 + 2044 = 2049 bytes, one more than the longest stream path the round-trip tests accept.
    std::string path2049 = "Docs\\" + std::string(2044, 'p');
    // In the rows with sizes, "longer than its entry" announces 27 of 30 bytes, so the end falls
    // inside the file's data. "Shorter" adds five real bytes, so only the stream's early end is
    // wrong. 0x7FFFFFFE fits the limit alone but not with its 23-byte header. Where two entries
    // fail with different codes, as in "damaged folder among good entries" (-2, then -10), the
    // earlier one's code is expected.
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
        {"link planted inside the way", WithFolder(Stream("Docs", F("Other\\x", "evil"))), -10,
         kLinkOtherOutside},
        // Every record of a folder stream lies in the folder its header announced, not only the
        // first: later records naming the destination's other files are refused.
        {"later records outside the folder",
         WithFolder(Stream("Docs", F("Docs\\x", "ok") + D(".ssh") + F(".ssh\\authorized_keys", "evil") +
                                       F(".bashrc", "evil"))),
         -10, kHomeFiles, {"Docs/x"}},
        {"later record beside the folder's name",
         WithFolder(Stream("Docs", F("Docs\\x", "ok") + F("Docsx", "evil"))), -10, kNone, {"Docs/x"}},
        {"later record in a folder of a longer name",
         WithFolder(Stream("Docs", D("Docs2") + F("Docs2\\y", "evil"))), -10},
        // Header and data together pass 2^31 - 1: refused before anything is copied.
        {"header and data above 2^31 - 1",
         LE16(2) + Ent("letter", 0) + Ent("a", 0x7FFFFFFE) + "x", KX_ERROR_PACKAGE_TOO_LARGE},
        // One refused entry leaves the others readable.
        {"refused name among good entries",
         Package({{"one", "ok"}, {"..", "evil"}, {"two", "ok"}, {"\\Do\\cs", Stream("Do", "")},
                  {"three", "ok"}}),
         -2, kNone, {"one", "two", "three"}},
        {"damaged folder among good entries",
         Package({{"\\Docs", Stream("Docs", F("..\\x", "evil"))}, {"one", "ok"},
                  {"\\Other", Stream("Docs", F("Docs\\y", "evil"))}, {"two", "ok"}}),
         -2, kNone, {"one", "two"}},
        {"link in the way among good entries", Package({{"a.txt", "evil"}, {"one", "ok"}}), -3,
         kLinkFileToSentinel, {"one"}},
    };
    return c;
}

// Runs three readers on each package: full extraction, attachment list and letter. The directory
// is rebuilt for each row, so one row's leftovers cannot hide or cause another's failure.
TEST(PackageHostile, RefusedWithoutWritingOutsideOrLeaking) {
    for (const Case& c : Cases()) {
        std::string root = MakeTestDir("qbpkgh");
        ASSERT_FALSE(root.empty());
        std::string pkg = root + "/data", dest = root + "/dest", sentinel = root + "/sentinel";
        std::string outside = root + "/outside";
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // a reader opens the package.
        std::ofstream(pkg, std::ios::binary) << c.bytes;
        std::ofstream(sentinel, std::ios::binary) << "keep";
        fs::create_directory(dest);
        fs::create_directory(outside);
        // Link targets are resolved from the link's own folder, so "../sentinel" in dest means
        // root/sentinel. Writing through the link would change the "keep" checked below.
        if (c.plant == kLinkFileToSentinel) fs::create_symlink("../sentinel", dest + "/a.txt");
        if (c.plant == kLinkDocsOutside) fs::create_symlink("../outside", dest + "/Docs");
        if (c.plant == kLinkOtherOutside) fs::create_symlink("../outside", dest + "/Other");
        if (c.plant == kHomeFiles) {
            fs::create_directory(dest + "/.ssh");
            std::ofstream(dest + "/.ssh/authorized_keys") << "keep";
            std::ofstream(dest + "/.bashrc") << "keep";
        }

        // Taken after the setup and before the first reader; the comparison comes after the third,
        // so a descriptor kept by any of them on a refusal path shows up.
        int fdsBefore = CountFds();
        EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr), c.expected)
            << c.what << ": " << GetPackageErrorText();
        // Refusals name what they refused.
        if (c.expected == -10) {
            // Each row that expects -10 has a folder entry called Docs, so the text must contain
            // that name.
            EXPECT_NE(std::string(GetPackageErrorText()).find("Docs"), std::string::npos) << c.what;
        }
        JobStru job;
        MallocJobStru(&job);
        (void)ExtractAttachmentInfoFromPackage(pkg.c_str(), &job);
        // The result of the call above is ignored, since a package with a sound header may well
        // give its list. What must hold is the bound: one of the kMaxPackageEntries places belongs
        // to the letter. A null attachmentInfo counts as no attachments.
        EXPECT_LE(job.attachmentInfo ? job.attachmentInfo->nAtts : 0, kMaxPackageEntries - 1);
        FreeJobStru(&job);
        // Placed inside dest so that it does not disturb the exact listing of root, and so that
        // the search for temporaries covers this reader too.
        std::string letter = dest + "/letter.out";
        // Either outcome is allowed, because many rows damage only what follows the letter: 0 when
        // it could be read, negative otherwise. A positive value would be neither.
        EXPECT_LE(ExtractLetterFromPackage(pkg.c_str(), letter.c_str()), 0);
        EXPECT_EQ(CountFds(), fdsBefore) << c.what;

        EXPECT_EQ(ReadFile(sentinel), "keep") << c.what;
        // Checks that a refused entry or record did not undo what was written before it or stop
        // the good entries after it.
        for (const std::string& w : c.written) EXPECT_EQ(ReadFile(dest + "/" + w), "ok") << c.what << ": " << w;
        if (c.plant == kHomeFiles) {
            EXPECT_EQ(ReadFile(dest + "/.ssh/authorized_keys"), "keep") << c.what;
            EXPECT_EQ(ReadFile(dest + "/.bashrc"), "keep") << c.what;
        }
        EXPECT_TRUE(fs::is_empty(outside)) << c.what;
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        // An exact listing catches escapes by name: "../x" or "Docs\\..\\..\\x" would have created
        // root/x.
        EXPECT_EQ(top, (std::vector<std::string>{"data", "dest", "outside", "sentinel"})) << c.what;
        // No temporary file is left behind by a refusal.
        for (auto& e : fs::recursive_directory_iterator(dest))
            EXPECT_EQ(e.path().filename().string().rfind(KX_TEMP_PREFIX, 0), std::string::npos) << c.what;
        // The error_code overload does not throw, so a failed cleanup cannot end the loop before
        // the remaining rows have run.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

}  // namespace

namespace {

// Passed as the callback's user pointer; it must outlive the extraction call.
struct MoveOnFirstReport {
    std::string from, to;
    bool done = false;
};
void MoveFolder(void* user, int) {
    auto* m = static_cast<MoveOnFirstReport*>(user);
    if (m->done) return;
    // Set before the rename, so later reports do nothing. A second rename would fail, as the
    // source name is gone by then.
    m->done = true;
    EXPECT_EQ(rename(m->from.c_str(), m->to.c_str()), 0);
}

// A folder moved out of the destination while it is being filled (here from the progress report,
// as another program could at any moment) never leads a later record outside: leaving a folder
// is checked against the folder the writer must come back to.
TEST(PackageHostile, FolderMovedOutDuringExtractionLeadsNowhere) {
    // Both folders lie under one root because rename cannot move a folder to another file system.
    std::string root = MakeTestDir("qbpkgm");
    ASSERT_FALSE(root.empty());
    std::string pkg = root + "/data", dest = root + "/dest", outside = root + "/outside";
    fs::create_directory(dest);
    fs::create_directory(outside);
    std::ofstream(pkg, std::ios::binary) << WithFolder(
        Stream("Docs", D("Docs\\sub") + F("Docs\\sub\\x", "1") + F("Docs\\y", "2")));
    // The records make the writer enter Docs/sub, write x there and then step back to Docs for y.
    // The move happens while it is inside sub, so the parent of sub is then outside rather than
    // Docs.
    MoveOnFirstReport move{dest + "/Docs/sub", outside + "/sub"};
    EXPECT_EQ(ExtractPackedFiles(dest.c_str(), pkg.c_str(), MoveFolder, &move), -1)
        << GetPackageErrorText();
    EXPECT_TRUE(move.done);
    EXPECT_NE(std::string(GetPackageErrorText()).find("moved"), std::string::npos)
        << GetPackageErrorText();
    // This is where y would land if the writer simply followed ".." out of the moved folder. The
    // next check shows that it does not carry on in dest either.
    EXPECT_FALSE(fs::exists(outside + "/y"));
    EXPECT_FALSE(fs::exists(dest + "/Docs/y"));
    EXPECT_EQ(ReadFile(outside + "/sub/x"), "1");  // written before the move, moved with it
    RemoveTestTree(root);
}

// A folder the user chose is written through the descriptor opened when it was chosen: a link swapped in at
// its path since then leads nowhere, for extraction and for the copy of unpacked files alike. Every file
// lands, the count of what was written says so, and a refusal names the kind of item that stands in the
// way (a plain file where a folder goes is "a file").
TEST(PackageHostile, ChosenFolderIsWrittenThroughItsDescriptorOnly) {
    std::string root = MakeTestDir("qbpkgc");
    ASSERT_FALSE(root.empty());
    const std::string pkg = root + "/data", files = root + "/files", dest = root + "/dest", moved = root + "/moved",
                      outside = root + "/outside";
    // Unpacked once into files, this package also supplies the source tree for the copy rounds, so
    // extraction and copy can be held to the same results and counts.
    std::ofstream(pkg, std::ios::binary) << Package({{"a.txt", "ok"}, {"\\Docs", Stream("Docs", F("Docs\\x", "ok"))}});
    fs::create_directory(files);
    ASSERT_EQ(ExtractPackedFiles(files.c_str(), pkg.c_str(), nullptr, nullptr), 0) << GetPackageErrorText();
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "extraction");
        fs::create_directory(dest);
        fs::create_directory(outside);
        // A descriptor stays with the folder itself, whatever its name becomes. It has to be
        // opened before the rename; afterwards the path would lead through the link into outside.
        const int fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(rename(dest.c_str(), moved.c_str()), 0);
        fs::create_directory_symlink(outside, dest);
        // A value neither call should produce, so a count that was never set is noticed.
        size_t written = 99;
        const long rc = copy ? CopyOneDirInto(files.c_str(), fd, dest.c_str(), 0, 0, nullptr, nullptr, &written)
                             : ExtractPackedFilesInto(fd, dest.c_str(), pkg.c_str(), nullptr, nullptr, &written);
        // Extraction returns 0 on success, while the copy returns the bytes it copied; not being
        // negative is what both have in common.
        EXPECT_GE(rc, 0) << GetPackageErrorText();
        EXPECT_EQ(written, 3u);  // a.txt, Docs, Docs/x
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(ReadFile(moved + "/a.txt"), "ok");
        EXPECT_EQ(ReadFile(moved + "/Docs/x"), "ok");
        close(fd);
        std::error_code ec;
        // Removes the link at dest and not the folder it points to. The name must be free again
        // for the next round's create_directory.
        fs::remove(dest, ec);
        fs::remove_all(moved, ec);
        fs::remove_all(outside, ec);
    }

    // What stands in the way is named by its kind; nothing written counts 0.
    struct Kind {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*plant)(const std::string& dest);
        const char* named;
        // Counts folders as well as files. With a.txt blocked, Docs and Docs/x still arrive,
        // giving 2; with Docs blocked, x has nowhere to go and only a.txt counts.
        size_t written;
    };
    const Kind kinds[] = {
        {"a file at the folder's name",
         [](const std::string& d) { std::ofstream(d + "/Docs") << "mine"; }, "a file stands in the way", 1},
        {"a folder at the file's name",
         [](const std::string& d) { fs::create_directory(d + "/a.txt"); }, "a folder stands there", 2},
        {"both", [](const std::string& d) {
             // With both names blocked there are two possible messages, so this row asks only for
             // the word they share.
             std::ofstream(d + "/Docs") << "mine";
             fs::create_directory(d + "/a.txt");
         }, "stands", 0},
    };
    for (const Kind& k : kinds) {
        for (bool copy : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (copy ? ", copy" : ", extraction"));
            fs::create_directory(dest);
            k.plant(dest);
            const int fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            size_t written = 99;
            const long rc = copy ? CopyOneDirInto(files.c_str(), fd, dest.c_str(), 0, 0, nullptr, nullptr, &written)
                                 : ExtractPackedFilesInto(fd, dest.c_str(), pkg.c_str(), nullptr, nullptr, &written);
            close(fd);
            EXPECT_LT(rc, 0);
            // Copied into a string at once, so the checks below do not depend on the library's own
            // buffer.
            const std::string text = GetPackageErrorText();
            EXPECT_NE(text.find(k.named), std::string::npos) << text;
            // The general wording must not appear when the item is a plain file or folder, whose
            // kind can be named.
            EXPECT_EQ(text.find("something other"), std::string::npos) << text;
            EXPECT_EQ(written, k.written);
            std::error_code ec;
            fs::remove_all(dest, ec);
        }
    }
    // An invalid descriptor is refused even though a path is passed too: the path does not serve
    // as a substitute.
    EXPECT_EQ(ExtractPackedFilesInto(-1, dest.c_str(), pkg.c_str(), nullptr, nullptr), -3);
    RemoveTestTree(root);
}

}  // namespace
