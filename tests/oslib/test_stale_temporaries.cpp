// What a killed writer leaves, and what stands at a name the system reads or rewrites: stale temporaries
// are swept by the next writer in the folder (only its own, unlocked, regular ones), reads of outside
// files never follow a link, wait on a FIFO or load an outsized file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxos.h"
#include "kxconfig.h"
#include "kxsettings.h"
#include "test_util.h"

namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class StaleTemporaries : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTestDir("qb_stale_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { RemoveTestTree(dir_); }
    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// A temporary name of the shape the writers make: the mark, an eight-character tag, the hint.
std::string Tmp(const std::string& tag, const std::string& hint) {
    return std::string(KX_TEMP_PREFIX) + tag + (hint.empty() ? "" : "." + hint);
}

// A killed writer's temporary (the mark, the exact tag shape, its lock free, made a while ago) goes at
// the next rewrite of any file in the folder. A user's file that only looks alike (the old unmarked
// shape among them), links, FIFOs, folders, and a temporary another writer has only just made (not yet
// locked) stay.
TEST_F(StaleTemporaries, NextWriteSweepsOnlyOwnDeadRegularFiles) {
    WriteFileText(P("outside"), "keep");
    const std::string dead[] = {Tmp("Ab3dE6gH", "accounts.info"), Tmp("zzzzzzzz", "defaults.conf"),
                                Tmp("0123abcd", "")};
    WriteFileText(P(dead[0]), "killed writer");
    WriteFileText(P(dead[1]), "another");
    ASSERT_EQ(link(P("outside").c_str(), P(dead[2]).c_str()), 0);
    struct Kept {
        std::string name;
        const char* why;
    } kept[] = {
        {".kxtmp-holiday.jpg.Ab3dEf9h", "a user's file without the mark"},
        {".kxtmp-accounts.info.Ab3dE6gH", "unmarked"},
        {Tmp("short", "user"), "tag too short"},
        {Tmp("1234-678", "user"), "tag holds a non-alphanumeric"},
        {Tmp("AAAAAAAA", "link"), "symbolic link"},
        {Tmp("BBBBBBBB", "fifo"), "FIFO"},
        {Tmp("CCCCCCCC", "dir"), "folder"},
        {Tmp("JustMade", "letter"), "made a moment ago by a writer that has not locked it yet"},
    };
    for (int i = 0; i < 4; ++i) WriteFileText(P(kept[i].name), "u");
    ASSERT_EQ(symlink("outside", P(kept[4].name).c_str()), 0);
    ASSERT_EQ(mkfifo(P(kept[5].name).c_str(), 0600), 0);
    ASSERT_EQ(mkdir(P(kept[6].name).c_str(), 0700), 0);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(MakeOld(P(kept[i].name))) << kept[i].name;
    for (const std::string& d : dead) ASSERT_TRUE(MakeOld(P(d))) << d;
    WriteFileText(P(kept[7].name), "in progress");

    ASSERT_EQ(KXWriteFileAtomic(P("accounts.info").c_str(), "new", 3, 0600, 0), 0);

    for (const std::string& d : dead) EXPECT_FALSE(PathExists(P(d))) << d;  // a hard link's other name stays
    EXPECT_EQ(ReadFileText(P("outside")), "keep");
    for (const Kept& k : kept) EXPECT_TRUE(PathExists(P(k.name))) << k.name << ": " << k.why;
    EXPECT_EQ(ReadFileText(P("accounts.info")), "new");
}

// A temporary a live writer holds (locked) is never taken for a stale one; once its lock is gone it is.
TEST_F(StaleTemporaries, LockedTemporaryOfLiveWriterSurvives) {
    const std::string live = P(Tmp("LiVe0001", "letter"));
    WriteFileText(live, "in progress");
    ASSERT_TRUE(MakeOld(live));
    int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(KXRemoveStaleTemporaries(dir_.c_str()), 0);
    EXPECT_TRUE(PathExists(live));
    ASSERT_EQ(KXWriteFileAtomic(P("letter").c_str(), "x", 1, 0600, 0), 0);
    EXPECT_TRUE(PathExists(live));
    close(fd);
    EXPECT_EQ(KXRemoveStaleTemporaries(dir_.c_str()), 1);
    EXPECT_FALSE(PathExists(live));
}

// A file's time says nothing about its writer once the clock and the file disagree (a restore, a user's
// tool, a clock set back): a dead temporary dated far ahead still goes; one dated within a minute of
// now either way may be a writer's that is not locked yet, and stays.
TEST_F(StaleTemporaries, DeadTemporaryDatedInTheFutureStillGoes) {
    struct Case {
        const char* tag;
        long offset;  // seconds from now
        bool swept;
    };
    const Case cases[] = {
        {"Future01", 24 * 3600L, true},  {"Future02", 400L * 24 * 3600, true}, {"Future03", 2 * 60, true},
        {"Future04", 20, false},         {"Recent01", -20, false},             {"Past0001", -3600, true},
    };
    const time_t now = time(nullptr);
    for (const Case& c : cases) {
        const std::string path = P(Tmp(c.tag, "info"));
        WriteFileText(path, "dead");
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = now + c.offset;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_EQ(KXWriteFileAtomic(P("info").c_str(), "new", 3, 0600, 0), 0);
    for (const Case& c : cases) EXPECT_EQ(!PathExists(P(Tmp(c.tag, "info"))), c.swept) << c.tag << " " << c.offset;
    EXPECT_EQ(ReadFileText(P("info")), "new");
}

// Where the file system cannot lock, files are still written, whole, and nothing is left behind; a
// failed write removes its own temporary; and nothing is swept, since no lock can prove a writer dead.
TEST_F(StaleTemporaries, WritesWorkWithoutLocksAndLeaveNothingBehind) {
    for (int err : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        const std::string folder = P("f" + std::to_string(err));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string old = Tmp("OldDead1", "state");
        WriteFileText(folder + "/" + old, "killed");
        ASSERT_TRUE(MakeOld(folder + "/" + old));
        ASSERT_EQ(mkdir((folder + "/busy").c_str(), 0700), 0);
        WriteFileText(folder + "/busy/inside", "x");
        KXSetLockFailureForTesting(err);
        for (int i = 0; i < 3; ++i) {
            std::string text = "round " + std::to_string(i);
            EXPECT_EQ(KXWriteFileAtomic((folder + "/state").c_str(), text.data(), text.size(), 0600, 0), 0);
        }
        // The rename over a folder fails: the call's own temporary goes with it.
        EXPECT_EQ(KXWriteFileAtomic((folder + "/busy").c_str(), "y", 1, 0600, 0), -2);
        KXSetLockFailureForTesting(0);
        EXPECT_EQ(ReadFileText(folder + "/state"), "round 2");
        std::vector<std::string> names = Names(folder);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{old, "busy", "state"}));
    }
}

