// The run-time log keeps process-wide state, so every case runs its logging in a fresh child process and
// the parent examines the files and the captured standard output.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kxlog.h"
#include "kxos.h"
#include "test_util.h"

namespace {

// Cuts at each '\n' and drops it. A final line end adds no empty entry, and a tail without one is
// still kept: "a\nb" and "a\nb\n" both give two lines, "" gives none. A blank line in the middle
// comes back as an empty string, so the line counts in the cases notice it.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Checks the prefix "T<hex> dd-mm-yyyy hh:mm:ss L<level> " and hands back its parts.
bool ParseLine(const std::string& line, std::string* tid, int* level, std::string* message) {
    // i is the single cursor over the line: every check moves it past what it accepted, and the
    // next piece is read from there. The out pointers may be null. After a false return some of
    // them may already be set, so their values count only on true.
    size_t i = 0;
    if (line.size() < 2 || line[i++] != 'T') return false;
    size_t hexStart = i;
    while (i < line.size() && (isdigit(static_cast<unsigned char>(line[i])) || (line[i] >= 'a' && line[i] <= 'f'))) ++i;
    if (i == hexStart || i >= line.size() || line[i++] != ' ') return false;
    // i already stands behind the blank, hence the extra 1. For "T1f 05-..." hexStart is 1 and i
    // is 4, which gives the two characters "1f".
    if (tid) *tid = line.substr(hexStart, i - 1 - hexStart);
    // A 'd' stands for one digit and any other character for itself. Only the shape is checked, so
    // a date such as 99-99-9999 would pass.
    const char* pattern = "dd-dd-dddd dd:dd:dd";
    for (size_t k = 0; pattern[k]; ++k, ++i) {
        if (i >= line.size()) return false;
        if (pattern[k] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != pattern[k]) return false;
    }
    // The loop leaves i at most at line.size(), where compare is still valid and finds the missing
    // text unequal instead of throwing.
    if (line.compare(i, 2, " L") != 0) return false;
    i += 2;
    // Only digits are taken, so a line with a negative level is refused here.
    size_t levelStart = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == levelStart || i >= line.size() || line[i++] != ' ') return false;
    if (level) *level = atoi(line.c_str() + levelStart);
    if (message) *message = line.substr(i);
    return true;
}

// Runs body in a child process with standard output sent to outPath; returns its exit status.
int RunInChild(const std::string& outPath, const std::function<int()>& body) {
    // Text still buffered at the fork would be copied into the child and come out twice, the
    // second time inside the captured file.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(120);  // a hung child must not hang the suite
        // Exit codes from 90 up mark a failed preparation, apart from the small values a body
        // returns.
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(90);
        // From here descriptor 1 is the file, so both stdio and direct writes to standard output
        // are captured.
        dup2(fd, 1);
        close(fd);
        int rc = body();
        // _exit flushes no stdio buffers, so this must come first. _exit also skips exit handlers
        // and static destructors, which belong to the parent's test run.
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal yields 128 plus its number, as in a shell: one ended by the alarm
    // (SIGALRM, 14) gives 142, which no case takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives every case two new folders: dir takes the log files and the captured output, cwdDir is the
// child's working directory, where a log written to a relative path would turn up.
class KXLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTestDir("qb-log-");
        ASSERT_FALSE(dir.empty());
        out = dir + "/stdout.txt";
        // The log must never land in the current directory.
        cwdDir = MakeTestDir("qb-log-");
        ASSERT_FALSE(cwdDir.empty());
    }
    void TearDown() override {
        KXRmDirRecursive(dir.c_str());
        KXRmDirRecursive(cwdDir.c_str());
    }
    int Run(const std::function<void()>& body) {
        std::string logDir = dir, cwd = cwdDir;
        // The body has no result of its own, so 0 from Run means just that the preparation worked
        // and the child lived to its end; what was logged must be checked in the parent.
        // RunInChild finishes with the lambda before it returns, which keeps the captured locals
        // valid.
        return RunInChild(out, [&] {
            if (chdir(cwd.c_str()) != 0) return 91;
            if (KXSetLogDirectory(logDir.c_str()) != 0) return 92;
            body();
            return 0;
        });
    }
    std::string Log1() { return ReadFileText(dir + "/log1.dat"); }
    std::string Log2() { return ReadFileText(dir + "/log2.dat"); }
    std::string Stdout() { return ReadFileText(out); }

    std::string dir, out, cwdDir;
};

