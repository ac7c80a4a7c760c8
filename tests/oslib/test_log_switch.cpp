// The switch between the two log files after a fixed count of lines. It writes two million lines, so it
// runs with the standard-output copy silenced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kxlog.h"
#include "kxos.h"
#include "test_util.h"

namespace {

// The numbers that the lines of a file carry ("n<number>" after the prefix), in file order.
std::vector<long> Numbers(const std::string& path, long* badLines) {
    std::vector<long> numbers;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    *badLines = 0;
    while (std::getline(in, line)) {
        size_t pos = line.find(" L30 n");
        if (pos == std::string::npos) {
            ++*badLines;
            continue;
        }
        numbers.push_back(strtol(line.c_str() + pos + 6, nullptr, 10));
    }
    return numbers;
}

void ExpectRun(const std::vector<long>& numbers, long first, long count) {
    ASSERT_EQ(static_cast<size_t>(count), numbers.size());
    for (long i = 0; i < count; ++i) {
        if (numbers[i] != first + i) {
            ADD_FAILURE() << "line " << i << " carries " << numbers[i] << ", expected " << first + i;
            return;
        }
    }
}

TEST(KXLogSwitch, FilesAlternateAfterExactLineCounts) {
    std::string dir = MakeTestDir("qb-logsw-");
    ASSERT_FALSE(dir.empty());
    // Lines from an earlier run: kept in log1.dat (small), a stale log2.dat is deleted at the switch.
    std::ofstream(dir + "/log1.dat") << "OLD\n";
    std::ofstream(dir + "/log2.dat") << "STALE\n";

    constexpr long kFirst = 1000000;   // lines the file opened at start-up takes
    constexpr long kLater = 1000001;   // lines every switched-to file takes
    constexpr long kTotal = kFirst + kLater + 2;

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(300);
        KXLogSetStdout(false);
        KXSetLogDirectory(dir.c_str());
        InitLog();
        for (long n = 1; n <= kTotal; ++n) DBG(30, "n%ld\n", n);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    long bad1 = 0, bad2 = 0;
    std::vector<long> log1 = Numbers(dir + "/log1.dat", &bad1);
    std::vector<long> log2 = Numbers(dir + "/log2.dat", &bad2);
    // log1.dat: emptied by the second switch, it holds the last two lines only.
    EXPECT_EQ(0, bad1);
    ExpectRun(log1, kFirst + kLater + 1, 2);
    // log2.dat: created anew by the first switch; the triggering line is its first.
    EXPECT_EQ(0, bad2);
    ExpectRun(log2, kFirst + 1, kLater);
    KXRmDirRecursive(dir.c_str());
}

// When the switch cannot open its file, the failure and every later line still reach standard output,
// and nothing is written to a file that is not open.
TEST(KXLogSwitch, FailedSwitchGoesOnWithStandardOutput) {
    std::string dir = MakeTestDir("qb-logsw-");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, mkdir((dir + "/log2.dat").c_str(), 0700));  // neither deletable nor openable as a file
    std::string out = dir + "/stdout.txt";
    constexpr long kTotal = 1000003;

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(300);
        if (!freopen(out.c_str(), "w", stdout)) _exit(90);
        KXSetLogDirectory(dir.c_str());
        InitLog();
        for (long n = 1; n <= kTotal; ++n) DBG(30, "n%ld\n", n);
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    long bad = 0;
    std::vector<long> log1 = Numbers(dir + "/log1.dat", &bad);
    EXPECT_EQ(0, bad);
    ExpectRun(log1, 1, 1000000);
    std::vector<long> all = Numbers(out, &bad);
    EXPECT_EQ(1, bad);  // the "Error str: [...]" line
    ExpectRun(all, 1, kTotal);
    std::ifstream in(out);
    std::string line, errorLine;
    while (std::getline(in, line))
        if (line.find("Error str: [") != std::string::npos) errorLine = line;
    EXPECT_NE(std::string::npos, errorLine.find(" L40 Error str: [")) << errorLine;
    KXRmDirRecursive(dir.c_str());
}

}  // namespace