// Many rewrites leave nothing but the file itself behind.
TEST_F(StaleTemporaries, RewritesLeaveOnlyTheFile) {
    for (int i = 0; i < 20; ++i) {
        std::string text = "round " + std::to_string(i);
        ASSERT_EQ(KXWriteFileAtomic(P("state").c_str(), text.data(), text.size(), 0600, 0), 0);
    }
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"state"});
}

class RegularReads : public StaleTemporaries {};

// Every kind of thing that can stand at a read name; only a small regular file is read.
TEST_F(RegularReads, OnlySmallRegularFilesAreRead) {
    WriteFileText(P("small"), "hello");
    WriteFileText(P("big"), std::string(5000, 'x'));
    ASSERT_EQ(symlink("small", P("link").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        int result;
        int err;
    } cases[] = {
        {"small", 0, 0},        {"big", -1, EFBIG},   {"link", -1, ELOOP},
        {"fifo", -1, EINVAL},   {"dir", -1, EINVAL},  {"missing", -1, ENOENT},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        errno = 0;
        EXPECT_EQ(KXReadRegularFile(P(c.name).c_str(), 4096, &out), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(out, "hello");
        } else {
            EXPECT_EQ(errno, c.err) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        }
        FILE* fp = KXFOpenRegular(P(c.name).c_str(), 4096);
        EXPECT_EQ(fp != nullptr, c.result == 0) << c.name;
        if (fp) fclose(fp);
    }
}

// The user's settings file: a FIFO or link planted at its name reads as no settings (the old reader
// waited on the FIFO for ever), and a new setting replaces the link rather than writing through it.
TEST_F(RegularReads, SettingsNeverFollowOrWaitOnWhatStandsAtTheName) {
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.c_str(), 1), 0);
    const std::string folder = P("Quarrybox");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string file = KXSettingsFilePath();
    ASSERT_EQ(file, folder + "/defaults.conf");

    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(KXSettingGet("QBColour", "builtin"), "builtin");
    ASSERT_EQ(unlink(file.c_str()), 0);

    WriteFileText(P("elsewhere"), "QBColour=planted\n");
    ASSERT_EQ(symlink(P("elsewhere").c_str(), file.c_str()), 0);
    EXPECT_EQ(KXSettingGet("QBColour", "builtin"), "builtin");
    ASSERT_EQ(KXSettingSet("QBColour", "blue"), 0);
    EXPECT_EQ(ReadFileText(P("elsewhere")), "QBColour=planted\n");
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(KXSettingGet("QBColour", "builtin"), "blue");

    // A killed settings writer's temporary is gone after the next setting.
    const std::string killed = folder + "/" + Tmp("Killed01", "defaults.conf");
    WriteFileText(killed, "QBColour=half");
    ASSERT_TRUE(MakeOld(killed));
    ASSERT_EQ(KXSettingSet("QBColour", "green"), 0);
    EXPECT_FALSE(PathExists(killed));
    unsetenv("XDG_CONFIG_HOME");
}

