// libFuzzer target over what a data router sends back during a transfer: the download replies (head,
// data, checksum, offset) and the upload's resume point and acknowledgements, read by the real segment
// functions from a socket pair whose other end holds the fuzzed bytes. The package lives in a fresh
// folder; it must never grow past the announced size, and a finished download must be exactly that size.
//
// Input: byte 0 flags (bit 0: repair each reply's checksum and offset so the later checks are reached;
// bit 1: an upload instead of a download; bit 2: the job key in use), bytes 1-2 the package size
// (big-endian), byte 3 how many bytes of the package are already on disk (download) in 256ths, then
// the router's bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client_globals.h"
#include "crypto.h"
#include "fuzz_workdir.h"
#include "data_router.h"
#include "drsock.h"
#include "jobstru.h"
#include "kxresult.h"
#include "worker.h"

namespace {

const std::string& WorkDir()
{
    return FuzzWorkDir("qbfuzzdr");
}

uint32_t Get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Gives each reply in the stream a correct checksum, and the offset the client will ask for.
void Repair(std::vector<uint8_t>& s, bool upload, uint32_t offset)
{
    size_t at = 0;
    bool first = true;
    while (at + DR_PACKET_HEADER_SIZE <= s.size()) {
        uint8_t* h = s.data() + at;
        uint32_t size = upload ? 0 : Get32(h + 8);
        if (size > static_cast<uint32_t>(DR_MAX_REPLY_SIZE) || at + DR_PACKET_HEADER_SIZE + size > s.size()) size = 0;
        if (upload) {
            if (!first) {  // an acknowledgement: of the segment sent from offset
                Put32(h + 4, offset);
                offset += Get32(h + 8);
            } else {
                offset = Get32(h + 4);
            }
        } else {
            Put32(h + 4, offset);
            offset += size;
        }
        first = false;
        Put32(h, GetDataCheckSum(h + 4, static_cast<int>(8 + size)));
        at += DR_PACKET_HEADER_SIZE + size;
    }
}

void Drain(int fd)
{
    char buf[16384];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

long SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gNetworkTimeout.store(1);
    SetKXRootDir(WorkDir().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const bool repair = data[0] & 1, upload = data[0] & 2, keyed = data[0] & 4;
    const uint32_t packageSize = (uint32_t(data[1]) << 8) | data[2];
    const uint32_t have = static_cast<uint32_t>(uint64_t(packageSize) * data[3] / 256);
    std::vector<uint8_t> stream(data + 4, data + size);

    const std::string pkg = WorkDir() + "/data";
    unlink(pkg.c_str());
    if (upload || have > 0) {
        std::vector<uint8_t> body(upload ? packageSize : have);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
        int fd = open(pkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        bool ok = body.empty() || write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        close(fd);
        if (!ok) return 0;
    }
    if (repair) Repair(stream, upload, upload ? 0 : have);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int buf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t done = 0;
    while (done < stream.size()) {
        ssize_t w = write(sv[0], stream.data() + done, stream.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    shutdown(sv[0], SHUT_WR);

    JobStru* job = NewJobStru();
    snprintf(job->workDir, sizeof job->workDir, "%s", WorkDir().c_str());
    snprintf(job->jobId, kJobIdSize, "%s", "100001");
    snprintf(job->dataRouterIp, kJobTextSize, "%s", "127.0.0.1");
    job->fileSize = packageSize;
    job->dataSock = sv[1];
    if (keyed) {
        job->encryptalg = 1;
        snprintf(job->encryptkey, kJobKeySize, "%s", "q83vEjRWeJq83vEjRWeJqw==");
    } else {
        job->encryptalg = 0;
    }

    int r = 0;
    for (int step = 0; step < 64 && r == 0; ++step) {
        r = upload ? UploadFileSegment(job, 0) : DownloadFileSegment(job, 0);
        Drain(sv[0]);
        if (!upload && job->dataFileFp) fflush(job->dataFileFp);
        long now = SizeOf(pkg);
        // A job block without a size (0) leaves the end to the router's empty reply and the checksum.
        if (packageSize != 0 && now > static_cast<long>(packageSize)) abort();
        if (upload && now != static_cast<long>(packageSize)) abort();  // an upload never changes the package
        if (job->dataSock < 0) break;  // the connection was closed on the way (wrapped replies)
    }
    if (!upload && r == JOB_STATUS_TRANSFERRED && packageSize != 0 && SizeOf(pkg) != static_cast<long>(packageSize))
        abort();
    if (upload && r == JOB_STATUS_TRANSFERRED && job->fileOffset.load() != packageSize) abort();

    CloseJobDataFile(job);
    CleanupConnection(job);  // closes sv[1]
    close(sv[0]);
    DeleteJobStru(&job);
    return 0;
}
