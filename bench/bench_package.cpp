// Packing and unpacking throughput next to GNU tar on the same trees, in one run:
//   many: QB_BENCH_PKG_FILES files (default 20000) of 4 KiB in 100 folders
//   big:  one file of QB_BENCH_PKG_BIG_MB MiB (default 1024)
// tar writes a real archive file (writing to /dev/null would let it skip reading the files).
// Ours and tar's runs are interleaved (QB_BENCH_PKG_REPS pairs, default 7, else QB_BENCH_REPEATS; the
// order flips every pair) after one untimed run of each, and every timed run starts on a settled
// machine: its output of the run before removed and everything written so far synced to the disk, so
// no run pays for another's write-back. Each pair gives one ratio; medians and spreads are printed.
//   deep: folder streams 100 and 1,000 levels deep, unpacked in interleaved repeats
//         (QB_BENCH_PKG_DEEP_REPS, default 5); the time per MB and per record stays flat as the
//         depth and the size grow when unpacking is linear in the stream's size
// Trees live under QB_BENCH_DIR (default the temp folder) and are removed at the end.
// Quick run: QB_BENCH_PKG_FILES=2000 QB_BENCH_PKG_BIG_MB=64 QB_BENCH_PKG_DEEP_REPS=3 bench_package
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package.h"

// Measures how fast the package library packs and unpacks two generated trees, with GNU tar run as
// a child process on the same data, and how unpacking time behaves as folder nesting deepens.
// Setup builds the trees on first use and shares them through gTrees; the timed bodies leave their
// best times in gBest and the deep runs in gDeep. main prints both tables from those globals once
// the benchmarks have finished, then deletes the scratch root. Pack benchmarks are registered
// ahead of unpack ones, so the unpack runs normally find the packages and archives already
// written.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Falls back to def only when the variable is unset or empty. Other text goes through strtol
// unchecked, so a word without digits gives 0.
long EnvLong(const char* name, long def) {
    const char* v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : def;
}

// Paths of the inputs and of the package and archive made from each. Everything lies under root,
// so removing root at the end clears it all.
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

// Writes n bytes through a buffer of at most 8 MiB, so a 1 GiB file takes 128 writes and never
// sits in memory whole. A failed or short write aborts the run, since later figures would rest on
// a wrong size.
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