// Lines logged before InitLog must be dropped, not held back and written later; a queue would make
// the count below exceed one.
TEST_F(KXLogTest, NothingIsWrittenBeforeInitLog) {
    ASSERT_EQ(0, Run([] {
        DBG(40, "before %d\n", 1);
        errno = ENOENT;
        DbgPerror("x");
        DebugPrintRcInfo();
        InitLog();
        DBG(40, "after\n");
    }));
    std::vector<std::string> lines = SplitLines(Log1());
    ASSERT_EQ(1u, lines.size()) << Log1();
    std::string msg;
    ASSERT_TRUE(ParseLine(lines[0], nullptr, nullptr, &msg));
    EXPECT_EQ("after", msg);
    // The file and the standard-output copy must agree byte for byte, time stamps included, so a
    // line has to be formatted once for both.
    EXPECT_EQ(Log1(), Stdout());
    EXPECT_FALSE(PathExists(cwdDir + "/log1.dat"));
}

TEST_F(KXLogTest, LineFormatFileModeAndSecondInit) {
    std::string tidFile = dir + "/tid.txt";
    ASSERT_EQ(0, Run([&] {
        InitLog();
        DBG(30, "hello %d %s\n", 5, "world");
        InitLog();
        DBG(40, "still here\n");
        // The child records its thread id in hex, the form the prefix carries, for the parent to
        // compare. The temporary stream is closed at the end of the statement, so the file is
        // complete before _exit.
        std::ofstream(tidFile) << std::hex << static_cast<unsigned long>(pthread_self());
    }));
    std::string log = Log1();
    EXPECT_EQ(log, Stdout());
    std::vector<std::string> lines = SplitLines(log);
    // The second InitLog adds a line of its own and leaves the log open: the first message, the
    // notice at level 30, then the later message.
    ASSERT_EQ(3u, lines.size()) << log;
    std::string tid, msg;
    int level = 0;
    ASSERT_TRUE(ParseLine(lines[0], &tid, &level, &msg)) << lines[0];
    EXPECT_EQ(ReadFileText(tidFile), tid);
    EXPECT_EQ(30, level);
    EXPECT_EQ("hello 5 world", msg);
    ASSERT_TRUE(ParseLine(lines[1], nullptr, &level, &msg));
    EXPECT_EQ(30, level);
    EXPECT_EQ("already called init", msg);
    ASSERT_TRUE(ParseLine(lines[2], nullptr, nullptr, &msg));
    EXPECT_EQ("still here", msg);

    struct stat st;
    ASSERT_EQ(0, stat((dir + "/log1.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_FALSE(PathExists(cwdDir + "/log1.dat"));
}

TEST_F(KXLogTest, OnlyLevelsFromThirtyAreWritten) {
    // The values close in on the threshold from both sides: 29 is dropped, 30 is written. The two
    // extremes would show a comparison that overflows.
    const int levels[] = {INT_MIN, -1, 0, 6, 10, 20, 29, 30, 31, 40, INT_MAX};
    ASSERT_EQ(0, Run([&] {
        InitLog();
        for (int level : levels) DBG(level, "level %d\n", level);
    }));
    std::vector<std::string> lines = SplitLines(Log1());
    std::vector<int> written;
    for (const std::string& line : lines) {
        int level = 0;
        std::string msg;
        ASSERT_TRUE(ParseLine(line, nullptr, &level, &msg)) << line;
        EXPECT_EQ("level " + std::to_string(level), msg);
        written.push_back(level);
    }
    // Comparing whole vectors checks the order of the lines as well as the choice of levels.
    EXPECT_EQ((std::vector<int>{30, 31, 40, INT_MAX}), written);
}

TEST_F(KXLogTest, LongMessageIsCutTo8347Characters) {
    ASSERT_EQ(0, Run([] {
        InitLog();
        // The 9000 characters exceed the limit by 653, and the "\n" of the format falls into the
        // part that is cut off.
        std::string big(9000, 'x');
        DBG(30, "%s\n", big.c_str());
        DBG(30, "next\n");
    }));
    std::string log = Log1();
    size_t lineEnd = log.find('\n');  // the cut line lost its own line end, so the next line follows it
    ASSERT_NE(std::string::npos, lineEnd);
    std::string first = log.substr(0, lineEnd);
    std::string msg;
    ASSERT_TRUE(ParseLine(first, nullptr, nullptr, &msg));
    // Checked first because substr(8347) would throw on a shorter string.
    ASSERT_GE(msg.size(), 8347u);
    EXPECT_EQ(std::string(8347, 'x'), msg.substr(0, 8347));
    // The remainder must parse as a complete line, which pins the cut exactly: with one more 'x'
    // kept, rest would begin with 'x' instead of 'T' and ParseLine would refuse it.
    std::string rest = msg.substr(8347);
    ASSERT_TRUE(ParseLine(rest, nullptr, nullptr, &msg)) << rest.substr(0, 60);
    EXPECT_EQ("next", msg);
}

// A message quoting outside text (a sender's file name) is one line of the log and of standard output,
// whatever the text holds: its line breaks, escapes and bidirectional controls are written escaped, and
// only the message's own line end ends the line.
TEST_F(KXLogTest, QuotedTextNeverStartsALineOfItsOwn) {
    // name is the raw text handed to the log, written is the form expected in its place.
    struct Case {
        const char* what;
        std::string name, written;
    } cases[] = {
        {"a forged line", "a.txt\nT1 01-01-2030 00:00:00 L40 SECURITY NOTICE",
         "a.txt\\nT1 01-01-2030 00:00:00 L40 SECURITY NOTICE"},
        {"a carriage return", "b\r.txt", "b\\r.txt"},
        {"terminal escapes", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"a right-to-left override", "cod\xE2\x80\xAEtxt.exe", "cod\\u202etxt.exe"},
        {"bytes that are no UTF-8", "\xFF\xC0", "\\xff\\xc0"},
        {"280 line breaks", std::string(280, '\n'), [] {
             // Every line break becomes two characters, a backslash and an 'n', so 280 characters
             // of input take 560 in the log.
             std::string s;
             for (int i = 0; i < 280; ++i) s += "\\n";
             return s;
         }()},
    };
    ASSERT_EQ(0, Run([&] {
        InitLog();
        for (const Case& c : cases) DBG(40, "can't open %s for writing\n", c.name.c_str());
    }));
    for (const std::string& text : {Log1(), Stdout()}) {
        const std::vector<std::string> lines = SplitLines(text);
        // A line break let through raw would raise the count. The check also keeps cases[i] below
        // within its bounds.
        ASSERT_EQ(lines.size(), std::size(cases)) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            std::string msg;
            ASSERT_TRUE(ParseLine(lines[i], nullptr, nullptr, &msg)) << lines[i];
            EXPECT_EQ(msg, "can't open " + cases[i].written + " for writing");
        }
    }
}

TEST_F(KXLogTest, DbgPerrorWritesSystemTextNotLabel) {
    ASSERT_EQ(0, Run([] {
        InitLog();
        // Set directly before the call, since DbgPerror takes its text from errno and any library
        // call in between could change it.
        errno = ENOENT;
        DbgPerror("secret-label");
    }));
    std::string msg;
    int level = 0;
    std::vector<std::string> lines = SplitLines(Log1());
    ASSERT_EQ(1u, lines.size());
    ASSERT_TRUE(ParseLine(lines[0], nullptr, &level, &msg));
    EXPECT_EQ(40, level);
    // The expected text comes from strerror at run time, because its wording depends on the C
    // library and the locale.
    EXPECT_EQ(std::string("Error str: [") + strerror(ENOENT) + "]", msg);
    EXPECT_EQ(std::string::npos, Log1().find("secret-label"));
}

TEST_F(KXLogTest, LinesFromManyThreadsArriveWhole) {
    constexpr int kThreads = 16;
    constexpr int kLines = 1500;
    ASSERT_EQ(0, Run([&] {
        InitLog();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Each thread has its own letter and length, from 100 'a' for thread 0 to 655 'p'
                // for thread 15. A line mixed from two threads would show a foreign letter or a
                // wrong length.
                std::string pad(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) DBG(30, "w%d n%d %s\n", t, i, pad.c_str());
            });
        for (auto& th : threads) th.join();
    }));
    std::string log = Log1();
    EXPECT_EQ(log, Stdout());
    std::vector<std::string> lines = SplitLines(log);
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    // next[t] is the number the next line of thread t must carry. Lines of different threads may
    // interleave freely.
    std::vector<int> next(kThreads, 0);
    std::vector<std::set<std::string>> tids(kThreads);
    for (const std::string& line : lines) {
        std::string tid, msg;
        ASSERT_TRUE(ParseLine(line, &tid, nullptr, &msg)) << line.substr(0, 80);
        int t = -1, i = -1, used = 0;
        // %n is not counted in the result, so two matches are complete. It stores how far the scan
        // got: for "w3 n12 ddd" used is 7, where the padding begins.
        ASSERT_EQ(2, sscanf(msg.c_str(), "w%d n%d %n", &t, &i, &used)) << msg.substr(0, 80);
        // Must stand before t is used as an index into next and tids.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[t], i);  // each thread's lines keep their order
        next[t] = i + 1;
        EXPECT_EQ(std::string(100 + t * 37, static_cast<char>('a' + t)), msg.substr(used));
        tids[t].insert(tid);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kLines, next[t]);
        EXPECT_EQ(1u, tids[t].size());
    }
}

