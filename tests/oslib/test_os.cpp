/*
 * Checks the KX functions for files, folders, time text, threads, free space and default paths
 * against the real system. Cases that need the disk use a fixture with a new folder for each,
 * build files, links and modes there, and then look at the disk again instead of relying on return
 * values alone. Text and time functions are driven from tables of inputs and expected results.
 * Some cases change process-wide state, such as the environment, the time zone, a signal's
 * handling or a resource limit, and reset it at their end because later cases run in the same
 * process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <pwd.h>

#include "kxos.h"
#include "kxsettings.h"
#include "test_util.h"

namespace {


// Owns one new folder per case. Everything a case creates must lie below dir, since TearDown
// removes that folder alone.
class KXOsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTestDir("qb-os-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // Leave nothing behind even when a case made parts read-only.
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        // The status is consumed without effect: a failed clean-up does not fail the case.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string dir;
};

TEST_F(KXOsTest, FileSizes) {
    WriteFileText(dir + "/ten", "0123456789");
    EXPECT_EQ(10, KXFileSize((dir + "/ten").c_str()));
    // A missing file reports 0 just like an empty one, so a caller cannot tell the two apart by
    // size.
    EXPECT_EQ(0, KXFileSize((dir + "/missing").c_str()));
    EXPECT_EQ(0, KXFileSize64((dir + "/missing").c_str()));
    std::string big = dir + "/big";
    WriteFileText(big, "");
    // This is 4294967306. Its low 32 bits are 10, so the narrow function reports the same size as
    // for the ten-byte file above.
    const int64_t size = (int64_t{1} << 32) + 10;
    ASSERT_EQ(0, KXTruncate(big.c_str(), size));
    EXPECT_EQ(size, KXFileSize64(big.c_str()));
    EXPECT_EQ(10, KXFileSize(big.c_str()));  // the low 32 bits, by contract
}

// A file time counts as clearly before a reading only when it lies before it by the granule the time
// shows its file system keeps.
TEST(KXOsClock, FileTimeClearlyBeforeAReadingByItsGranule) {
    // The nanoseconds of t show the granule: zero means two seconds, a multiple of 10000000 a
    // hundredth of a second, anything finer a nanosecond. 1000 s against 1001.9 s is 1.9 s apart
    // and not clear; against 1002 s the distance equals the granule and already counts.
    const struct {
        const char* what;
        struct timespec t, reading;
        bool clearly;
    } cases[] = {
        {"whole seconds, the same second", {1000, 0}, {1000, 200000000}, false},
        {"whole seconds, the next second (FAT keeps two)", {1000, 0}, {1001, 900000000}, false},
        {"whole seconds, two seconds on", {1000, 0}, {1002, 0}, true},
        {"hundredths, within the hundredth", {1000, 10000000}, {1000, 15000000}, false},
        {"hundredths, a hundredth on", {1000, 10000000}, {1000, 20000000}, true},
        {"nanoseconds, the same time", {1000, 123456789}, {1000, 123456789}, false},
        {"nanoseconds, a nanosecond on", {1000, 123456789}, {1000, 123456790}, true},
        {"a time after the reading", {1001, 500000000}, {1000, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(KXTimeClearlyBefore(c.t, c.reading), c.clearly) << c.what;
}

TEST(KXOsText, FileNameFromFullPath) {
    // The name is whatever follows the last slash, so a path that ends in a slash has an empty
    // name, and one without a slash is its own name.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/b/", ""}, {"/x", "x"}, {"", ""}};
    for (const auto& c : cases) {
        const char* r = KXGetFileNameFromFullPath(c.path);
        EXPECT_STREQ(c.name, r) << c.path;
        // The result is a pointer into path, valid only as long as path is. The upper bound
        // includes the terminating zero, which is where the result for "a/b/" points.
        EXPECT_TRUE(r >= c.path && r <= c.path + strlen(c.path)) << "must point into the argument";
    }
}

TEST(KXOsText, SnprintfBounds) {
    char buf[8];
    // The filler shows any byte written outside the permitted size.
    memset(buf, 'Z', sizeof buf);
    // With no usable buffer the result is 0 and nothing is written. Plain snprintf would return
    // the full length, 3, for size 0.
    EXPECT_EQ(0, KXSnprintf(buf, 0, "%s", "abc"));
    EXPECT_EQ('Z', buf[0]);
    EXPECT_EQ(0, KXSnprintf(buf, -1, "%s", "abc"));
    EXPECT_EQ(0, KXSnprintf(nullptr, 8, "%s", "abc"));
    // The result is the untruncated length, 10, while three characters and the zero are stored. A
    // result not below the size therefore tells the caller that text was cut.
    EXPECT_EQ(10, KXSnprintf(buf, 4, "%s", "0123456789"));
    EXPECT_STREQ("012", buf);
    EXPECT_EQ('Z', buf[4]);
}

TEST_F(KXOsTest, DirectoryWalkReportsEveryEntry) {
    WriteFileText(dir + "/file", "x");
    ASSERT_EQ(0, KXMkDir((dir + "/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink("sub", (dir + "/link").c_str()));
    std::map<std::string, int> seen;
    char name[KX_DIR_NAME_SIZE];
    // Neither 0 nor 1, so a flag that was not set would show up in the map.
    char isDir = 7;
    // Opening already delivers the first entry, which is why the loop body runs before the first
    // call for a next name; a plain while loop would lose that entry.
    KXDirectoryIterator it = KXOpenDirectoryIterator(dir.c_str(), name, &isDir);
    ASSERT_NE(nullptr, it);
    do {
        EXPECT_EQ(0u, seen.count(name));
        seen[name] = isDir;
    } while (KXDirectoryIteratorNextFileName(it, name, &isDir) == 1);
    // The loop stops on any result but 1, so the end of the folder and a read error look alike
    // until the last error is asked for.
    EXPECT_EQ(0, KXDirectoryIteratorGetLastError(it));
    // At the end name and flag stay as they were.
    std::string last = name;
    EXPECT_EQ(0, KXDirectoryIteratorNextFileName(it, name, &isDir));
    EXPECT_EQ(last, name);
    EXPECT_EQ(0, KXCloseDirectoryIterator(it));
    // The map orders by name, which makes the comparison independent of the order on disk. A link
    // to a folder has flag 0: the walk reports the link itself, not what it points at.
    EXPECT_EQ((std::map<std::string, int>{{".", 1}, {"..", 1}, {"file", 0}, {"sub", 1}, {"link", 0}}), seen);
    // Both a missing path and a plain file give null, so the iterator must be checked before use.
    EXPECT_EQ(nullptr, KXOpenDirectoryIterator((dir + "/missing").c_str(), name, &isDir));
    EXPECT_EQ(nullptr, KXOpenDirectoryIterator((dir + "/file").c_str(), name, &isDir));
}

TEST_F(KXOsTest, RecursiveDeleteNeverLeavesTheTree) {
    // Outside the tree: a folder and a file that links inside the tree point at.
    std::string outside = dir + "/outside";
    ASSERT_EQ(0, KXMkDir(outside.c_str(), 0755));
    WriteFileText(outside + "/sentinel", "keep");
    std::string tree = dir + "/tree";
    ASSERT_EQ(0, KXMkDirParents((tree + "/a/b/c").c_str(), 0755));
    WriteFileText(tree + "/top.txt", "1");
    WriteFileText(tree + "/a/b/c/deep.txt", "2");
    // A delete that followed this link would empty the outside folder; the link itself has to be
    // removed as an ordinary entry.
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/to-outside").c_str()));
    ASSERT_EQ(0, symlink((outside + "/sentinel").c_str(), (tree + "/a/b/to-file").c_str()));
    // Has no target at all, so a delete that looked through the link for its type would fail here.
    ASSERT_EQ(0, symlink("/nonexistent/target", (tree + "/dangling").c_str()));
    ASSERT_EQ(0, KXMkDir((tree + "/locked").c_str(), 0755));
    WriteFileText(tree + "/locked/inner", "3");
    // For an ordinary user a folder with mode 0500 can be listed but its entries cannot be
    // removed; mode 0 below does not even allow listing. The delete has to widen both modes before
    // it can succeed.
    ASSERT_EQ(0, chmod((tree + "/locked").c_str(), 0500));
    ASSERT_EQ(0, KXMkDir((tree + "/closed").c_str(), 0755));
    WriteFileText(tree + "/closed/inner", "4");
    ASSERT_EQ(0, chmod((tree + "/closed").c_str(), 0));

    EXPECT_EQ(0, KXSafelyRmDirRecursive(tree.c_str()));
    EXPECT_FALSE(PathExists(tree));
    // No half-deleted tree may stay behind under the other name either.
    EXPECT_FALSE(PathExists(tree + ".rm"));
    EXPECT_EQ("keep", ReadFileText(outside + "/sentinel"));
    EXPECT_TRUE(PathExists(outside));
}

// A neighbour named like the tree with ".rm" added, empty or full, is never taken along (a rename onto an
// empty folder would replace it).
TEST_F(KXOsTest, SafeDeleteNeverTouchesANeighbourNamedLikeItsRemoval) {
    // The rounds differ in what a rename onto the neighbour would do: it would replace the empty
    // one and fail on the full one. In both the tree must go and the neighbour must stay.
    for (const bool emptyNeighbour : {true, false}) {
        SCOPED_TRACE(emptyNeighbour ? "empty neighbour" : "full neighbour");
        std::string tree = dir + "/bob@x.test";
        ASSERT_EQ(0, KXMkDirParents((tree + "/Inbox").c_str(), 0755));
        WriteFileText(tree + "/Inbox/info", "gone");
        ASSERT_EQ(0, KXMkDir((tree + ".rm").c_str(), 0755));
        if (!emptyNeighbour) WriteFileText(tree + ".rm/info", "neighbour");
        EXPECT_EQ(0, KXSafelyRmDirRecursive(tree.c_str()));
        EXPECT_FALSE(PathExists(tree));
        EXPECT_TRUE(PathExists(tree + ".rm"));
        if (!emptyNeighbour) {
            EXPECT_EQ("neighbour", ReadFileText(tree + ".rm/info"));
        }
        // Clears the neighbour so that the second round starts from the same state.
        EXPECT_EQ(0, KXRmDirRecursive((tree + ".rm").c_str()));
    }
}

TEST_F(KXOsTest, RecursiveDeleteLeavesNonFoldersAlone) {
    std::string file = dir + "/plain";
    WriteFileText(file, "data");
    std::string target = dir + "/target";
    ASSERT_EQ(0, KXMkDir(target.c_str(), 0755));
    WriteFileText(target + "/sentinel", "keep");
    std::string link = dir + "/link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));

    // For a file or a link to a folder the result is 0 although nothing is deleted, so 0 does not
    // prove that the path is gone. Only a missing path is reported, as -ENOENT.
    for (const std::string& p : {file, link}) {
        EXPECT_EQ(0, KXSafelyRmDirRecursive(p.c_str())) << p;
        EXPECT_EQ(0, KXRmDirRecursive(p.c_str())) << p;
        EXPECT_TRUE(PathExists(p)) << p;
        EXPECT_FALSE(PathExists(p + ".rm")) << p;
    }
    EXPECT_EQ("keep", ReadFileText(target + "/sentinel"));
    EXPECT_EQ(-ENOENT, KXSafelyRmDirRecursive((dir + "/missing").c_str()));
    EXPECT_EQ(-ENOENT, KXRmDirRecursive((dir + "/missing").c_str()));
}

// However the path to a link is written, nothing behind the link goes.
TEST_F(KXOsTest, RecursiveDeleteNeverFollowsALinkWrittenWithSlashes) {
    std::string target = dir + "/target";
    ASSERT_EQ(0, KXMkDirParents((target + "/sub").c_str(), 0755));
    WriteFileText(target + "/sentinel", "keep");
    WriteFileText(target + "/sub/inner", "keep");
    ASSERT_EQ(0, KXMkDir((dir + "/other").c_str(), 0755));
    std::string link = dir + "/link";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // With a slash or "/." at the end, the system resolves the link and shows the folder behind
    // it, so a check of the path as written would take it for a real folder. The last spelling has
    // ".." in the middle, which is accepted, unlike ".." at the end.
    const std::vector<std::string> spellings = {link + "/", link + "//", link + "/.", link + "/./",
                                                link + "/.//./", dir + "/other/../link/"};
    for (const std::string& p : spellings) {
        EXPECT_EQ(0, KXRmDirRecursive(p.c_str())) << p;
        EXPECT_EQ(0, KXSafelyRmDirRecursive(p.c_str())) << p;
        EXPECT_EQ("keep", ReadFileText(target + "/sentinel")) << p;
        EXPECT_EQ("keep", ReadFileText(target + "/sub/inner")) << p;
        // The link itself stays too: it is no folder, so the call succeeds without deleting it.
        EXPECT_TRUE(PathExists(link)) << p;
        EXPECT_FALSE(PathExists(link + ".rm")) << p;
    }
    // A path ending in ".." names a folder other than the one written; it is refused.
    EXPECT_EQ(-EINVAL, KXRmDirRecursive((target + "/sub/..").c_str()));
    EXPECT_EQ(-EINVAL, KXSafelyRmDirRecursive((target + "/sub/..").c_str()));
    EXPECT_EQ("keep", ReadFileText(target + "/sub/inner"));
    // A real folder written with a trailing slash is deleted as itself.
    EXPECT_EQ(0, KXSafelyRmDirRecursive((dir + "/other/").c_str()));
    EXPECT_FALSE(PathExists(dir + "/other"));
    EXPECT_FALSE(PathExists(dir + "/other.rm"));
}

// A tree far deeper than the descriptor limit: one descriptor per level would run out (EMFILE).
TEST_F(KXOsTest, DeepTreeGoesUnderATightDescriptorLimit) {
    std::string outside = dir + "/outside";
    ASSERT_EQ(0, KXMkDir(outside.c_str(), 0755));
    WriteFileText(outside + "/sentinel", "keep");
    // Both entry points get a tree of their own, since each has to cope with the depth.
    for (const bool safely : {false, true}) {
        std::string tree = dir + (safely ? "/deep-safe" : "/deep");
        ASSERT_EQ(0, KXMkDir(tree.c_str(), 0755));
        int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const int depth = 1000;
        // Builds downwards with one descriptor handed from level to level: make "d" and "f" in the
        // current folder, open "d", close the parent. The construction thus needs few descriptors
        // itself.
        for (int level = 0; level < depth; ++level) {
            ASSERT_EQ(0, mkdirat(fd, "d", 0755)) << level;
            int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(f, 0);
            close(f);
            // Places ten links to the outside folder, at levels 50, 150 and so on to 950, so deep
            // parts of the tree are checked for following links too.
            if (level % 100 == 50) {
                ASSERT_EQ(0, symlinkat(outside.c_str(), fd, "up"));
            }
            int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
            // The parent is closed before the check, so a failed open does not leave it open.
            close(fd);
            ASSERT_GE(sub, 0);
            fd = sub;
        }
        close(fd);
        {
            // 256 descriptors face 1000 levels. The block confines the limit object to the
            // deletion, apart from the building before and the checks after.
            ScopedLimit limit(RLIMIT_NOFILE, 256);
            ASSERT_TRUE(limit.ok());
            EXPECT_EQ(0, safely ? KXSafelyRmDirRecursive(tree.c_str()) : KXRmDirRecursive(tree.c_str()));
        }
        EXPECT_FALSE(PathExists(tree));
        EXPECT_FALSE(PathExists(tree + ".rm"));
        EXPECT_EQ("keep", ReadFileText(outside + "/sentinel"));
    }
}

// What stood at the name before a replacement, and what must hold afterwards.
TEST_F(KXOsTest, AtomicWriteReplacesWhateverStandsAtTheName) {
    enum Before { kNothing, kFile, kLinkToOutside, kDanglingLink, kHardLink };
    struct Case {
        const char* name;
        Before before;
    };
    const Case cases[] = {{"nothing", kNothing}, {"file", kFile}, {"link", kLinkToOutside},
                          {"dangling", kDanglingLink}, {"hardlink", kHardLink}};
    std::string outside = dir + "/outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = dir + "/" + c.name;
        ASSERT_EQ(0, KXMkDir(folder.c_str(), 0755));
        std::string path = folder + "/target";
        // Written anew in every round, because two of the cases link to this file and a wrong
        // write would change it.
        WriteFileText(outside, "outside");
        switch (c.before) {
        case kNothing: break;
        // Longer than the new data, so an overwrite in place that did not shorten the file would
        // leave a tail behind "new".
        case kFile: WriteFileText(path, "old contents that are longer than the new ones"); break;
        case kLinkToOutside: ASSERT_EQ(0, symlink(outside.c_str(), path.c_str())); break;
        case kDanglingLink: ASSERT_EQ(0, symlink((folder + "/nowhere").c_str(), path.c_str())); break;
        // Both names share one file here, so writing into it would change outside as well. A true
        // replacement gives path a file of its own, which the link count of 1 confirms.
        case kHardLink: ASSERT_EQ(0, link(outside.c_str(), path.c_str())); break;
        }
        const std::string data = "new";
        EXPECT_EQ(0, KXWriteFileAtomic(path.c_str(), data.data(), data.size(), 0600, KX_WRITE_SYNC_DIR));
        struct stat st;
        // lstat does not follow links, so a link still standing at the name would fail the
        // regular-file check.
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(data, ReadFileText(path));
        EXPECT_EQ("outside", ReadFileText(outside));
        // The dangling link must be replaced, not written through, which would create its target.
        EXPECT_FALSE(PathExists(folder + "/nowhere"));
        EXPECT_TRUE(TemporariesIn(folder).empty());
    }
    // An empty file and a name far longer than the temporary's share of a name.
    std::string longName = dir + "/" + std::string(250, 'n');
    // Names are commonly limited to 255 bytes, so a temporary formed by adding more than five
    // characters to this one could not be created.
    EXPECT_EQ(0, KXWriteFileAtomic(longName.c_str(), "", 0, 0644, 0));
    EXPECT_TRUE(PathExists(longName));
    EXPECT_TRUE(TemporariesIn(dir).empty());
}

// Every way the new contents can fail to reach the disk leaves the old file whole and no temporary.
TEST_F(KXOsTest, FailedAtomicWriteKeepsTheOldFile) {
    std::string path = dir + "/kept";
    const std::string old = "the old contents";
    // 262144 bytes against a limit of 4096: part of the data is written before the failure, so
    // there is a partial temporary to clear away.
    const std::string big(256 * 1024, 'x');
    struct Case {
        const char* name;
        std::string target;
        int expected;
        bool limitSize;  // writes stop at a file-size limit, as on a full disk
    };
    ASSERT_EQ(0, KXMkDir((dir + "/a-folder").c_str(), 0755));
    WriteFileText(dir + "/a-folder/inside", "x");
    // The results separate the failures: -1 where the folder to write in is missing, -2 where the
    // data stops midway or a folder occupies the name.
    const Case cases[] = {
        {"write fails midway", path, -2, true},
        {"folder missing", dir + "/missing/file", -1, false},
        {"a folder stands at the name", dir + "/a-folder", -2, false},
    };
    // A write beyond the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the function can handle.
    signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileText(path, old);
        int r;
        // The call is the same in both branches; the limit is confined to its block so that the
        // next round can write its files normally.
        if (c.limitSize) {
            ScopedLimit limit(RLIMIT_FSIZE, 4096);
            ASSERT_TRUE(limit.ok());
            r = KXWriteFileAtomic(c.target.c_str(), big.data(), big.size(), 0600, KX_WRITE_SYNC_DIR);
        } else {
            r = KXWriteFileAtomic(c.target.c_str(), big.data(), big.size(), 0600, KX_WRITE_SYNC_DIR);
        }
        EXPECT_EQ(c.expected, r);
        EXPECT_EQ(old, ReadFileText(path));
        EXPECT_EQ("x", ReadFileText(dir + "/a-folder/inside"));
        EXPECT_TRUE(TemporariesIn(dir).empty());
    }
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(KXOsTest, SafeDeleteCopesWithLeftoverRmFolder) {
    std::string tree = dir + "/job";
    ASSERT_EQ(0, KXMkDirParents((tree + "/x").c_str(), 0755));
    // This case checks the result and the tree's absence, not what becomes of the leftover.
    ASSERT_EQ(0, KXMkDirParents((tree + ".rm/old").c_str(), 0755));  // non-empty: the rename fails
    EXPECT_EQ(0, KXSafelyRmDirRecursive(tree.c_str()));
    EXPECT_FALSE(PathExists(tree));
}

TEST(KXOsTime, ReadGmtTimeFields) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // A value that does not match the date, a Friday (5), so a weekday filled in by the function
    // would be noticed.
    tm.tm_wday = 6;
    ASSERT_EQ(0, KXReadGmtTime("05-01-2007 13:45:00", &tm));
    // The text puts the day first. tm_mon counts from 0 and tm_year from 1900, so "05-01-2007"
    // gives 5, 0 and 107.
    EXPECT_EQ(5, tm.tm_mday);
    EXPECT_EQ(0, tm.tm_mon);
    EXPECT_EQ(107, tm.tm_year);
    EXPECT_EQ(13, tm.tm_hour);
    EXPECT_EQ(45, tm.tm_min);
    EXPECT_EQ(0, tm.tm_sec);
    EXPECT_EQ(6, tm.tm_wday);  // untouched

    for (const char* bad : {"", "05-01-2007", "05-01-2007 13:45", "garbage", "05/01/2007 13:45:00"}) {
        struct tm keep;
        // Every byte gets a known pattern, so the comparison finds any field written before the
        // error. "05-01-2007 13:45" has five good fields, and still none may be stored.
        memset(&keep, 0x5A, sizeof keep);
        struct tm copy = keep;
        EXPECT_NE(0, KXReadGmtTime(bad, &copy)) << bad;
        EXPECT_EQ(0, memcmp(&keep, &copy, sizeof keep)) << bad;
    }
    EXPECT_NE(0, KXReadGmtTime(nullptr, &tm));
}

TEST(KXOsTime, GmtTextRoundTripsInUtcWhateverTheLocalZone) {
    // In a TZ value the sign is reversed: "-9:30" means nine and a half hours ahead of UTC.
    setenv("TZ", "XYZ-9:30", 1);  // far from UTC, so a local-time slip would show
    tzset();
    // Covers the epoch, the last second of its day, a leap day, the largest signed 32-bit time and
    // the last second of 2099, which needs a wider time_t.
    const time_t times[] = {0, 86399, 951782400 /* 29 Feb 2000 */, 1167999900, 2147483647, 4102444799};
    for (time_t t : times) {
        char text[KX_TIME_TEXT_SIZE];
        // 19 is the length of "dd-mm-yyyy hh:mm:ss" without the terminating zero.
        ASSERT_EQ(19, KXFormatGmtTime(t, text, sizeof text));
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        ASSERT_EQ(0, KXReadGmtTime(text, &tm)) << text;
        EXPECT_EQ(t, KXTimeGm(&tm)) << text;
    }
    char text[KX_TIME_TEXT_SIZE];
    ASSERT_EQ(19, KXFormatGmtTime(1167999900, text, sizeof text));
    EXPECT_STREQ("05-01-2007 12:25:00", text);

    // The two readings enclose the call. Both they and the text have whole seconds, so equality is
    // allowed on either side.
    time_t before = time(nullptr);
    ASSERT_EQ(0, KXSerializeGmtTime(text));
    time_t after = time(nullptr);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    ASSERT_EQ(0, KXReadGmtTime(text, &tm));
    time_t read = KXTimeGm(&tm);
    EXPECT_LE(before, read);
    EXPECT_GE(after, read);
    unsetenv("TZ");
    // Unsetting the variable is not enough: tzset makes the library read it again, so later cases
    // do not keep the test zone.
    tzset();
}

