// The switch between the two log files after a fixed count of lines. It writes two million lines, so it
// runs with the standard-output copy silenced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "kxlog.h"
#include "kxos.h"

namespace {

std::string MakeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qb-logsw-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return std::string();
    return buf.data();
}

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

TEST(LogSwitch, FilesAlternateAfterExactLineCounts) {
    std::string dir = MakeTempDir();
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

}  // namespace