// size is the length of log1.dat when InitLog runs; keepsOld tells whether its contents stay and
// the new line goes behind them.
struct SizeCase {
    int64_t size;
    bool keepsOld;
};

TEST_F(KXLogTest, StartUpSizeRuleUsesFullSize) {
    const SizeCase cases[] = {
        {499999999, true},
        {500000000, false},
        // Its low 32 bits read as a tiny file; the whole size must still empty it.
        {(int64_t{1} << 32) + 100, false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir + "/log1.dat";
        {
            std::ofstream(path) << "OLD\n";
        }
        // Extends the four bytes with zeros up to the wanted size without writing them, so even
        // the case above 4 GB stays quick.
        ASSERT_EQ(0, truncate(path.c_str(), c.size));
        ASSERT_EQ(0, Run([] {
            InitLog();
            DBG(30, "new\n");
        }));
        // The child's output is just the one new line, so its size is the amount by which the log
        // must grow, whatever the length of the thread id.
        int64_t lineLen = static_cast<int64_t>(Stdout().size());
        ASSERT_GT(lineLen, 0);
        EXPECT_EQ(c.keepsOld ? c.size + lineLen : lineLen, KXFileSize64(path.c_str()));
        std::ifstream in(path, std::ios::binary);
        // Three bytes are read and the fourth stays zero to end the string. Reading just the start
        // avoids loading a file of about 500 MB.
        char head[4] = {};
        in.read(head, 3);
        EXPECT_EQ(c.keepsOld ? std::string("OLD") : Stdout().substr(0, 3), std::string(head));
        unlink(path.c_str());
    }
}

TEST_F(KXLogTest, UnusableDirectoryLeavesStandardOutputOnly) {
    std::string notADir = dir + "/plainfile";
    std::ofstream(notADir) << "x";
    std::string cwd = cwdDir;
    // Calls RunInChild directly because Run would give up with 92 if the directory were refused.
    ASSERT_EQ(0, RunInChild(out, [&] {
        if (chdir(cwd.c_str()) != 0) return 91;
        // The path is absolute but names a plain file, so no log can be created below it. The
        // result is ignored: the outcome must be the same whether this call or InitLog meets the
        // failure.
        KXSetLogDirectory(notADir.c_str());
        InitLog();
        DBG(30, "to stdout\n");
        return 0;
    }));
    std::vector<std::string> lines = SplitLines(Stdout());
    ASSERT_EQ(2u, lines.size()) << Stdout();
    std::string msg;
    ASSERT_TRUE(ParseLine(lines[0], nullptr, nullptr, &msg));
    // The position 0 means the message begins with this text; the error inside the brackets is
    // left open.
    EXPECT_EQ(0u, msg.find("Error str: ["));
    ASSERT_TRUE(ParseLine(lines[1], nullptr, nullptr, &msg));
    EXPECT_EQ("to stdout", msg);
    EXPECT_FALSE(PathExists(cwdDir + "/log1.dat"));
}

TEST(KXLogDirectory, DefaultIsClientRootAndRelativeDirsAreRefused) {
    EXPECT_EQ(-1, KXSetLogDirectory(nullptr));
    EXPECT_EQ(-1, KXSetLogDirectory(""));
    EXPECT_EQ(-1, KXSetLogDirectory("relative/dir"));
    std::string dir = MakeTestDir("qb-log-");
    ASSERT_FALSE(dir.empty());
    std::string out = dir + "/stdout.txt";
    std::string xdg = dir + "/xdg";
    // The child sets no log directory, so the default applies. XDG_DATA_HOME changes in the child
    // alone, and exit code 3 reports an unexpected directory.
    ASSERT_EQ(0, RunInChild(out, [&] {
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        InitLog();
        DBG(30, "default place\n");
        char buf[4096];
        KXGetLogDirectory(buf, sizeof buf);
        return std::string(buf) == xdg + "/Quarrybox" ? 0 : 3;
    }));
    // The case creates neither xdg nor the folder in it, so InitLog has to make both levels.
    EXPECT_NE(std::string::npos, ReadFileText(xdg + "/Quarrybox/log1.dat").find("default place"));
    struct stat st;
    ASSERT_EQ(0, stat((xdg + "/Quarrybox").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    KXRmDirRecursive(dir.c_str());
}

}  // namespace
