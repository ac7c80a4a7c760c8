// Upload and download of one package through a loopback data router (the in-process test router) that
// holds every reply back by 1, 5 or 20 ms, against the protocol's stop-and-wait limit.
//
// The limit is the bytes one exchange carries (8192 per upload segment, 76032 per download reply) over
// the round trip of an empty exchange (a resume query) at the same delay. Each repeat times a whole
// transfer as the user waits for it (connection, login, every step, and for a download the final
// flush to disk), then measures the round trip again: transfer, round trip, transfer, round trip, ...
// so that both see the same machine. Each repeat gives one ratio; the median and the spread (lowest
// and highest) are printed, with the medians of throughput, limit, round trip and final step.
//
// QB_BENCH_EXCHANGES: exchanges of a transfer at 1 ms (default 1000; at d ms 1000 / d, at least a
// tenth of it and at least 40), QB_BENCH_REPEATS: repeats per case (default 5).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/engine/test_data_router_fake.h"
#include "client_globals.h"
#include "crypto.h"
#include "data_router.h"
#include "drsock.h"
#include "jobstru.h"
#include "proxy_values.h"
#include "worker.h"

namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";
constexpr uint32_t kReplySize = DR_MAX_REPLY_SIZE;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long EnvLong(const char* name, long fallback, long lowest) {
    const char* env = getenv(name);
    long v = env ? strtol(env, nullptr, 10) : fallback;
    return v < lowest ? lowest : v;
}

struct Spread {
    double median, lo, hi;
};
Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, 0};
    size_t n = v.size();
    double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {med, v.front(), v.back()};
}

class Workspace {
public:
    Workspace() {
        char tmpl[] = "/tmp/qb_bench_transfer_XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        SetKXRootDir(dir_.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
    }
    ~Workspace() {
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return !dir_.empty(); }
    std::string data() const { return dir_ + "/data"; }

