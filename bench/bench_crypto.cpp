// Package-data encryption and file checksum against their plain OpenSSL / read() baselines.
// Prints a summary line per pair: "ratio <ours>/<baseline> = x.xx (goal >= g)".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto.h"
#include "helpers.h"

namespace {

constexpr size_t kBufSize = 1 << 20;     // one encryption call
constexpr size_t kSegment = 8192;        // one upload segment
constexpr size_t kFileSize = 64u << 20;  // checksum file, read from the page cache

// Holds zeros until the first call of Buffer() fills it, so that call must come before any use of
// the key.
unsigned char gKey[16];

std::vector<unsigned char>& Buffer() {
    // Built once and shared by both encryption benchmarks. They encrypt it in place, so each pass
    // works on the output of the one before.
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(kBufSize);
        RAND_bytes(b.data(), static_cast<int>(b.size()));
        RAND_bytes(gKey, sizeof gKey);
        return b;
    }();
    return buf;
}

JobStru* AesJob() {
    // Called for its side effect of filling gKey.
    Buffer();
    JobStru* job = NewJobStru();
    job->encryptalg = ENCALG_AES;
    int cap = kJobKeySize;
    // The job takes its key as Base64 text: 16 bytes become 24 characters. cap passes in the room
    // available.
    Base64Encode(gKey, 16, job->encryptkey, &cap);
    job->fileOffset = 0;
    return job;
}

void BM_EncryptBlock(benchmark::State& state) {
    std::vector<unsigned char>& buf = Buffer();
    JobStru* job = AesJob();
    const size_t seg = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // Each pass covers the whole 1 MiB: 128 calls with 8192-byte segments, or one call with
        // the full size. Comparing the two shows what the cost per call adds.
        for (size_t off = 0; off < buf.size(); off += seg)
            EncryptBlock(job, buf.data() + off, static_cast<int>(std::min(seg, buf.size() - off)));
        benchmark::DoNotOptimize(buf.data());
    }
    // This yields the bytes_per_second counter that RatioReporter collects; without it no ratio
    // could be printed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
    DeleteJobStru(&job);
}

void BM_EvpAesCtr(benchmark::State& state) {
    std::vector<unsigned char>& buf = Buffer();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {};
    // The context is set up once outside the timed loop, so the baseline measures encryption
    // alone. It uses the same key and buffer as BM_EncryptBlock.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, gKey, iv);
    const size_t seg = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        for (size_t off = 0; off < buf.size(); off += seg) {
            int outl = 0;
            size_t len = std::min(seg, buf.size() - off);
            // CTR mode gives as many bytes as it takes, so the output can go over the input.
            EVP_EncryptUpdate(ctx, buf.data() + off, &outl, buf.data() + off, static_cast<int>(len));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// Creates the file on the first call and returns the same path afterwards. The file stays on disk
// until main unlinks it.
std::string& ChecksumFile() {
    static std::string path = [] {
        char tmpl[] = "/tmp/qb_bench_checksum_XXXXXX";
        int fd = mkstemp(tmpl);
        std::vector<unsigned char> chunk(1 << 20);
        RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
        // Writes the same random 1 MiB 64 times, which reaches 64 MiB without generating that much
        // random data.
        for (size_t done = 0; done < kFileSize; done += chunk.size())
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

void BM_GetFileChecksum(benchmark::State& state) {
    // Fetched before the loop, so creating the file is not timed.
    const std::string& path = ChecksumFile();
    char text[257];
    for (auto _ : state) {
        GetFileChecksum(path.c_str(), text, sizeof text);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_PlainRead(benchmark::State& state) {
    const std::string& path = ChecksumFile();
    std::unique_ptr<unsigned char[]> buf(new unsigned char[256 * 1024]);
    for (auto _ : state) {
        // Reopened on every pass to start again at offset 0; otherwise the second pass would read
        // nothing.
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buf.get(), 256 * 1024) > 0) benchmark::DoNotOptimize(buf.get());
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// Arg adds its value to the benchmark's name, giving BM_EncryptBlock/8192 and
// BM_EncryptBlock/1048576. main builds the same names for its lookups, so a change to the
// arguments must be made there too.
BENCHMARK(BM_EncryptBlock)->Arg(kSegment)->Arg(kBufSize);
BENCHMARK(BM_EvpAesCtr)->Arg(kSegment)->Arg(kBufSize);
BENCHMARK(BM_PlainRead);
BENCHMARK(BM_GetFileChecksum);

// Remembers each run's throughput so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // A later run with the same name replaces the earlier rate.
            if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
        }
        // Hands the runs on to the base class, which prints the normal console table.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const std::string& ours, const std::string& base, double goal) {
        // A benchmark left out by a command-line filter has no rate, and its pair is then skipped
        // silently. The count checks come first because rate_[...] would insert a zero entry for a
        // missing name.
        if (!rate_.count(ours) || !rate_.count(base) || rate_[base] <= 0) return;
        // Rates of 2.4 and 3.0 GB/s give 0.80, which just meets a goal of 0.8. A miss changes the
        // printed word but not the exit status.
        double ratio = rate_[ours] / rate_[base];
        printf("ratio %s / %s = %.2f (goal >= %.2f) %s\n", ours.c_str(), base.c_str(), ratio, goal,
               ratio >= goal ? "OK" : "BELOW GOAL");
    }

private:
    std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Must come before the PrintRatio calls, since the rates are gathered during this run.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string seg = std::to_string(kSegment), whole = std::to_string(kBufSize);
    reporter.PrintRatio("BM_EncryptBlock/" + seg, "BM_EvpAesCtr/" + seg, 0.8);
    reporter.PrintRatio("BM_EncryptBlock/" + whole, "BM_EvpAesCtr/" + whole, 0.8);
    reporter.PrintRatio("BM_GetFileChecksum", "BM_PlainRead", 0.5);
    // Comes after the run because both file benchmarks read this one file.
    unlink(ChecksumFile().c_str());
    benchmark::Shutdown();
    return 0;
}
