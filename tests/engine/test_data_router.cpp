// The segment protocol against an in-process router: packets, login part, HTTP wrapping, upload and
// download with resumes, and the router's faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_globals.h"
#include "crypto.h"
#include "data_router.h"
#include "drsock.h"
#include "engine_fixture.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxresult.h"
#include "proxy_values.h"
#include "test_data_router_fake.h"
#include "test_util.h"
#include "tls_tinyproxy.h"
#include "worker.h"

namespace {

using enginetest::kJobKey;
using enginetest::Wire;
using fake_router::Fault;
using fake_router::Router;

std::vector<unsigned char> Pattern(size_t n, unsigned seed = 7) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

class DataRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTestDir("qb_dr_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
        job_ = NewJobStru();
        snprintf(job_->jobId, kJobIdSize, "1001");
        snprintf(job_->senderAcct, kJobTextSize, "a@x/PC");
        job_->nReceivers = 1;
        snprintf(job_->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(job_->dataRouterIp, kJobTextSize, "127.0.0.1");
        job_->dataRouterPort = router_.port();
        job_->encryptalg = ENCALG_AES;
        snprintf(job_->encryptkey, kJobKeySize, "%s", kJobKey);
        snprintf(job_->workDir, kJobPathSize, "%s", root_.c_str());
    }
    void TearDown() override {
        CleanupConnection(job_);
        CloseJobDataFile(job_);
        DeleteJobStru(&job_);
        SetProxyValues("0.0.0.0", 80, 0);
        RemoveTestTree(root_);
    }
    std::string DataPath() const { return root_ + "/data"; }

    void PrepareUpload(const std::vector<unsigned char>& plain) {
        WriteFileBytes(DataPath(), plain);
        job_->uIndex = -1;
        job_->fileSize = static_cast<uint32_t>(plain.size());
    }
    void PrepareDownload(const std::vector<unsigned char>& plain, uint32_t chunk) {
        job_->uIndex = 1;
        job_->fileSize = static_cast<uint32_t>(plain.size());
        router_.SetServed(Wire(plain), chunk);
    }

    // After an upload through r: the same package served back in replies of chunk bytes arrives whole.
    void ExpectDownloadAfterUpload(Router& r, const std::vector<unsigned char>& plain, uint32_t chunk) {
        CleanupConnection(job_);
        CloseJobDataFile(job_);
        remove(DataPath().c_str());
        job_->uIndex = 1;
        r.SetServed(Wire(plain), chunk);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        EXPECT_TRUE(failures.empty());
        CloseJobDataFile(job_);
        EXPECT_EQ(plain, ReadFileBytes(DataPath()));
        CleanupConnection(job_);
    }

    // Runs steps as the worker does, without its waits: a failed step closes the connection and the
    // package file. Returns the first non-zero, non-failing result; failures are collected.
    int Drive(std::vector<int>* failures, int maxFailures = 4) {
        for (int step = 0; step < 100000; ++step) {
            int withLogin = (job_->dataSock == -1 || GetNeedTunneling() == 10) ? 1 : 0;
            int s;
            int connected = job_->dataSock == -1 ? ConnectDataSock(job_) : 0;
            if (connected != 0)
                s = connected == -1 ? KX_ERROR_SOCKET : connected;
            else
                s = job_->uIndex == -1 ? UploadFileSegment(job_, withLogin) : DownloadFileSegment(job_, withLogin);
            if (s < 0) {
                CleanupConnection(job_);
                CloseJobDataFile(job_);
                failures->push_back(s);
                if (static_cast<int>(failures->size()) >= maxFailures) return s;
                continue;
            }
            if (s == 0) {
                if (job_->tunnelFlag & HTTP_HDR_CLOSE) {
                    CleanupConnection(job_);
                    job_->tunnelFlag = 0;
                }
                continue;
            }
            return s;
        }
        return -1;
    }

    Router router_;
    std::string root_;
    JobStru* job_ = nullptr;
};

TEST_F(DataRouterTest, PacketHeadAndLoginPartAreWhatTheRouterChecks) {
    unsigned char pkt[12 + 3] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    FillPacketHeader(pkt, 0x01020304u, 3);
    const unsigned char expectHead[8] = {1, 2, 3, 4, 0, 0, 0, 3};
    EXPECT_EQ(0, memcmp(pkt + 4, expectHead, 8));
    EXPECT_EQ(fake_router::Checksum(pkt + 4, 11), fake_router::Get32(pkt));
    EXPECT_TRUE(PacketChecksumOk(fake_router::Get32(pkt), pkt + 4, pkt + 12, 3));
    EXPECT_FALSE(PacketChecksumOk(fake_router::Get32(pkt) ^ 1, pkt + 4, pkt + 12, 3));

    job_->uIndex = -1;
    job_->fileSize = 12345;
    unsigned char login[DR_LOGIN_BUF_SIZE];
    int n = GetDRLoginIntoBuf(job_, login, sizeof login);
    ASSERT_GT(n, 8);
    uint32_t len = fake_router::Get32(login + 4);
    EXPECT_EQ(static_cast<uint32_t>(n - 8), len);
    EXPECT_EQ(fake_router::Checksum(login + 4, 4 + len), fake_router::Get32(login));
    char text[8192] = {};
    uLongf tl = sizeof text - 1;
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(text), &tl, login + 8, len));
    std::string brief(text, tl);
    EXPECT_NE(brief.find("jobId: 1001\n"), std::string::npos);
    EXPECT_NE(brief.find("fileSize: 12345\n"), std::string::npos);
    EXPECT_NE(brief.find("uIndex: -1\n"), std::string::npos);
    // The brief form carries no status and never the job's key.
    EXPECT_EQ(brief.find("status: "), std::string::npos);
    EXPECT_EQ(brief.find(kJobKey), std::string::npos);
}