TEST(KXOsTime, ConvertStrTimeToInt) {
    // The value is month times 100 plus day, with the year ignored: "Mar 07 2006" gives 3 * 100 +
    // 7 = 307. An unknown month counts as 0 and leaves the day alone, and the match is
    // case-sensitive, so "dec 31 1999" gives 31. A missing day counts as 0, hence 1200 for "Dec".
    const struct {
        const char* text;
        int value;
    } cases[] = {{"Dec 31 1999", 1231}, {"Mar 07 2006", 307}, {"Jan 01 2000", 101},
                 {"Xyz 09 2000", 9},    {"dec 31 1999", 31},  {"", 0},
                 {"Dec", 1200},         {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.value, KXConvertStrTimeToInt(c.text)) << (c.text ? c.text : "null");
}

// Leaves a mark through the argument and returns it, so the join can show both that the pointer
// arrived and that the result came back.
void* StoreArgument(void* arg) {
    *static_cast<int*>(arg) = 42;
    return arg;
}

TEST(KXOsThreads, CreateRunsEntryWithArgument) {
    int value = 0;
    pthread_t id;
    ASSERT_EQ(0, KXCreateThread(&id, StoreArgument, &value));
    void* result = nullptr;
    // The join must come before value is read: it waits for the thread's write, and value lives on
    // this function's stack.
    ASSERT_EQ(0, pthread_join(id, &result));
    EXPECT_EQ(&value, result);
    EXPECT_EQ(42, value);
    EXPECT_EQ(-1, KXCreateThread(&id, nullptr, &value));
    EXPECT_EQ(-1, KXCreateThread(nullptr, StoreArgument, &value));
    EXPECT_EQ(0, KXMilliSleep(1));
}

TEST_F(KXOsTest, FreeSpaceUsesTheVolumesBlockSize) {
    // An arbitrary starting value that shows a failed call leaves the output alone.
    unsigned long kb = 12345;
    EXPECT_EQ(-1, KXGetFreeSpace((dir + "/missing").c_str(), &kb));
    EXPECT_EQ(12345u, kb);
    ASSERT_EQ(0, KXGetFreeSpace(dir.c_str(), &kb));
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(dir.c_str(), &sv));
    // f_bavail counts blocks of f_frsize bytes, which may differ from f_bsize. The product is
    // widened first so that it cannot overflow a 32-bit type; 1000 blocks of 4096 bytes give 4000
    // KB.
    unsigned long expected = static_cast<unsigned long>(
        static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize / 1024u);
    // Other programs write meanwhile; allow 256 MB of drift.
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(kb), 256.0 * 1024);
}