// Whatever is stored can be read back: a setting that would push the file past what its reader takes is
// refused and the file stays as it was; a file already too large to read keeps its settings rather than
// being replaced by one.
TEST_F(RegularReads, SettingsAreNeverWrittenPastWhatIsReadBack) {
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.c_str(), 1), 0);
    ASSERT_EQ(mkdir(P("Quarrybox").c_str(), 0700), 0);
    const std::string file = KXSettingsFilePath();
    struct Case {
        const char* what;
        std::string before;   // the file first ("" none)
        std::string value;    // the value set
        int result;
        std::string colour;   // QBColour read afterwards
    } cases[] = {
        {"a value that fits", "", std::string(1000, 'v'), 0, std::string(1000, 'v')},
        {"a value past the bound", "QBColour=blue\n", std::string(1 << 20, 'v'), -1, "blue"},
        {"a file already past the bound", "QBColour=blue\nQBPad=" + std::string(1 << 20, 'p') + "\n", "red", -1,
         "builtin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        if (!c.before.empty()) WriteFileText(file, c.before);
        EXPECT_EQ(KXSettingSet("QBColour", c.value), c.result);
        EXPECT_EQ(KXSettingGet("QBColour", "builtin"), c.colour);
        if (c.result != 0) {
            EXPECT_EQ(ReadFileText(file), c.before);
        }
    }
    EXPECT_EQ(KXSettingRemove("QBColour"), -1);
    unlink(file.c_str());
    unsetenv("XDG_CONFIG_HOME");
}

// Log files are appended to (and emptied at start-up) in place: a hard link planted at the name gets a
// new file in its place (the old open truncated and appended to the linked file), a FIFO is refused at
// once (the old open waited for a reader), a symbolic link is never followed.
TEST_F(RegularReads, AppendOpenNeverReachesAnotherFile) {
    WriteFileText(P("victim"), "VICTIM");
    ASSERT_EQ(link(P("victim").c_str(), P("hard.log").c_str()), 0);
    ASSERT_EQ(symlink(P("victim").c_str(), P("sym.log").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo.log").c_str(), 0600), 0);
    WriteFileText(P("own.log"), "old lines\n");
    struct Case {
        const char* name;
        bool truncate;
        bool opens;
        const char* after;  // the file's text after "line\n" is appended
    } cases[] = {
        {"hard.log", true, true, "line\n"},
        {"sym.log", false, false, nullptr},
        {"fifo.log", false, false, nullptr},
        {"own.log", false, true, "old lines\nline\n"},
        {"new.log", true, true, "line\n"},
    };
    for (const Case& c : cases) {
        int fd = KXOpenAppendOwnFile(P(c.name).c_str(), c.truncate);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        if (fd < 0) continue;
        EXPECT_EQ(write(fd, "line\n", 5), 5);
        close(fd);
        EXPECT_EQ(ReadFileText(P(c.name)), c.after) << c.name;
    }
    EXPECT_EQ(ReadFileText(P("victim")), "VICTIM");
}

// The install's settings file may be a link of the owner's choosing, but a FIFO or outsized file there
// (or behind the link) is refused at once: the old reader waited on the FIFO for ever.
TEST_F(RegularReads, ConfigReadsNeverWaitOnAFifo) {
    ASSERT_EQ(setenv("KXHOME", P("home").c_str(), 1), 0);
    KXConfig_Quit();
    ASSERT_EQ(KXConfig_Init(), 0);
    const std::string file = P("home/config/") + KXCONFIG_FILE_NAME;
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(P("fifo").c_str(), file.c_str()), 0);
    char buf[64];
    int size = sizeof buf;
    EXPECT_NE(KXConfig_GetString("Key", 0, buf, &size), 0);
    EXPECT_NE(KXConfig_PutString("Key", 0, "v"), 0);
    ASSERT_EQ(unlink(file.c_str()), 0);
    WriteFileText(P("real"), "Key=v\n");
    ASSERT_EQ(symlink(P("real").c_str(), file.c_str()), 0);
    size = sizeof buf;
    EXPECT_EQ(KXConfig_GetString("Key", 0, buf, &size), 0);
    EXPECT_STREQ(buf, "v");
    KXConfig_Quit();
    unsetenv("KXHOME");
}

}  // namespace