TEST_F(DataRouterTest, HttpHeaderFormsAndPortPart) {
    struct Case {
        int tunneling;
        int port;
        const char* expect;
    } cases[] = {
        {10, 80,
         "POST http://127.0.0.1/dr.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 42\r\n\r\n"},
        {10, 8080,
         "POST http://127.0.0.1:8080/dr.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 42\r\n\r\n"},
        {1, 80,
         "POST http://127.0.0.1/dr.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Connection: Keep-Alive\r\nContent-Length: 42\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SetProxyValues("0.0.0.0", 80, c.tunneling);
        job_->dataRouterPort = c.port;
        char out[DR_HTTP_HEADER_BUF_SIZE];
        int n = GetDataRouterHttpHeaderToBuf(job_, 42, out);
        EXPECT_EQ(std::string(c.expect), std::string(out, n)) << c.tunneling << " " << c.port;
    }
}

// An upload cut off by the router resumes from what the router holds; every byte is stored once.
TEST_F(DataRouterTest, UploadResumesAfterDropsStoringEachByteOnce) {
    struct Case {
        Fault fault;
        int atPacket;  // packet 0 is the resume query
        size_t size;
    } cases[] = {
        {Fault::None, 0, 0},               // empty package: one empty segment
        {Fault::None, 0, 20000},
        {Fault::Drop, 3, 5 * 8192 + 100},  // after 2 segments
        {Fault::DropMid, 4, 5 * 8192 + 100},  // in the middle of the 4th segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        Router r;
        job_->dataRouterPort = r.port();
        job_->fileOffset = DR_OFFSET_UNKNOWN;
        auto plain = Pattern(c.size);
        PrepareUpload(plain);
        if (c.fault != Fault::None) r.SetFault(c.fault, c.atPacket);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        EXPECT_EQ(Wire(plain), r.held());
        EXPECT_EQ(c.size, r.bytesStored());
        EXPECT_EQ(c.fault == Fault::None ? 0u : 1u, failures.size());
        if (!failures.empty()) {  // the cut may show in the send or in the reply
            EXPECT_TRUE(failures[0] == KX_ERROR_NETWORK_RECEIVING || failures[0] == KX_ERROR_NETWORK_SENDING);
        }
        EXPECT_EQ(static_cast<int>(1 + failures.size()), r.logins());
        CleanupConnection(job_);
        CloseJobDataFile(job_);
    }
}

// A download cut off in the middle of a reply resumes at the local size, also when the replies are not
// multiples of 16 bytes (the key stream restarts inside a block).
// The free-space probe the download consults: a count of its calls, the offset each one came at, and
// how many calls answer "plenty" before the disk is reported full.
struct SpaceProbe {
    static inline int calls = 0;
    static inline int plentyCalls = 1 << 30;
    static inline const JobStru* job = nullptr;
    static inline std::vector<uint32_t> offsets;
    static int Probe(const char*, unsigned long* kb) {
        offsets.push_back(job ? job->fileOffset.load() : 0);
        *kb = calls++ < plentyCalls ? 1ul << 30 : DR_MIN_FREE_KB;
        return 0;
    }
    static void Reset(const JobStru* j, int plenty) {
        calls = 0;
        plentyCalls = plenty;
        job = j;
        offsets.clear();
    }
};

// Free space is looked at once per couple of MiB, not at every step, and the margin still holds: no
// request goes out on a full disk, and the package never grows more than one check step past the
// last check that found room.
TEST_F(DataRouterTest, FreeSpaceIsCheckedEveryFewMiBAndAFullDiskStopsBeforeAsking) {
    auto plain = Pattern(6 * (1u << 20) + 123);
    PrepareDownload(plain, 76032);
    SpaceProbe::Reset(job_, 1 << 30);
    SetFreeSpaceProbe(&SpaceProbe::Probe);
    std::vector<int> failures;
    EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
    EXPECT_TRUE(failures.empty());
    const int steps = static_cast<int>(plain.size() / 76032) + 2;
    EXPECT_LE(SpaceProbe::calls, static_cast<int>(plain.size() / DR_SPACE_CHECK_STEP) + 2);
    EXPECT_LT(SpaceProbe::calls * 10, steps);
    CloseJobDataFile(job_);
    EXPECT_EQ(plain, ReadFileBytes(DataPath()));
    CleanupConnection(job_);

    struct Case {
        const char* name;
        int plentyCalls;
    } cases[] = {{"full at the first step", 0}, {"full after one check", 1}, {"full after two checks", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Router r;
        job_->dataRouterPort = r.port();
        r.SetServed(Wire(plain), 76032);
        remove(DataPath().c_str());
        SpaceProbe::Reset(job_, c.plentyCalls);
        failures.clear();
        EXPECT_EQ(KX_ERROR_OUT_OF_DISK, Drive(&failures, 1));
        CloseJobDataFile(job_);
        CleanupConnection(job_);
        const size_t held = ReadFileBytes(DataPath()).size();
        if (c.plentyCalls == 0) {
            EXPECT_EQ(0, r.packets());  // nothing was asked
            EXPECT_EQ(0u, held);
        } else {
            // A check made while a reply is accepted counts from that reply's end, which the probe
            // does not see: it sees the offset before it.
            const uint32_t lastRoom = SpaceProbe::offsets[static_cast<size_t>(c.plentyCalls) - 1];
            EXPECT_LE(held, static_cast<size_t>(lastRoom) + DR_MAX_REPLY_SIZE + DR_SPACE_CHECK_STEP);
            EXPECT_GT(held, 0u);
            // Every request was for bytes the client then held: none after the disk was full.
            EXPECT_EQ(static_cast<size_t>(r.packets()), (held + 76031) / 76032);
        }
        const std::vector<unsigned char> got = ReadFileBytes(DataPath());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    }
    SetFreeSpaceProbe(nullptr);
}

// Every new connection looks at the free space before its first request, however recently the job's
// last connection looked: the disk may have filled up while the job was away.
TEST_F(DataRouterTest, FirstRequestOfEveryConnectionChecksFreeSpace) {
    auto plain = Pattern(1u << 20);
    struct Case {
        const char* name;
        int stepsBefore;  // steps on the first connection, with room on the disk
    } cases[] = {{"after one reply", 1}, {"after several replies", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Router r;
        job_->dataRouterPort = r.port();
        job_->uIndex = 1;
        job_->fileSize = static_cast<uint32_t>(plain.size());
        r.SetServed(Wire(plain), 16384);
        remove(DataPath().c_str());
        SpaceProbe::Reset(job_, 1 << 30);
        SetFreeSpaceProbe(&SpaceProbe::Probe);
        ASSERT_EQ(0, ConnectDataSock(job_));
        for (int i = 0; i < c.stepsBefore; ++i) ASSERT_EQ(0, DownloadFileSegment(job_, i == 0 ? 1 : 0));
        CleanupConnection(job_);
        CloseJobDataFile(job_);
        const size_t held = ReadFileBytes(DataPath()).size();
        ASSERT_GT(held, 0u);

        SpaceProbe::Reset(job_, 0);  // the disk is full from now on
        ASSERT_EQ(0, ConnectDataSock(job_));
        EXPECT_EQ(KX_ERROR_OUT_OF_DISK, DownloadFileSegment(job_, 1));
        EXPECT_EQ(1, SpaceProbe::calls);
        CleanupConnection(job_);
        CloseJobDataFile(job_);
        EXPECT_EQ(held, ReadFileBytes(DataPath()).size());
    }
    SetFreeSpaceProbe(nullptr);
}

// A download asks for the next bytes before it writes a reply, but never before the reply is whole,
// and the file on disk is a prefix of the package after every step (what a crash would leave).
TEST_F(DataRouterTest, DownloadAsksAheadOnlyAfterWholeRepliesAndKeepsAPrefixOnDisk) {
    const uint32_t chunks[] = {76032, 5000, 16};
    for (uint32_t chunk : chunks) {
        SCOPED_TRACE(chunk);
        Router r;
        job_->dataRouterPort = r.port();
        remove(DataPath().c_str());
        auto plain = Pattern(std::min<size_t>(700000, size_t(chunk) * 500) + chunk / 2 + 7, chunk);
        job_->uIndex = 1;
        job_->fileSize = static_cast<uint32_t>(plain.size());
        r.SetServed(Wire(plain), chunk);
        int s = 0;
        int steps = 0;
        size_t lastHeld = 0;
        while (s == 0 && steps < 100000) {
            if (job_->dataSock == -1) {
                ASSERT_EQ(0, ConnectDataSock(job_));
            }
            s = DownloadFileSegment(job_, steps == 0 ? 1 : 0);
            ++steps;
            if (steps % 7 == 0 || s != 0) {
                const std::vector<unsigned char> got = ReadFileBytes(DataPath());
                ASSERT_LE(got.size(), plain.size());
                ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
                EXPECT_GE(got.size(), lastHeld);
                lastHeld = got.size();
            }
        }
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, s);
        EXPECT_EQ(plain, ReadFileBytes(DataPath()));  // whole on disk at the final step, before any close
        EXPECT_EQ(0, r.earlyRequests());
        EXPECT_EQ(1, r.connections());
        CloseJobDataFile(job_);
        CleanupConnection(job_);
    }
}

// A connection closed between steps (a wrapped reply that announced it, a failure) takes the request
// sent ahead with it: the step on the next connection asks again instead of waiting for a reply that
// will never come. Closing the file writes the replies still buffered.
TEST_F(DataRouterTest, RequestSentAheadDiesWithItsConnection) {
    auto plain = Pattern(5 * 76032 + 77);
    PrepareDownload(plain, 76032);
    int s = 0;
    for (int step = 0; s == 0 && step < 100; ++step) {
        ASSERT_EQ(0, ConnectDataSock(job_));
        s = DownloadFileSegment(job_, 1);
        CleanupConnection(job_);
        if (step == 2) {
            CloseJobDataFile(job_);
            EXPECT_EQ(static_cast<size_t>(3 * 76032), ReadFileBytes(DataPath()).size());
        }
    }
    EXPECT_EQ(JOB_STATUS_TRANSFERRED, s);
    CloseJobDataFile(job_);
    EXPECT_EQ(plain, ReadFileBytes(DataPath()));
    EXPECT_EQ(static_cast<int>(plain.size() / 76032) + 2, router_.connections());
}

// A disk that refuses writes part-way (here a file-size limit) leaves an unbroken prefix of the
// package, never a longer file with a gap, and the next steps go on from exactly there.
TEST_F(DataRouterTest, RefusedWriteLeavesAPrefixAndTheDownloadGoesOnFromIt) {
    auto plain = Pattern(1000000);
    // The disk takes: exactly the first two replies (the next write is refused whole, after
    // further replies were accepted), or part of a write.
    const rlim_t limits[] = {2 * 76032, 300000};
    for (rlim_t limit : limits) {
        SCOPED_TRACE(limit);
        Router r;
        job_->dataRouterPort = r.port();
        remove(DataPath().c_str());
        job_->uIndex = 1;
        job_->fileSize = static_cast<uint32_t>(plain.size());
        r.SetServed(Wire(plain), 76032);
        struct rlimit before;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = limit;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        std::vector<int> failures;
        const int s = Drive(&failures, 1);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(KX_ERROR_DISK_WRITE, s);
        std::vector<unsigned char> got = ReadFileBytes(DataPath());
        EXPECT_LE(got.size(), static_cast<size_t>(limit));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));

        failures.clear();
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        EXPECT_TRUE(failures.empty());
        CloseJobDataFile(job_);
        CleanupConnection(job_);
        EXPECT_EQ(plain, ReadFileBytes(DataPath()));
    }
}

