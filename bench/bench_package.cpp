// Packing and unpacking throughput next to GNU tar on the same trees, in one run:
//   many: QB_BENCH_PKG_FILES files (default 20000) of 4 KiB in 100 folders
//   big:  one file of QB_BENCH_PKG_BIG_MB MiB (default 1024)
// tar writes a real archive file (writing to /dev/null would let it skip reading the files).
// Trees live under QB_BENCH_DIR (default the temp folder) and are removed at the end.
// Quick run: QB_BENCH_PKG_FILES=2000 QB_BENCH_PKG_BIG_MB=64 bench_package
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

long EnvLong(const char* name, long def) {
    const char* v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : def;
}

struct Trees {
    std::string root;
    std::string letter;
    std::string many;     // folder of many small files
    std::string big;      // one large file
    std::string manyPkg, bigPkg, manyTar, bigTar;
    uint64_t manyBytes = 0, bigBytes = 0;
    uint32_t manySize = 0, bigSize = 0;
};

Trees* gTrees = nullptr;
std::map<std::string, double> gBest;  // seconds, best iteration of each benchmark

void WriteBytes(const std::string& path, size_t n, char fill) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    std::vector<char> buf(n < (8u << 20) ? n : (8u << 20), fill);
    size_t left = n;
    while (left > 0) {
        size_t take = left < buf.size() ? left : buf.size();
        for (size_t i = 0; i < take; i += 4096) buf[i] = static_cast<char>(left + i);
        if (write(fd, buf.data(), take) != static_cast<ssize_t>(take)) abort();
        left -= take;
    }
    close(fd);
}

Trees& Setup() {
    if (gTrees) return *gTrees;
    auto* t = new Trees;
    const char* base = getenv("QB_BENCH_DIR");
    std::string tmpl = (fs::path(base && *base ? base : fs::temp_directory_path().c_str()) /
                        "qbbenchpkgXXXXXX").string();
    t->root = mkdtemp(tmpl.data());
    t->letter = t->root + "/letter";
    WriteBytes(t->letter, 200, 'L');
    long files = EnvLong("QB_BENCH_PKG_FILES", 20000);
    long bigMb = EnvLong("QB_BENCH_PKG_BIG_MB", 1024);
    t->many = t->root + "/many";
    fs::create_directory(t->many);
    for (long i = 0; i < files; ++i) {
        std::string d = t->many + "/d" + std::to_string(i % 100);
        if (i < 100) fs::create_directory(d);
        WriteBytes(d + "/f" + std::to_string(i), 4096, 'm');
    }
    t->manyBytes = static_cast<uint64_t>(files) * 4096;
    t->big = t->root + "/big.bin";
    t->bigBytes = static_cast<uint64_t>(bigMb) << 20;
    WriteBytes(t->big, static_cast<size_t>(t->bigBytes), 'b');
    t->manyPkg = t->root + "/many.pkg";
    t->bigPkg = t->root + "/big.pkg";
    t->manyTar = t->root + "/many.tar";
    t->bigTar = t->root + "/big.tar";
    gTrees = t;
    return *t;
}

int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Pack(const Trees& t, bool many) {
    const char* paths[] = {t.letter.c_str(), many ? t.many.c_str() : t.big.c_str()};
    uint32_t sizes[] = {200, static_cast<uint32_t>(many ? t.manyBytes : t.bigBytes)};
    return PackFiles((many ? t.manyPkg : t.bigPkg).c_str(), 2, paths, sizes, nullptr, nullptr,
                     nullptr);
}

int TarCreate(const Trees& t, bool many) {
    return Run({"tar", "-cf", many ? t.manyTar : t.bigTar, "-C", t.root,
                many ? "many" : "big.bin"});
}

void Timed(benchmark::State& state, const std::string& name, uint64_t bytes,
           const std::function<void()>& prepare, const std::function<bool()>& body) {
    double best = 1e30;
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError("operation failed");
            return;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    gBest[name] = best;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void FreshDir(const std::string& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
    fs::create_directory(d);
}

void BM_Pack(benchmark::State& state, bool many, bool tar) {
    Trees& t = Setup();
    std::string name = std::string(tar ? "tar" : "qb") + (many ? ".pack.many" : ".pack.big");
    Timed(state, name, many ? t.manyBytes : t.bigBytes, [] {},
          [&] { return tar ? TarCreate(t, many) == 0 : Pack(t, many) > 0; });
}

void BM_Unpack(benchmark::State& state, bool many, bool tar) {
    Trees& t = Setup();
    std::string name = std::string(tar ? "tar" : "qb") + (many ? ".unpack.many" : ".unpack.big");
    std::string dest = t.root + (tar ? "/out_tar" : "/out_qb");
    const std::string& pkg = many ? t.manyPkg : t.bigPkg;
    const std::string& ar = many ? t.manyTar : t.bigTar;
    if (!fs::exists(pkg) && Pack(t, many) <= 0) { state.SkipWithError("pack failed"); return; }
    if (!fs::exists(ar) && TarCreate(t, many) != 0) { state.SkipWithError("tar failed"); return; }
    Timed(state, name, many ? t.manyBytes : t.bigBytes, [&] { FreshDir(dest); },
          [&] {
              return tar ? Run({"tar", "-xf", ar, "-C", dest}) == 0
                         : ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr) == 0;
          });
    std::error_code ec;
    fs::remove_all(dest, ec);
}

void Register() {
    for (bool many : {true, false}) {
        const char* what = many ? "many_4KiB_files" : "one_big_file";
        int iters = many ? 3 : 2;
        benchmark::RegisterBenchmark((std::string("pack/quarrybox/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Pack(s, many, false); })
            ->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("pack/tar/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Pack(s, many, true); })
            ->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("unpack/quarrybox/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Unpack(s, many, false); })
            ->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("unpack/tar/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Unpack(s, many, true); })
            ->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

void PrintRatios() {
    if (!gTrees) return;
    printf("\nthroughput, best iteration (quarrybox / tar; above 1 means faster than tar):\n");
    for (const char* op : {"pack.many", "unpack.many", "pack.big", "unpack.big"}) {
        auto q = gBest.find(std::string("qb.") + op), t = gBest.find(std::string("tar.") + op);
        if (q == gBest.end() || t == gBest.end()) continue;
        bool many = std::string(op).find("many") != std::string::npos;
        double mb = static_cast<double>(many ? gTrees->manyBytes : gTrees->bigBytes) / 1048576.0;
        printf("  %-12s quarrybox %8.1f MiB/s   tar %8.1f MiB/s   ratio %.2f\n", op,
               mb / q->second, mb / t->second, t->second / q->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    if (gTrees) {
        std::error_code ec;
        fs::remove_all(gTrees->root, ec);
    }
    return 0;
}
