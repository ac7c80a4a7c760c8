// The engine's peak memory with 50 downloads at once: a headless engine with 10 accounts (5 transfer
// slots each) receives 5 messages per account from the test service, all waiting at its first poll,
// and unpacks them. Printed: the engine process's peak resident size (VmHWM) for each package size,
// and how many downloads were seen running at the same time. The router holds every reply back a
// little, so that the downloads overlap as they would over a real network.
//
// QB_BENCH_MEM_MIB: package sizes in MiB, comma-separated (default "1,16"); QB_BENCH_MEM_JOBS: the
// number of messages (default 50, at most 50). QB_BENCH_MEM_TRACE=1 prints each rise of the peak,
// QB_BENCH_MEM_SMAPS=FILE keeps the engine's memory map at the peak. Arguments are ignored.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "engine_runner.h"
#include "helpers.h"
#include "package.h"
#include "peer.h"
#include "test_util.h"

namespace {

using engine_runner::EngineProcess;

constexpr int kAccounts = 10;
constexpr int kSlots = 5;

// The engine's peak so far; -1 before the runner has replaced the forked copy of this program, whose
// pages are this program's.
long PeakKb(pid_t pid) {
    std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    if (status.compare(0, 21, "Name:\tqb_engine_runne") != 0) return -1;
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

bool IsFile(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Base64(const std::string& bytes) {
    int cap = static_cast<int>(bytes.size() / 3 * 4 + 8);
    std::string out(static_cast<size_t>(cap), '\0');
    if (Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), out.data(),
                     &cap) != 1)
        return "";
    out.resize(strnlen(out.c_str(), out.size()));
    return out;
}

// One run: returns the engine's peak in KiB (-1 on a failure) and the most downloads seen at once.
long RunOnce(TestPeer& peer, const std::string& base, double mib, int jobs, int* mostAtOnce) {
    *mostAtOnce = 0;
    peer.Reset();
    const std::string run = base + "/" + std::to_string(static_cast<long>(mib * 1024)) + "KiB";
    const std::string root = run + "/root", src = run + "/src";
    mkdir(run.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    mkdir(src.c_str(), 0755);

    // The package: a letter and one file of random bytes.
    std::string big(static_cast<size_t>(mib * (1 << 20)), '\0');
    std::mt19937 gen(static_cast<unsigned>(big.size()));
    for (auto& c : big) c = static_cast<char>(gen());
    WriteFileText(src + "/letter", "Memory run\nfifty at once\n");
    WriteFileText(src + "/big.bin", big);
    std::vector<std::string> paths = {src + "/letter", src + "/big.bin"};
    std::vector<const char*> cpaths = {paths[0].c_str(), paths[1].c_str()};
    std::vector<uint32_t> sizes = {static_cast<uint32_t>(ReadFileText(paths[0]).size()),
                                   static_cast<uint32_t>(big.size())};
    const std::string package = src + "/data";
    if (PackFiles(package.c_str(), 2, cpaths.data(), sizes.data(), nullptr, nullptr, nullptr) <= 0) {
        fprintf(stderr, "packing failed: %s\n", GetPackageErrorText());
        return -1;
    }
    std::string plain64 = Base64(ReadFileText(package));
    std::string().swap(big);

    std::ostringstream accounts;
    std::vector<std::string> emails;
    for (int a = 0; a < kAccounts; ++a) {
        std::string email = "m" + std::to_string(a) + "@x.test";
        std::string uid = peer.CreateAccount(email, "pw" + std::to_string(a));
        if (uid.empty()) return -1;
        accounts << email << '\t' << email << "/PC\tpw" << a << '\t' << uid << '\n';
        emails.push_back(email);
    }
    WriteFileText(root + "/kxaccounts.info", accounts.str());
    for (int j = 0; j < jobs; ++j) {
        const std::string& to = emails[static_cast<size_t>(j % kAccounts)];
        if (peer.Deliver("{\"to\": \"" + to + "\", \"job\": {\"SenderAcct\": \"s@x.test/PC\"}, \"plain_b64\": \"" +
                         plain64 + "\"}")
                .empty())
            return -1;
    }
    std::string().swap(plain64);
    peer.Fault(R"({"target":"router","kind":"delay","ms":2,"on":"download","count":-1})");

    EngineProcess engine;
    if (!engine.Start({"--root", root})) return -1;
    auto filed = [&](const std::string& email, int* running) {
        int done = 0;
        const std::string acct = root + "/" + email;
        for (const std::string& id : Entries(acct + "/Inbox"))
            if (IsFile(acct + "/Inbox/" + id + "/files/big.bin") && !IsFile(acct + "/Inbox/" + id + "/data")) ++done;
        for (const std::string& id : Entries(acct + "/Incoming"))
            if (IsFile(acct + "/Incoming/" + id + "/data")) ++*running;
        return done;
    };
    long peak = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    for (;;) {
        int done = 0, running = 0;
        for (const std::string& e : emails) done += filed(e, &running);
        *mostAtOnce = std::max(*mostAtOnce, running);
        const long now = PeakKb(engine.pid());
        if (now > peak && getenv("QB_BENCH_MEM_SMAPS"))  // where the memory sits at the peak, for a look
            WriteFileText(getenv("QB_BENCH_MEM_SMAPS"), ReadFileText("/proc/" + std::to_string(engine.pid()) + "/smaps"));
        if (now > peak + 4096 && getenv("QB_BENCH_MEM_TRACE"))
            fprintf(stderr, "peak %ld KiB with %d running, %d done\n", now, running, done);
        peak = std::max(peak, now);
        if (done >= jobs) break;
        if (std::chrono::steady_clock::now() > end || !engine.running()) {
            fprintf(stderr, "only %d of %d messages arrived\n", done, jobs);
            engine.Kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peak = std::max(peak, PeakKb(engine.pid()));
    engine.Stop();
    peer.ClearFaults();
    RemoveTestTree(run);
    return peak;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    if (engine_runner::RunnerPath().empty()) {
        fprintf(stderr, "qb_engine_runner is not built\n");
        return 1;
    }
    const char* sizesEnv = getenv("QB_BENCH_MEM_MIB");
    const char* jobsEnv = getenv("QB_BENCH_MEM_JOBS");
    int jobs = jobsEnv ? atoi(jobsEnv) : kAccounts * kSlots;
    jobs = std::clamp(jobs, 1, kAccounts * kSlots);
    std::vector<double> sizes;
    std::stringstream list(sizesEnv ? sizesEnv : "1,16");
    for (std::string item; std::getline(list, item, ',');)
        if (atof(item.c_str()) > 0) sizes.push_back(atof(item.c_str()));

    TestPeer peer;
    if (!peer.Start()) return 1;
    peer.PointClientAtPeer();
    setenv("QUARRYBOX_PollInterval", "1", 1);
    setenv("QUARRYBOX_WorkerTickMillis", "50", 1);
    const std::string base = MakeTestDir("qb_bench_mem_");
    if (base.empty()) return 1;
    int status = 0;
    printf("engine peak memory (VmHWM), %d downloads of one package each, %d accounts of %d slots (goal < 64 MB):\n",
           jobs, kAccounts, kSlots);
    for (double mib : sizes) {
        int most = 0;
        long kb = RunOnce(peer, base, mib, jobs, &most);
        if (kb < 0) {
            printf("  %6g MiB packages: run failed\n", mib);
            status = 1;
            continue;
        }
        printf("  %6g MiB packages: peak %.1f MB (%ld KiB), at most %d downloads seen at once\n", mib,
               kb * 1024.0 / 1e6, kb, most);
        fflush(stdout);
    }
    peer.Stop();
    RemoveTestTree(base);
    return status;
}
