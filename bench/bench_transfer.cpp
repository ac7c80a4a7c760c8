// Upload and download of one package through a loopback data router (the in-process test router), with
// and without a delay the router adds to every reply.
//
// For the delayed runs the counters compare the throughput with the protocol's stop-and-wait limit:
// the bytes one exchange carries (8192 per upload segment, the reply size per download request) divided
// by the measured round trip of an empty exchange (a resume query) at the same delay.
//
// QB_BENCH_MIB sets the package size in MiB (64 by default; e.g. QB_BENCH_MIB=4 for a quick run).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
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
constexpr uint32_t kReplySize = 76032;

size_t PackageBytes() {
    const char* env = getenv("QB_BENCH_MIB");
    long mib = env ? strtol(env, nullptr, 10) : 64;
    if (mib < 1) mib = 1;
    return static_cast<size_t>(mib) << 20;
}

struct Setup {
    std::string dir;
    std::vector<unsigned char> plain, wire;

    Setup() {
        char tmpl[] = "/tmp/qb_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        SetKXRootDir(dir.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
        plain.resize(PackageBytes());
        uint32_t x = 12345;
        for (auto& b : plain) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(x >> 24);
        }
        JobStru* j = MakeJob(0, -1);
        wire = plain;
        j->fileOffset = 0;
        EncryptBlock(j, wire.data(), static_cast<int>(wire.size()));
        DeleteJobStru(&j);
    }
    ~Setup() {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    JobStru* MakeJob(int port, int uIndex) const {
        JobStru* j = NewJobStru();
        snprintf(j->jobId, kJobIdSize, "1001");
        snprintf(j->senderAcct, kJobTextSize, "a@x/PC");
        j->nReceivers = 1;
        snprintf(j->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(j->dataRouterIp, kJobTextSize, "127.0.0.1");
        j->dataRouterPort = port;
        j->encryptalg = ENCALG_AES;
        snprintf(j->encryptkey, kJobKeySize, "%s", kKey);
        j->fileSize = static_cast<uint32_t>(plain.size());
        j->uIndex = uIndex;
        snprintf(j->workDir, kJobPathSize, "%s", dir.c_str());
        return j;
    }
};

Setup& TheSetup() {
    static Setup s;
    return s;
}

// Steps until the transfer ends; failures abort the run. *lastStep gets the time of the step that ended
// it (for a download: the empty reply and the package's flush to disk).
bool Drive(JobStru* job, double* lastStep) {
    for (;;) {
        int withLogin = job->dataSock == -1 ? 1 : 0;
        if (job->dataSock == -1 && ConnectDataSock(job) == -1) return false;
        auto t0 = std::chrono::steady_clock::now();
        int s = job->uIndex == -1 ? UploadFileSegment(job, withLogin) : DownloadFileSegment(job, withLogin);
        if (s < 0) return false;
        if (s == JOB_STATUS_TRANSFERRED) {
            *lastStep = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return true;
        }
    }
}

void Finish(JobStru* job) {
    CleanupConnection(job);
    CloseJobDataFile(job);
    DeleteJobStru(&job);
}

// Median round trip of an empty exchange (the resume query) at the router's delay, in seconds.
double MeasureRoundTrip(int delayMs) {
    Setup& s = TheSetup();
    fake_router::Router router;
    router.SetDelayMs(delayMs);
    std::ofstream(s.dir + "/data", std::ios::binary).write("x", 1);
    JobStru* job = s.MakeJob(router.port(), -1);
    job->fileSize = 1;
    std::vector<double> times;
    if (ConnectDataSock(job) == 0) {
        for (int i = 0; i < 41; ++i) {
            job->fileOffset = DR_OFFSET_UNKNOWN;
            auto t0 = std::chrono::steady_clock::now();
            if (UploadFileSegment(job, i == 0 ? 1 : 0) != 0) break;
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    Finish(job);
    if (times.size() < 2) return 0;
    times.erase(times.begin());  // the first one also carried the login
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// seconds: the whole transfer; lastStep: its final step (for a download the flush to disk, which the
// stop-and-wait limit does not cover, so the ratio leaves it out).
void Report(benchmark::State& state, double seconds, double lastStep, size_t bytes, int delayMs,
            double exchangeBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["MiB_per_s"] = bytes / seconds / (1 << 20);
    state.counters["last_step_ms"] = lastStep * 1e3;
    if (delayMs > 0) {
        double rtt = MeasureRoundTrip(delayMs);
        double limit = rtt > 0 ? exchangeBytes / rtt / (1 << 20) : 0;
        double steps = bytes / std::max(seconds - lastStep, 1e-9) / (1 << 20);
        state.counters["rtt_us"] = rtt * 1e6;
        state.counters["limit_MiB_per_s"] = limit;
        state.counters["ratio"] = limit > 0 ? steps / limit : 0;
    }
}

void BM_Upload(benchmark::State& state) {
    Setup& s = TheSetup();
    const int delayMs = static_cast<int>(state.range(0));
    std::ofstream(s.dir + "/data", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(s.plain.data()), static_cast<std::streamsize>(s.plain.size()));
    double total = 0, last = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto router = std::make_unique<fake_router::Router>();
        router->SetDelayMs(delayMs);
        JobStru* job = s.MakeJob(router->port(), -1);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        bool ok = Drive(job, &last);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (!ok || router->held().size() != s.wire.size()) state.SkipWithError("upload failed");
        Finish(job);
        router.reset();
        state.ResumeTiming();
    }
    Report(state, total / static_cast<double>(state.iterations()), last, s.plain.size(), delayMs, DR_UPLOAD_SEGMENT_SIZE);
}

void BM_Download(benchmark::State& state) {
    Setup& s = TheSetup();
    const int delayMs = static_cast<int>(state.range(0));
    double total = 0, last = 0;
    for (auto _ : state) {
        state.PauseTiming();
        unlink((s.dir + "/data").c_str());
        auto router = std::make_unique<fake_router::Router>();
        router->SetDelayMs(delayMs);
        router->SetServed(s.wire, kReplySize);
        JobStru* job = s.MakeJob(router->port(), 1);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        bool ok = Drive(job, &last);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (!ok) state.SkipWithError("download failed");
        Finish(job);
        router.reset();
        state.ResumeTiming();
    }
    Report(state, total / static_cast<double>(state.iterations()), last, s.plain.size(), delayMs, kReplySize);
}

BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Arg(2)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