TEST_F(DataRouterTest, DownloadResumesAtLocalSize) {
    const uint32_t chunks[] = {76032, 1000, 8191};
    for (uint32_t chunk : chunks) {
        SCOPED_TRACE(chunk);
        remove(DataPath().c_str());
        auto plain = Pattern(3 * 76032 + 333, chunk);
        PrepareDownload(plain, chunk);
        router_.SetFault(Fault::DropMid, 2);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ(KX_ERROR_NETWORK_RECEIVING, failures[0]);
        CloseJobDataFile(job_);
        EXPECT_EQ(plain, ReadFileBytes(DataPath()));
        CleanupConnection(job_);
    }
}

// The router's misbehaviour: the step fails with a retryable code and the next steps recover.
TEST_F(DataRouterTest, FaultTableGivesRetryableFailuresAndRecovers) {
    struct Case {
        const char* name;
        bool upload;
        Fault fault;
        int atPacket;
        int expect;
    } cases[] = {
        {"upload bad checksum", true, Fault::BadChecksum, 1, KX_ERROR_UNKNOWN_ERROR},
        {"resume bad checksum", true, Fault::BadChecksum, 0, KX_ERROR_UNKNOWN_ERROR},
        {"ack offset", true, Fault::AckOffset, 1, KX_ERROR_UNKNOWN_ERROR},
        {"ack size", true, Fault::AckSize, 2, KX_ERROR_UNKNOWN_ERROR},
        {"resume beyond size", true, Fault::ResumeBeyond, 0, KX_ERROR_UNKNOWN_ERROR},
        {"download bad checksum", false, Fault::BadChecksum, 1, KX_ERROR_UNKNOWN_ERROR},
        {"reply of 76033 bytes", false, Fault::Oversize, 0, KX_ERROR_UNKNOWN_ERROR},
        {"reply for another offset", false, Fault::OtherOffset, 1, KX_ERROR_UNKNOWN_ERROR},
        {"drop before reply", false, Fault::Drop, 1, KX_ERROR_NETWORK_RECEIVING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Router r;
        job_->dataRouterPort = r.port();
        job_->fileOffset = DR_OFFSET_UNKNOWN;
        remove(DataPath().c_str());
        auto plain = Pattern(3 * 76032 + 5);
        if (c.upload) {
            PrepareUpload(plain);
        } else {
            job_->uIndex = 1;
            job_->fileSize = static_cast<uint32_t>(plain.size());
            r.SetServed(Wire(plain));
        }
        r.SetFault(c.fault, c.atPacket);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        ASSERT_EQ(1u, failures.size());
        EXPECT_EQ(c.expect, failures[0]);
        EXPECT_TRUE(IsCodeForSmallRetry(failures[0]) || IsCodeForBigRetry(failures[0]));
        CloseJobDataFile(job_);
        if (c.upload) {
            EXPECT_EQ(Wire(plain), r.held());
        } else {
            EXPECT_EQ(plain, ReadFileBytes(DataPath()));
        }
        CleanupConnection(job_);
    }
}

TEST_F(DataRouterTest, ConnectionRefusedIsSocketFailure) {
    const int port = ClosedLoopbackPort();
    ASSERT_GT(port, 0);
    job_->dataRouterPort = port;
    PrepareUpload(Pattern(10));
    std::vector<int> failures;
    EXPECT_EQ(KX_ERROR_SOCKET, Drive(&failures, 1));
    EXPECT_EQ(-1, job_->dataSock);
}

// A router host from the server that could change the request line or the dial, or a job whose
// text cannot be written into the login part: a retryable failure before anything is sent.
TEST_F(DataRouterTest, UnusableRouterHostOrJobTextSendsNothing) {
    struct Case {
        const char* what;
        std::string host;
        const char* sender;
        bool dialled;
    } cases[] = {
        {"empty host", "", "a@x/PC", false},
        {"space", "127.0.0.1 HTTP/1.0", "a@x/PC", false},
        {"CR LF", "127.0.0.1\r\nX-Evil: 1", "a@x/PC", false},
        {"LF", "127.0.0.1\n", "a@x/PC", false},
        {"slash", "127.0.0.1/evil", "a@x/PC", false},
        {"control character", "127.0.0.1\x01", "a@x/PC", false},
        {"DEL", "127.0.0.1\x7f", "a@x/PC", false},
        {"job text with LF", "127.0.0.1", "a@x\n/PC", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Router r;
        job_->dataRouterPort = r.port();
        snprintf(job_->dataRouterIp, kJobTextSize, "%s", c.host.c_str());
        snprintf(job_->senderAcct, kJobTextSize, "%s", c.sender);
        job_->fileOffset = DR_OFFSET_UNKNOWN;
        PrepareUpload(Pattern(10));
        std::vector<int> failures;
        EXPECT_EQ(KX_ERROR_UNKNOWN_ERROR, Drive(&failures, 1));
        ASSERT_EQ(1u, failures.size());
        EXPECT_TRUE(IsCodeForBigRetry(failures[0]));
        CleanupConnection(job_);
        EXPECT_TRUE(r.held().empty());
        EXPECT_TRUE(r.lastLoginText().empty());
        if (!c.dialled) {
            EXPECT_EQ(0, r.connections());
            SetProxyValues("0.0.0.0", 80, 10);
            char out[DR_HTTP_HEADER_BUF_SIZE];
            EXPECT_EQ(0, GetDataRouterHttpHeaderToBuf(job_, 42, out));
            EXPECT_STREQ("", out);
            SetProxyValues("0.0.0.0", 80, 0);
        }
    }
}

// The download ends only with exactly the announced package: an early end or a surplus fails.
TEST_F(DataRouterTest, DownloadEndsOnlyAtAnnouncedSize) {
    auto plain = Pattern(1000);
    job_->uIndex = 1;
    job_->fileSize = 1500;  // the router has only 1000
    router_.SetServed(Wire(plain));
    std::vector<int> failures;
    EXPECT_EQ(KX_ERROR_UNKNOWN_ERROR, Drive(&failures, 1));
    CloseJobDataFile(job_);
    EXPECT_EQ(plain, ReadFileBytes(DataPath()));  // what came is kept for the next try

    CleanupConnection(job_);
    remove(DataPath().c_str());
    failures.clear();
    job_->fileSize = 600;  // the router has more than announced
    EXPECT_EQ(KX_ERROR_UNKNOWN_ERROR, Drive(&failures, 1));
    EXPECT_EQ(0, static_cast<int>(ReadFileBytes(DataPath()).size()));

    // A package already complete on disk: the router answers size 0 and the step is done.
    CleanupConnection(job_);
    CloseJobDataFile(job_);
    WriteFileBytes(DataPath(), plain);
    job_->fileSize = 1000;
    failures.clear();
    EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures, 1));
    EXPECT_TRUE(failures.empty());
}

