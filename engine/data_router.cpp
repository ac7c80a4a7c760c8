// The data-router segment protocol of one job: resume query, upload segments, download requests, the login
// part and the HTTP wrapping.
//
// Each request (HTTP header, login part and packet) leaves in one write on a connection with TCP_NODELAY,
// so a stop-and-wait exchange never waits for a delayed acknowledgement.
#include "data_router.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client_globals.h"
#include "crypto.h"
#include "drsock.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "proxy_values.h"
#include "worker.h"

namespace {

void PutNetLong(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetNetLong(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Per-thread buffers of the steps, made once per worker thread instead of at every step.
std::vector<unsigned char>& ThreadBuffer(int which, size_t size) {
    thread_local std::vector<unsigned char> buffers[3];
    std::vector<unsigned char>& b = buffers[which];
    if (b.size() < size) b.resize(size);
    return b;
}
enum { kBufPacket = 0, kBufReply = 1, kBufWire = 2 };

void PackagePath(const JobStru* job, char* out, size_t size) {
    snprintf(out, size, "%.2047s/data", job->workDir);
}

// Where the proxy values stand for this request.
struct ProxyView {
    int tunneling;
    bool viaProxyHost;
    char host[256];
    int port;
};

ProxyView ReadProxy() {
    ProxyView v{};
    ProxyValues p = GetProxyValues();
    v.tunneling = p.gNeedTunneling;
    snprintf(v.host, sizeof v.host, "%s", p.gProxyHost);
    v.port = p.gProxyPort;
    v.viaProxyHost = v.tunneling != 0 && strncmp(v.host, "0.0.0.0", 7) != 0;
    return v;
}

// Reads the 12-byte reply head; returns the byte count read (12 on success) and logs the three counts on
// a short read with the given format.
int ReadReplyHead(int fd, unsigned char* head, const char* shortFmt) {
    int n = DRSockNiceReadNBytes(fd, head, DR_PACKET_HEADER_SIZE);
    if (n == DR_PACKET_HEADER_SIZE) return n;
    int got = n < 0 ? 0 : n;
    auto part = [got](int from) { int c = got - from; return c < 0 ? 0 : (c > 4 ? 4 : c); };
    DBG(40, shortFmt, part(0), part(4), part(8));
    return n;
}

// After a wrapped request: the reply's HTTP header. A refusal has closed the socket already.
bool ReadWrappedReplyHeader(JobStru* job) {
    int r = ParseHttpHeader(job->dataSock);
    if (r < 0) {
        job->dataSock = -1;  // closed by the header reader
        FreeEncryptState(&job->encryptState);
        return false;
    }
    job->tunnelFlag = r;
    return true;
}

bool OpenPackage(JobStru* job, const char* path, const char* mode, bool unbuffered) {
    if (job->dataFileFp) return true;
    FILE* fp = fopen(path, mode);
    if (!fp) {
        DBG(40, "open [%s] failed\n", path);
        return false;
    }
    if (unbuffered) setvbuf(fp, nullptr, _IONBF, 0);
    job->dataFileFp = fp;
    return true;
}

long FileSizeOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

}  // namespace

void FillPacketHeader(unsigned char* packet, uint32_t offset, uint32_t size) {
    PutNetLong(packet + 4, offset);
    PutNetLong(packet + 8, size);
    PutNetLong(packet, GetDataCheckSum(packet + 4, static_cast<int>(8 + size)));
}

bool PacketChecksumOk(uint32_t checksum, const unsigned char* offsetSize, const unsigned char* data, int size) {
    if (size <= 0 || data == offsetSize + 8) return GetDataCheckSum(offsetSize, 8 + (size > 0 ? size : 0)) == checksum;
    std::vector<unsigned char> joined(offsetSize, offsetSize + 8);
    joined.insert(joined.end(), data, data + size);
    return GetDataCheckSum(joined.data(), static_cast<int>(joined.size())) == checksum;
}

// The router's host comes from the server and goes into a request line and a dial: one plain host
// text, or nothing is sent at all (never a cut or cleaned copy).
static bool RouterHostUsable(const char* host) {
    if (host == nullptr || host[0] == '\0') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p)
        if (*p <= ' ' || *p == 0x7F || *p == '/') return false;
    return true;
}

// A request that did not go out: a login part that cannot be built is the step's own failure, the
// rest is the network's.
static int SendFailure(int sent) {
    // A login that could not be built: nothing was sent, and every try would build the same.
    if (sent == KX_ERROR_UNKNOWN_ERROR || sent == KX_ERROR_LOGIN_TOO_LARGE || sent == KX_ERROR_COMPRESSION) return sent;
    return KX_ERROR_NETWORK_SENDING;
}

int ConnectDataSock(JobStru* job) {
    if (job->dataSock != -1) return 0;
    if (!RouterHostUsable(job->dataRouterIp)) {
        DBG(40, "refused the data router host of job %s\n", job->jobId);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    ProxyView pv = ReadProxy();
    const char* host;
    int port;
    if (pv.viaProxyHost) {
        host = pv.host;
        port = pv.port;
        DBG(6, "connect to proxy [%s:%d] ...\n", host, port);
    } else {
        host = job->dataRouterIp;
        port = job->dataRouterPort;
        DBG(6, "connect to host [%s:%d] ...\n", host, port);
    }
    int fd = MakeSocketTo(host, port);
    if (fd == -1) {
        DBG(40, "connect to [%s:%d] failed\n", host, port);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    job->dataSock = fd;
    return 0;
}

int GetDataRouterHttpHeaderToBuf(JobStru* job, int contentLength, char* out) {
    out[0] = '\0';
    if (!RouterHostUsable(job->dataRouterIp)) return 0;
    char portPart[16] = "";
    if (job->dataRouterPort != 80) snprintf(portPart, sizeof portPart, ":%d", job->dataRouterPort);
    int tunneling = ReadProxy().tunneling;
    int n;
    if (tunneling == 10) {
        n = snprintf(out, DR_HTTP_HEADER_BUF_SIZE,
                     "POST http://%s%s/dr.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: %d\r\n\r\n",
                     job->dataRouterIp, portPart, contentLength);
    } else {
        n = snprintf(out, DR_HTTP_HEADER_BUF_SIZE,
                     "POST http://%s%s/dr.cgi HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
                     "Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n",
                     job->dataRouterIp, portPart, job->dataRouterIp, contentLength);
    }
    if (n < 0) return 0;
    return n >= DR_HTTP_HEADER_BUF_SIZE ? DR_HTTP_HEADER_BUF_SIZE - 1 : n;
}

int GetDRLoginIntoBuf(JobStru* job, unsigned char* buffer, int size) {
    std::vector<char> text(DR_BRIEF_INFO_BUF_SIZE, '\0');
    // Without its job text the login would name no job; the router could only refuse it.
    if (SerializeJobInfoToBuf(job, text.data(), 1, text.size()) != 0) {
        DBG(40, "the login part of job %s cannot be written\n", job->jobId);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    size_t textLen = strnlen(text.data(), text.size());
    if (size < 8) {
        DBG(40, "compress failed\n");
        return KX_ERROR_COMPRESSION;
    }
    uLongf len = static_cast<uLongf>(size - 8);
    if (compress(buffer + 8, &len, reinterpret_cast<const Bytef*>(text.data()), textLen) != Z_OK) {
        DBG(40, "compress failed\n");
        return KX_ERROR_COMPRESSION;
    }
    DBG(10, "after compression1, size is %d\n", static_cast<int>(len));
    if (len > static_cast<uLongf>(DR_LOGIN_BUF_SIZE - 8)) {
        DBG(40, "FATAL: loginPartLen too large\n");
        return KX_ERROR_LOGIN_TOO_LARGE;
    }
    PutNetLong(buffer + 4, static_cast<uint32_t>(len));
    PutNetLong(buffer, GetDataCheckSum(buffer + 4, static_cast<int>(4 + len)));
    return static_cast<int>(len + 8);
}

int SendToDataRouter(JobStru* job, const unsigned char* packet, int length, int withLogin) {
    unsigned char login[DR_LOGIN_BUF_SIZE];
    int loginLen = 0;
    if (withLogin) {
        loginLen = GetDRLoginIntoBuf(job, login, DR_LOGIN_BUF_SIZE);
        if (loginLen < 0)
            return loginLen == KX_ERROR_UNKNOWN_ERROR || loginLen == KX_ERROR_LOGIN_TOO_LARGE ||
                           loginLen == KX_ERROR_COMPRESSION
                       ? loginLen
                       : -1;
    }
    char http[DR_HTTP_HEADER_BUF_SIZE];
    int httpLen = 0;
    if (ReadProxy().tunneling != 0) {
        httpLen = GetDataRouterHttpHeaderToBuf(job, loginLen + length, http);
        if (httpLen <= 0) return -1;
        DBG(10, "httpBuf = [%s]\n", http);
    }
    if (withLogin) DBG(10, "write login info\n");

    // One write for the whole request.
    const int total = httpLen + loginLen + length;
    const unsigned char* out = packet;
    if (total != length) {
        std::vector<unsigned char>& wire = ThreadBuffer(kBufWire, static_cast<size_t>(total));
        memcpy(wire.data(), http, static_cast<size_t>(httpLen));
        memcpy(wire.data() + httpLen, login, static_cast<size_t>(loginLen));
        memcpy(wire.data() + httpLen + loginLen, packet, static_cast<size_t>(length));
        out = wire.data();
    }
    int sent = DRSockNiceSendNBytes(job->dataSock, out, total);
    if (sent == total) return length;
    int got = sent < 0 ? 0 : sent;
    if (got < httpLen) {
        DBG(40, "n1(%d) != httpSize(%d)\n", sent, httpLen);
        return -1;
    }
    if (got < httpLen + loginLen) {
        DBG(40, "n2(%d) != passSize(%d)\n", sent < 0 ? sent : got - httpLen, loginLen);
        return -1;
    }
    int packetSent = sent < 0 ? sent : got - httpLen - loginLen;
    DBG(40, "n3(%d) != bufSize(%d)\n", packetSent, length);
    return packetSent;
}

int UploadFileSegment(JobStru* job, int withLogin) {
    char path[kJobPathSize + 16];
    PackagePath(job, path, sizeof path);
    const bool wrapped = ReadProxy().tunneling != 0;
    unsigned char head[DR_PACKET_HEADER_SIZE];

    if (job->fileOffset.load() == DR_OFFSET_UNKNOWN) {
        unsigned char req[DR_PACKET_HEADER_SIZE];
        FillPacketHeader(req, DR_OFFSET_UNKNOWN, 0);
        int sent = SendToDataRouter(job, req, DR_PACKET_HEADER_SIZE, withLogin);
        if (sent != DR_PACKET_HEADER_SIZE) {
            DBG(40, "upload: Write PacketHeader failed\n");
            return SendFailure(sent);
        }
        if (wrapped && !ReadWrappedReplyHeader(job)) return KX_ERROR_NETWORK_RECEIVING;
        if (ReadReplyHead(job->dataSock, head, "upload: partial error %d %d %d\n") != DR_PACKET_HEADER_SIZE)
            return KX_ERROR_NETWORK_RECEIVING;
        uint32_t sum = GetNetLong(head), off = GetNetLong(head + 4), sz = GetNetLong(head + 8);
        DBG(6, "upload: got %u %u %u\n", sum, off, sz);
        if (!PacketChecksumOk(sum, head + 4, nullptr, 0)) {
            DBG(6, "lchecksum failed\n");
            return KX_ERROR_UNKNOWN_ERROR;
        }
        DBG(10, "lchecksum succ\n");
        if (off <= static_cast<uint32_t>(FileSizeOf(path))) {
            job->fileOffset.store(off);
            return 0;
        }
        DBG(40, "confirmedOffset(%u) error\n", off);
        return KX_ERROR_UNKNOWN_ERROR;
    }

    if (!OpenPackage(job, path, "rb", false)) return KX_ERROR_DATA_FILE;
    const uint32_t offset = job->fileOffset.load();
    if (fseeko(job->dataFileFp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        DBG(40, "upload: KXSeek failed\n");
        return KX_ERROR_SEEK;
    }
    std::vector<unsigned char>& packet = ThreadBuffer(kBufPacket, DR_PACKET_HEADER_SIZE + DR_UPLOAD_SEGMENT_SIZE);
    size_t n = fread(packet.data() + DR_PACKET_HEADER_SIZE, 1, DR_UPLOAD_SEGMENT_SIZE, job->dataFileFp);
    const uint32_t packageSize = static_cast<uint32_t>(FileSizeOf(path));
    if (n == 0 && offset != packageSize) {
        DBG(40, "file error at offset %u\n", offset);
        return KX_ERROR_DATA_FILE;
    }
    if (n > 0) {
        if (EncryptBlock(job, packet.data() + DR_PACKET_HEADER_SIZE, static_cast<int>(n)) != 0) {
            DBG(40, "upload: the job key of %s is unusable\n", job->jobId);
            return KX_ERROR_UNKNOWN_ERROR;
        }
    }
    DBG(6, "to write off:%u n:%d\n", offset, static_cast<int>(n));
    FillPacketHeader(packet.data(), offset, static_cast<uint32_t>(n));
    const int len = static_cast<int>(n) + DR_PACKET_HEADER_SIZE;
    int sent = SendToDataRouter(job, packet.data(), len, withLogin);
    if (sent != len) {
        DBG(40, "upload: Write PacketHeader failed\n");
        return SendFailure(sent);
    }
    DBG(10, "write successful\n");
    if (wrapped && !ReadWrappedReplyHeader(job)) {
        job->fileOffset.store(DR_OFFSET_UNKNOWN);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    if (ReadReplyHead(job->dataSock, head, "upload: got partial packet %d %d %d\n") != DR_PACKET_HEADER_SIZE) {
        job->fileOffset.store(DR_OFFSET_UNKNOWN);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    uint32_t sum = GetNetLong(head), ackOff = GetNetLong(head + 4), ackSize = GetNetLong(head + 8);
    DBG(6, "Got ack: offset=%u, size=%u\n", ackOff, ackSize);
    if (!PacketChecksumOk(sum, head + 4, nullptr, 0)) {
        DBG(40, "2checksum failed\n");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    if (ackOff != offset) {
        DBG(40, "confirmedOffset(%u) != jb->fileOffset(%u)\n", ackOff, offset);
        job->fileOffset.store(DR_OFFSET_UNKNOWN);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    if (ackSize != n) {
        DBG(40, "confirmedSize(%u) != nReadFromFile(%d)\n", ackSize, static_cast<int>(n));
        return KX_ERROR_UNKNOWN_ERROR;
    }
    job->fileOffset.store(offset + static_cast<uint32_t>(n));
    if (offset + n == packageSize) {
        DBG(6, "send file transfer completed!\n");
        return JOB_STATUS_TRANSFERRED;
    }
    return 0;
}

int DownloadFileSegment(JobStru* job, int withLogin) {
    if (!HaveEnoughDiskSpace()) {
        DBG(40, "out of disk space\n");
        return KX_ERROR_OUT_OF_DISK;
    }
    char path[kJobPathSize + 16];
    PackagePath(job, path, sizeof path);
    const uint32_t expected = job->fileSize;
    // A job block without a size leaves 0: the router's final empty reply then ends the download and
    // the checksum alone decides whether the package is whole.
    const bool sizeKnown = expected != 0;

    uint32_t offset;
    if (job->dataFileFp) {
        offset = static_cast<uint32_t>(ftello(job->dataFileFp));
    } else {
        long have = FileSizeOf(path);
        if (sizeKnown && have > static_cast<long>(expected)) {
            // More than the announced package: the surplus can only be damage; keep the announced part,
            // whose checksum decides.
            DBG(40, "package [%s] holds %ld bytes, more than %u; cut back\n", path, have, expected);
            if (truncate(path, static_cast<off_t>(expected)) != 0) return KX_ERROR_DISK_WRITE;
            have = expected;
        }
        offset = static_cast<uint32_t>(have);
    }
    job->fileOffset.store(offset);
    DBG(6, "download: ask server for offset %lu\n", static_cast<unsigned long>(offset));

    unsigned char req[DR_PACKET_HEADER_SIZE];
    FillPacketHeader(req, offset, 0);
    int sent = SendToDataRouter(job, req, DR_PACKET_HEADER_SIZE, withLogin);
    if (sent != DR_PACKET_HEADER_SIZE) {
        DBG(40, "download: Write PacketHeader failed\n");
        return SendFailure(sent);
    }
    if (ReadProxy().tunneling != 0 && !ReadWrappedReplyHeader(job)) return KX_ERROR_NETWORK_RECEIVING;

    // Offset and size as received, then the data: the checksum covers them as one buffer.
    std::vector<unsigned char>& reply = ThreadBuffer(kBufReply, 8 + DR_MAX_REPLY_SIZE);
    unsigned char head[DR_PACKET_HEADER_SIZE];
    if (ReadReplyHead(job->dataSock, head, "download: partial packet %d %d %d\n") != DR_PACKET_HEADER_SIZE)
        return KX_ERROR_NETWORK_RECEIVING;
    const uint32_t sum = GetNetLong(head), repOff = GetNetLong(head + 4), repSize = GetNetLong(head + 8);
    memcpy(reply.data(), head + 4, 8);
    if (repSize > static_cast<uint32_t>(DR_MAX_REPLY_SIZE)) {
        DBG(40, "repliedSize(%u) error!\n", repSize);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    unsigned char* data = reply.data() + 8;
    if (repSize > 0) {
        int got = DRSockNiceReadNBytes(job->dataSock, reinterpret_cast<char*>(data), static_cast<int>(repSize));
        if (got != static_cast<int>(repSize)) {
            DBG(40, "client: only %d of %u received!\n", got, repSize);
            return KX_ERROR_NETWORK_RECEIVING;
        }
    }
    if (!PacketChecksumOk(sum, reply.data(), data, static_cast<int>(repSize))) {
        DBG(40, "3checksum failed\n");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    DBG(6, "Got replied (Offset=%u, Size=%u)\n", repOff, repSize);
    if (repOff != offset) {
        DBG(40, "repliedOffset(%u) != jb->fileOffset(%u)\n", repOff, offset);
        return KX_ERROR_UNKNOWN_ERROR;
    }

    if (repSize > 0) {
        if (sizeKnown && static_cast<uint64_t>(offset) + repSize > expected) {
            DBG(40, "reply at %u of %u bytes runs past the package size %u\n", offset, repSize, expected);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        if (static_cast<uint64_t>(offset) + repSize >= DR_OFFSET_UNKNOWN) {
            DBG(40, "reply at %u of %u bytes runs past the largest package\n", offset, repSize);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        if (!OpenPackage(job, path, "ab+", true)) return KX_ERROR_DATA_FILE;
        if (fseeko(job->dataFileFp, static_cast<off_t>(offset), SEEK_SET) != 0) {
            DBG(40, "download: KXSeek failed\n");
            return KX_ERROR_SEEK;
        }
        if (DecryptBlock(job, data, static_cast<int>(repSize)) != 0) {
            DBG(40, "download: the job key of %s is unusable\n", job->jobId);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        size_t w = fwrite(data, 1, repSize, job->dataFileFp);
        if (w == repSize) {
            job->fileOffset.store(offset + repSize);
            return 0;
        }
        DBG(40, "only wrote %d of %u bytes to disk\n", static_cast<int>(w), repSize);
        CloseJobDataFile(job);
        if (truncate(path, static_cast<off_t>(offset)) != 0) DbgPerror("truncate");
        return KX_ERROR_DISK_WRITE;
    }

    // The router has nothing more: the package must be whole and on disk.
    if (sizeKnown && offset != expected) {
        DBG(40, "download ended at %u of %u bytes\n", offset, expected);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    int fd = -1;
    int ownFd = -1;
    if (job->dataFileFp) {
        fflush(job->dataFileFp);
        fd = fileno(job->dataFileFp);
    } else {
        DBG(10, "data file hasn't been opened yet\n");
        ownFd = open(path, O_RDONLY | O_CLOEXEC);
        fd = ownFd;
    }
    DBG(6, "fd is %d\n", fd);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (ownFd >= 0) close(ownFd);
    if (!synced && !(fd < 0 && offset == 0)) {
        DBG(40, "KXFsync failed!\n");
        return KX_ERROR_DISK_WRITE;
    }
    DBG(6, "KXFsync OK\n");
    return JOB_STATUS_TRANSFERRED;
}

int HaveEnoughDiskSpace() {
    unsigned long freeKb = 0;
    if (KXGetFreeSpace(KXRootDir, &freeKb) != 0) return 0;
    return freeKb > DR_MIN_FREE_KB ? 1 : 0;
}

int CompareFileChecksum(JobStru* job) {
    char path[kJobPathSize + 16];
    PackagePath(job, path, sizeof path);
    char sum[256] = "";
    GetFileChecksum(path, sum, sizeof sum);
    if (strcmp(sum, job->checksum ? job->checksum : "") == 0) {
        DBG(6, "EOF: checksum verified OK!\n");
        return JOB_STATUS_VERIFIED;
    }
    DBG(40, "EOF: checksum verified failed!\n");
    return JOB_STATUS_CHECKSUM_MISMATCH;
}

void CleanupConnection(JobStru* job) {
    if (job->dataSock != -1) {
        DRSockClose(job->dataSock);
        job->dataSock = -1;
    }
    FreeEncryptState(&job->encryptState);
}

void CloseJobDataFile(JobStru* job) {
    if (job->dataFileFp) {
        fclose(job->dataFileFp);
        job->dataFileFp = nullptr;
    }
}