    JobStru* MakeJob(int port, int uIndex, uint32_t size) const {
        JobStru* j = NewJobStru();
        snprintf(j->jobId, kJobIdSize, "1001");
        snprintf(j->senderAcct, kJobTextSize, "a@x/PC");
        j->nReceivers = 1;
        snprintf(j->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(j->dataRouterIp, kJobTextSize, "127.0.0.1");
        j->dataRouterPort = port;
        j->encryptalg = ENCALG_AES;
        snprintf(j->encryptkey, kJobKeySize, "%s", kKey);
        j->fileSize = size;
        j->uIndex = uIndex;
        snprintf(j->workDir, kJobPathSize, "%s", dir_.c_str());
        return j;
    }

private:
    std::string dir_;
};

Workspace& Space() {
    static Workspace w;
    return w;
}

void Finish(JobStru* job) {
    CleanupConnection(job);
    CloseJobDataFile(job);
    DeleteJobStru(&job);
}

// Steps as the worker runs them, from the connection to the step that ends the transfer. Returns the
// whole time (0 on a failure); *lastStep gets the time of that final step, *medianStep the median of
// all steps.
double Drive(JobStru* job, double* lastStep, double* medianStep) {
    const auto start = Clock::now();
    std::vector<double> steps;
    for (;;) {
        int withLogin = job->dataSock == -1 ? 1 : 0;
        if (job->dataSock == -1 && ConnectDataSock(job) != 0) return 0;
        const auto t0 = Clock::now();
        int s = job->uIndex == -1 ? UploadFileSegment(job, withLogin) : DownloadFileSegment(job, withLogin);
        steps.push_back(Seconds(t0));
        if (s < 0) return 0;
        if (s == JOB_STATUS_TRANSFERRED) {
            *lastStep = steps.back();
            *medianStep = SpreadOf(steps).median;
            return Seconds(start);
        }
    }
}

// Median round trip of an empty exchange (the resume query) through a router with this delay.
double RoundTrip(int delayMs) {
    Workspace& w = Space();
    fake_router::Router router;
    router.SetDelayMs(delayMs);
    std::ofstream(w.data(), std::ios::binary | std::ios::trunc).write("x", 1);
    JobStru* job = w.MakeJob(router.port(), -1, 1);
    std::vector<double> times;
    if (ConnectDataSock(job) == 0) {
        for (int i = 0; i < 21; ++i) {
            job->fileOffset = DR_OFFSET_UNKNOWN;
            const auto t0 = Clock::now();
            if (UploadFileSegment(job, i == 0 ? 1 : 0) != 0) break;
            if (i > 0) times.push_back(Seconds(t0));  // the first one also carried the login
        }
    }
    Finish(job);
    return SpreadOf(times).median;
}

std::vector<std::string>& Summary() {
    static std::vector<std::string> lines;
    return lines;
}

void BM_Transfer(benchmark::State& state, bool upload, int delayMs) {
    Workspace& w = Space();
    if (!w.ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const long base = EnvLong("QB_BENCH_EXCHANGES", 1000, 10);
    // At least 40: the one exchange a transfer adds (the resume query, the empty last reply) is then
    // at most a fortieth of it.
    const long exchanges = std::max(base / delayMs, std::max(base / 10, 40L));
    const int repeats = static_cast<int>(EnvLong("QB_BENCH_REPEATS", 5, 1));
    const uint32_t perExchange = upload ? DR_UPLOAD_SEGMENT_SIZE : kReplySize;
    const size_t bytes = static_cast<size_t>(exchanges) * perExchange;

    std::vector<unsigned char> plain(bytes), wire;
    uint32_t x = 12345;
    for (auto& b : plain) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    wire = plain;
    {
        JobStru* j = w.MakeJob(0, -1, 0);
        j->fileOffset = 0;
        EncryptBlock(j, wire.data(), static_cast<int>(wire.size()));
        DeleteJobStru(&j);
    }

    std::vector<double> ratios, rates, limits, rtts, lasts, times, steps;
    for (auto _ : state) {
        for (int r = 0; r < repeats; ++r) {
            auto router = std::make_unique<fake_router::Router>();
            router->SetDelayMs(delayMs);
            if (upload) {
                std::ofstream(w.data(), std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
            } else {
                unlink(w.data().c_str());
                router->SetServed(wire, kReplySize);
            }
            JobStru* job = w.MakeJob(router->port(), upload ? -1 : 1, static_cast<uint32_t>(bytes));
            double last = 0, step = 0;
            const double t = Drive(job, &last, &step);
            Finish(job);
            bool ok = t > 0;
            if (ok && upload) ok = router->held() == wire;
            if (ok && !upload) {
                std::ifstream in(w.data(), std::ios::binary);
                std::vector<unsigned char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                ok = got == plain;
            }
            router.reset();
            if (!ok) {
                state.SkipWithError("transfer failed or arrived changed");
                return;
            }
            const double rtt = RoundTrip(delayMs);
            const double rate = bytes / t / (1 << 20);
            const double limit = rtt > 0 ? perExchange / rtt / (1 << 20) : 0;
            times.push_back(t);
            rates.push_back(rate);
            limits.push_back(limit);
            rtts.push_back(rtt);
            lasts.push_back(last);
            steps.push_back(step);
            ratios.push_back(limit > 0 ? rate / limit : 0);
        }
        state.SetIterationTime(SpreadOf(times).median);
    }
    const Spread ratio = SpreadOf(ratios);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_lo"] = ratio.lo;
    state.counters["ratio_hi"] = ratio.hi;
    state.counters["MiB_per_s"] = SpreadOf(rates).median;
    state.counters["limit_MiB_per_s"] = SpreadOf(limits).median;
    state.counters["rtt_us"] = SpreadOf(rtts).median * 1e6;
    state.counters["last_step_ms"] = SpreadOf(lasts).median * 1e3;
    state.counters["step_us"] = SpreadOf(steps).median * 1e6;
    char line[320];
    snprintf(line, sizeof line,
             "%-8s %2d ms: ratio %.3f (spread %.3f .. %.3f over %d repeats; %ld exchanges, %.1f MiB/s of "
             "%.1f limit, round trip %.0f us, step %.0f us, final step %.2f ms)",
             upload ? "upload" : "download", delayMs, ratio.median, ratio.lo, ratio.hi, repeats, exchanges,
             SpreadOf(rates).median, SpreadOf(limits).median, SpreadOf(rtts).median * 1e6,
             SpreadOf(steps).median * 1e6, SpreadOf(lasts).median * 1e3);
    Summary().push_back(line);
}

}  // namespace

int main(int argc, char** argv) {
    for (bool upload : {true, false}) {
        for (int delay : {1, 5, 20}) {
            std::string name = std::string(upload ? "BM_Upload" : "BM_Download") + "/" + std::to_string(delay) + "ms";
            benchmark::RegisterBenchmark(name.c_str(), [upload, delay](benchmark::State& s) {
                BM_Transfer(s, upload, delay);
            })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nstop-and-wait ratio (goal >= 0.90), median of interleaved repeats:\n");
    for (const std::string& l : Summary()) printf("  %s\n", l.c_str());
    return 0;
}