TEST_F(KXOsTest, MkDirParentsAndClientRoot) {
    std::string deep = dir + "/p/q/r";
    EXPECT_EQ(0, KXMkDirParents(deep.c_str(), 0700));
    // Folders that already exist are no error, so the call can be repeated.
    EXPECT_EQ(0, KXMkDirParents(deep.c_str(), 0700));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/p/q").c_str(), &st));
    // The folders made on the way get the requested mode too, not just the last one.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    WriteFileText(dir + "/f", "");
    // A plain file in the way gives -1, whether it is the last part of the path or an earlier one.
    EXPECT_EQ(-1, KXMkDirParents((dir + "/f").c_str(), 0700));
    EXPECT_EQ(-1, KXMkDirParents((dir + "/f/sub").c_str(), 0700));

    const char* oldXdg = getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may become invalid once setenv changes the variable.
    std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_DATA_HOME", "/data/x", 1);
    EXPECT_EQ("/data/x/Quarrybox", KXDefaultClientRootDir());
    // A relative value is treated as if the variable were unset, so the path falls back to HOME.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ("/home/someone/.local/share/Quarrybox", KXDefaultClientRootDir());
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ("/home/someone/.local/share/Quarrybox", KXDefaultClientRootDir());
    if (oldXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

// The settings and the client root live under one home. Where HOME is relative, empty or unset, both come
// from the password database: settings under a relative HOME would follow the folder the program was
// started from, so what one start stored the next would not find.
TEST_F(KXOsTest, SettingsAndClientRootShareTheUsersHome) {
    // The expected home is read from the password database directly, so the case works for
    // whichever user runs it.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
    std::string home = pw->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // For a home of "/" the prefix becomes empty, so the expected paths start with one slash
    // instead of two.
    if (home == "/") home.clear();
    const char* keep[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    // Holds just the variables that were set; a name missing from the map is unset again at the
    // end instead of being set to an empty text.
    std::map<std::string, std::string> saved;
    for (const char* name : keep)
        if (const char* v = getenv(name)) saved[name] = v;

    struct Case {
        const char* home;        // null: unset
        const char* configHome;  // null: unset
        std::string settings;    // the settings file expected
        std::string root;        // the client root expected
    };
    // The rows also show that a trailing slash on HOME is not doubled, and that an absolute
    // XDG_CONFIG_HOME moves the settings but not the client root.
    const Case cases[] = {
        {"/home/someone", nullptr, "/home/someone/.config/Quarrybox/defaults.conf",
         "/home/someone/.local/share/Quarrybox"},
        {"/home/someone/", "/cfg", "/cfg/Quarrybox/defaults.conf", "/home/someone/.local/share/Quarrybox"},
        {"relative/home", nullptr, home + "/.config/Quarrybox/defaults.conf", home + "/.local/share/Quarrybox"},
        {"relative/home", "relative/cfg", home + "/.config/Quarrybox/defaults.conf",
         home + "/.local/share/Quarrybox"},
        {"", nullptr, home + "/.config/Quarrybox/defaults.conf", home + "/.local/share/Quarrybox"},
        {nullptr, nullptr, home + "/.config/Quarrybox/defaults.conf", home + "/.local/share/Quarrybox"},
    };
    // Otherwise an absolute value from the user's environment would decide the client root, and
    // HOME would not matter.
    unsetenv("XDG_DATA_HOME");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        // An empty HOME and an unset one are different states to getenv, so both are set up
        // exactly as the row says.
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        if (c.configHome) setenv("XDG_CONFIG_HOME", c.configHome, 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(KXSettingsFilePath(), c.settings);
        EXPECT_EQ(KXDefaultClientRootDir(), c.root);
    }
    for (const char* name : keep) {
        if (saved.count(name)) setenv(name, saved[name].c_str(), 1);
        else unsetenv(name);
    }
}

}  // namespace