// Builds the trees once and returns the same object afterwards, so each benchmark can call it
// first and any subset of them can run alone.
Trees& Setup() {
    if (gTrees) return *gTrees;
    auto* t = new Trees;
    const char* base = getenv("QB_BENCH_DIR");
    std::error_code ec;
    fs::path tmpBase = base && *base ? fs::path(base) : fs::temp_directory_path(ec);
    // Covers both a failed lookup of the temp folder and a QB_BENCH_DIR that is not an existing
    // folder.
    if (ec || !fs::is_directory(tmpBase, ec)) tmpBase = "/tmp";
    std::string tmpl = (tmpBase / "qbbenchpkgXXXXXX").string();
    t->root = mkdtemp(tmpl.data());
    t->letter = t->root + "/letter";
    // The 200 bytes must match the first size that Pack passes for the letter.
    WriteBytes(t->letter, 200, 'L');
    long files = EnvLong("QB_BENCH_PKG_FILES", 20000);
    long bigMb = EnvLong("QB_BENCH_PKG_BIG_MB", 1024);
    t->many = t->root + "/many";
    fs::create_directory(t->many);
    for (long i = 0; i < files; ++i) {
        std::string d = t->many + "/d" + std::to_string(i % 100);
        // The first 100 files land in d0 to d99 in turn, so each folder is made just before its
        // first file; file 100 goes back to d0.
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

// Starts a program found on PATH and waits for it, so the caller's clock covers the child's whole
// life, start-up included. Returns the exit code, or -1 if it could not be started or was ended by
// a signal. The argument strings are taken by value because argv points into them.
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

// Packs the letter plus one tree. Sizes are passed as 32-bit values, so a tree has to stay below 4
// GiB; the default 20000 files come to 81,920,000 bytes. Callers treat a result above 0 as
// success.
int Pack(const Trees& t, bool many) {
    const char* paths[] = {t.letter.c_str(), many ? t.many.c_str() : t.big.c_str()};
    uint32_t sizes[] = {200, static_cast<uint32_t>(many ? t.manyBytes : t.bigBytes)};
    return PackFiles((many ? t.manyPkg : t.bigPkg).c_str(), 2, paths, sizes, nullptr, nullptr,
                     nullptr);
}

// Using -C stores names relative to root, and the archive lies beside the tree rather than inside
// it, so tar does not pick up its own output.
int TarCreate(const Trees& t, bool many) {
    return Run({"tar", "-cf", many ? t.manyTar : t.bigTar, "-C", t.root,
                many ? "many" : "big.bin"});
}

struct Spread {
    double median = 0, lo = 0, hi = 0;
};

Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

struct Pair {
    std::string name;
    uint64_t bytes = 0;
    std::vector<double> qb, tar;  // seconds of each timed run, in pair order
};
std::vector<Pair> gPairs;

// Empties the target so that each unpack creates its files anew instead of replacing those of the
// previous iteration. The folder must exist beforehand because tar changes into it.
void FreshDir(const std::string& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
    fs::create_directory(d);
}

// One run of body after prepare and a sync, timed alone; negative when body failed.
double TimedRun(const std::function<void()>& prepare, const std::function<bool()>& body) {
    prepare();
    sync();
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Interleaved(benchmark::State& state, const std::string& name, uint64_t bytes,
                 const std::function<void()>& prepareQb, const std::function<bool()>& qb,
                 const std::function<void()>& prepareTar, const std::function<bool()>& tar) {
    long reps = EnvLong("QB_BENCH_PKG_REPS", EnvLong("QB_BENCH_REPEATS", 7));
    if (reps < 1) reps = 1;
    Pair pair{name, bytes, {}, {}};
    for (auto _ : state) {
        // The untimed first runs bring the inputs into the cache for both alike.
        if (TimedRun(prepareQb, qb) < 0 || TimedRun(prepareTar, tar) < 0) {
            state.SkipWithError("operation failed");
            return;
        }
        for (long r = 0; r < reps; ++r) {
            double q = 0, t = 0;
            if (r % 2 == 0) {
                q = TimedRun(prepareQb, qb);
                t = TimedRun(prepareTar, tar);
            } else {
                t = TimedRun(prepareTar, tar);
                q = TimedRun(prepareQb, qb);
            }
            if (q < 0 || t < 0) {
                state.SkipWithError("operation failed");
                return;
            }
            pair.qb.push_back(q);
            pair.tar.push_back(t);
        }
        state.SetIterationTime(SpreadOf(pair.qb).median);
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < pair.qb.size(); ++i) ratios.push_back(pair.tar[i] / pair.qb[i]);
    state.counters["ratio"] = SpreadOf(ratios).median;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    gPairs.push_back(std::move(pair));
}

void BM_Pack(benchmark::State& state, bool many) {
    Trees& t = Setup();
    std::string pkg = many ? t.manyPkg : t.bigPkg, ar = many ? t.manyTar : t.bigTar;
    Interleaved(state, many ? "pack.many" : "pack.big", many ? t.manyBytes : t.bigBytes,
                [pkg] { fs::remove(pkg); }, [&t, many] { return Pack(t, many) > 0; },
                [ar] { fs::remove(ar); }, [&t, many] { return TarCreate(t, many) == 0; });
}

void BM_Unpack(benchmark::State& state, bool many) {
    Trees& t = Setup();
    const std::string qbDest = t.root + "/out_qb", tarDest = t.root + "/out_tar";
    const std::string pkg = many ? t.manyPkg : t.bigPkg, ar = many ? t.manyTar : t.bigTar;
    if (!fs::exists(pkg) && Pack(t, many) <= 0) { state.SkipWithError("pack failed"); return; }
    if (!fs::exists(ar) && TarCreate(t, many) != 0) { state.SkipWithError("tar failed"); return; }
    // Each side's earlier output goes before the other side runs, so both write into the same free space.
    auto clear = [qbDest, tarDest] {
        std::error_code ec;
        fs::remove_all(qbDest, ec);
        fs::remove_all(tarDest, ec);
    };
    Interleaved(state, many ? "unpack.many" : "unpack.big", many ? t.manyBytes : t.bigBytes,
                [clear, qbDest] { clear(); FreshDir(qbDest); },
                [qbDest, pkg] { return ExtractPackedFiles(qbDest.c_str(), pkg.c_str(), nullptr, nullptr) == 0; },
                [clear, tarDest] { clear(); FreshDir(tarDest); },
                [tarDest, ar] { return Run({"tar", "-xf", ar, "-C", tarDest}) == 0; });
    clear();
}

// A package of a letter and one folder entry "\\a": a chain of `depth` folders "a", and on the
// way back up `files` files of 2 KiB at every level, so every file record's folder differs from
// the one before it (the order a depth-first listing gives when files come after folders).
struct DeepCase {
    const char* name;
    int depth;
    int files;
    // Size of the folder stream alone, without the package header and the letter.
    uint64_t bytes = 0;
    // Folder and file records, not the end mark: depth 100 with 10 files a level gives 100 + 1000
    // = 1100.
    uint64_t records = 0;
    std::vector<double> seconds;
};

// Lengths inside the folder stream are big-endian, unlike the package header's: 2048 becomes 00 00
// 08 00.
std::string BE32(uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// Builds the package in memory, then writes it out. Each record carries its full path, 2d - 1
// bytes at depth d, so the folder paths of a 1000-level chain alone add up to 1,000,000 bytes.
// That is why results are given per MB and per record.
void WriteDeepPackage(const std::string& path, DeepCase& c) {
    std::string stream = "QB";
    auto rec = [&](char type, const std::string& p) {
        stream += type;
        stream += BE32(static_cast<uint32_t>(p.size()));
        stream += p;
        ++c.records;
    };
    std::string level = "a";
    rec('d', level);
    for (int i = 1; i < c.depth; ++i) {
        level += "\\a";
        rec('d', level);
    }
    const std::string content(2048, 'c');
    for (int i = c.depth; i >= 1; --i) {
        for (int f = 0; f < c.files; ++f) {
            rec('f', level + "\\f" + std::to_string(f));
            stream += BE32(static_cast<uint32_t>(content.size()));
            stream += content;
        }
        // Dropping two characters removes one trailing "\a". At the top level is just "a", and
        // size() - 2 would wrap around to a huge length.
        if (i > 1) level.resize(level.size() - 2);
    }
    stream += 'e';
    std::string letter = "Subject\nBody\n";
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); };
    // Header first, in little-endian: the entry count, then for each entry its name length, name
    // and data size. Name lengths include the terminating NUL, hence 7 for "letter" and 3 for
    // "\a". The data of both entries follows in the same order.
    std::string pkg = le16(2) + le16(7) + std::string("letter", 7) +
                      le32(static_cast<uint32_t>(letter.size())) + le16(3) + std::string("\\a", 3) +
                      le32(static_cast<uint32_t>(stream.size())) + letter + stream;
    c.bytes = stream.size();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(pkg.data(), 1, pkg.size(), f) != pkg.size()) abort();
    fclose(f);
}

std::vector<DeepCase> gDeep;

void BM_UnpackDeep(benchmark::State& state) {
    Trees& t = Setup();
    // The first two cases hold 1000 files each and differ in depth; the third keeps the depth of
    // 1000 and has four times the files. Reassigning the list also clears earlier timings.
    gDeep = {{"depth 100, 10 files a level", 100, 10, 0, 0, {}},
             {"depth 1000, 1 file a level", 1000, 1, 0, 0, {}},
             {"depth 1000, 4 files a level", 1000, 4, 0, 0, {}}};
    std::vector<std::string> pkgs;
    for (size_t i = 0; i < gDeep.size(); ++i) {
        pkgs.push_back(t.root + "/deep" + std::to_string(i) + ".pkg");
        WriteDeepPackage(pkgs.back(), gDeep[i]);
    }
    long reps = EnvLong("QB_BENCH_PKG_DEEP_REPS", 5);
    std::string dest = t.root + "/out_deep";
    for (auto _ : state) {
        // Interleaved: every case once per round, so drift in the machine hits them alike.
        for (long r = 0; r < reps; ++r) {
            for (size_t i = 0; i < gDeep.size(); ++i) {
                state.PauseTiming();
                std::error_code ec;
                fs::remove_all(dest, ec);
                fs::create_directory(dest);
                state.ResumeTiming();
                auto t0 = std::chrono::steady_clock::now();
                if (ExtractPackedFiles(dest.c_str(), pkgs[i].c_str(), nullptr, nullptr) != 0) {
                    // Leaving here skips the clean-up below; main still removes these files along
                    // with root.
                    state.SkipWithError(GetPackageErrorText());
                    return;
                }
                gDeep[i].seconds.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dest, ec);
    for (auto& p : pkgs) fs::remove(p, ec);
}

// Prints nothing if the deep benchmark was filtered out or its first extraction failed.
void PrintDeep() {
    if (gDeep.empty() || gDeep[0].seconds.empty()) return;
    printf("\nunpacking deep folder streams (median of %zu interleaved runs, [min, max]):\n",
           gDeep[0].seconds.size());
    double base = 0;
    for (auto& c : gDeep) {
        std::vector<double> s = c.seconds;
        std::sort(s.begin(), s.end());
        // With an even number of runs this takes the upper of the two middle values.
        double med = s[s.size() / 2];
        double mb = static_cast<double>(c.bytes) / 1048576.0;
        double perMb = med / mb;
        // The first case becomes the yardstick and shows 1.00; if it took 10 ms/MB, a case at 12
        // ms/MB shows 1.20.
        if (base == 0) base = perMb;
        printf("  %-28s %6.2f MB %6llu records  %7.1f ms/MB [%7.1f, %7.1f]  %6.1f us/record  "
               "per MB vs first %.2f\n",
               c.name, mb, static_cast<unsigned long long>(c.records), perMb * 1e3,
               s.front() / mb * 1e3, s.back() / mb * 1e3, med / static_cast<double>(c.records) * 1e6,
               perMb / base);
    }
}

void Register() {
    benchmark::RegisterBenchmark("unpack/quarrybox/deep_folder_streams", BM_UnpackDeep)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    for (bool many : {true, false}) {
        const char* what = many ? "many_4KiB_files" : "one_big_file";
        benchmark::RegisterBenchmark((std::string("pack/quarrybox_vs_tar/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Pack(s, many); })
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("unpack/quarrybox_vs_tar/") + what).c_str(),
                                     [many](benchmark::State& s) { BM_Unpack(s, many); })
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

void PrintRatios() {
    if (!gTrees || gPairs.empty()) return;
    printf("\nthroughput next to tar (median of %zu interleaved pairs [lowest, highest]; ratio = tar's time / "
           "ours, above 1 means faster than tar):\n",
           gPairs[0].qb.size());
    for (const Pair& p : gPairs) {
        double mb = static_cast<double>(p.bytes) / 1048576.0;
        std::vector<double> ratios;
        for (size_t i = 0; i < p.qb.size(); ++i) ratios.push_back(p.tar[i] / p.qb[i]);
        Spread q = SpreadOf(p.qb), t = SpreadOf(p.tar), r = SpreadOf(ratios);
        printf("  %-12s quarrybox %8.1f MiB/s [%8.1f, %8.1f]   tar %8.1f MiB/s [%8.1f, %8.1f]   "
               "ratio %.2f [%.2f, %.2f]\n",
               p.name.c_str(), mb / q.median, mb / q.hi, mb / q.lo, mb / t.median, mb / t.hi, mb / t.lo,
               r.median, r.lo, r.hi);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    PrintDeep();
    // Stays null when no benchmark that needs the trees has run.
    if (gTrees) {
        std::error_code ec;
        fs::remove_all(gTrees->root, ec);
    }
    return 0;
}