// Wrapped requests straight to the router (transparent proxy), HTTP/1.0 and the keep-alive form.
TEST_F(DataRouterTest, WrappedTransfersInBothForms) {
    for (int tunneling : {10, 1}) {
        SCOPED_TRACE(tunneling);
        Router r;
        job_->dataRouterPort = r.port();
        job_->fileOffset = DR_OFFSET_UNKNOWN;
        SetProxyValues("0.0.0.0", 80, tunneling);
        auto plain = Pattern(3 * 8192 + 7);
        PrepareUpload(plain);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(Wire(plain), r.held());
        auto lines = r.requestLines();
        ASSERT_FALSE(lines.empty());
        std::string expect = "POST http://127.0.0.1:" + std::to_string(r.port()) + "/dr.cgi HTTP/1." +
                             (tunneling == 10 ? "0" : "1");
        EXPECT_EQ(expect, lines[0]);
        // HTTP/1.0: one connection and one login per request; keep-alive: one in all.
        if (tunneling == 10) {
            EXPECT_EQ(static_cast<int>(lines.size()), r.logins());
        } else {
            EXPECT_EQ(1, r.connections());
        }
        // And a download of the same package.
        ExpectDownloadAfterUpload(r, plain, 5000);
    }
}

// Through a real HTTP proxy: every request is a wrapped POST to the proxy, which the router answers.
TEST_F(DataRouterTest, WrappedTransfersThroughTinyproxy) {
    if (!TinyproxyProcess::Available()) GTEST_SKIP() << "tinyproxy not installed";
    TinyproxyProcess proxy;
    ASSERT_TRUE(proxy.Start());
    {
        const int tunneling = 10;
        SetProxyValues("127.0.0.1", proxy.port(), tunneling);
        job_->fileOffset = DR_OFFSET_UNKNOWN;
        auto plain = Pattern(4 * 8192 + 99);
        Router r;
        job_->dataRouterPort = r.port();
        PrepareUpload(plain);
        std::vector<int> failures;
        EXPECT_EQ(JOB_STATUS_TRANSFERRED, Drive(&failures));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(Wire(plain), r.held());
        EXPECT_FALSE(r.requestLines().empty());
        ExpectDownloadAfterUpload(r, plain, 7777);
    }
}

TEST_F(DataRouterTest, ChecksumComparison) {
    auto plain = Pattern(9000);
    WriteFileBytes(DataPath(), plain);
    char sum[64];
    GetFileChecksum(DataPath().c_str(), sum, sizeof sum);
    snprintf(job_->checksum, kJobTextSize, "%s", sum);
    EXPECT_EQ(JOB_STATUS_VERIFIED, CompareFileChecksum(job_));
    plain[8500] ^= 1;
    WriteFileBytes(DataPath(), plain);
    EXPECT_EQ(JOB_STATUS_CHECKSUM_MISMATCH, CompareFileChecksum(job_));
    remove(DataPath().c_str());
    EXPECT_EQ(JOB_STATUS_CHECKSUM_MISMATCH, CompareFileChecksum(job_));
}

}  // namespace
