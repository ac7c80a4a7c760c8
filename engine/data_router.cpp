// The data-router segment protocol of one job: resume query, upload segments, download requests, the login
// part and the HTTP wrapping.
//
// Each request (HTTP header, login part and packet) leaves in one write on a connection with TCP_NODELAY,
// so a stop-and-wait exchange never waits for a delayed acknowledgement.
//
// A download keeps the round trip free of disk work: once a reply has passed every check, the request
// for the bytes after it goes out at once, and the reply is decrypted and written while the router
// answers that request. The exchange stays one request, one reply: the next request leaves only after
// the whole reply has arrived. Accepted replies collect in a per-thread buffer that reaches the file
// in large writes; the file always holds a prefix of the package, so a resume after a crash asks for
// exactly what is missing.
#include "data_router.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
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
enum { kBufPacket = 0, kBufWire = 1, kBufCount = 2 };
thread_local std::vector<unsigned char> tBuffers[kBufCount];

std::vector<unsigned char>& ThreadBuffer(int which, size_t size) {
    std::vector<unsigned char>& b = tBuffers[which];
    if (b.size() < size) b.resize(size);
    return b;
}


int (*gFreeSpaceProbe)(const char*, unsigned long*) = nullptr;

// What a download step carries over to the next one on the same worker thread. Each part names the
// job and the connection or package file it belongs to and counts only while those are the same; a
// step that finds anything else starts from the file on disk (nothing is written from a stale
// buffer).
struct DownloadCarry {
    // The request already sent for the next step.
    const JobStru* requestJob = nullptr;
    int requestSock = -1;
    uint32_t requestOffset = 0;

    // Accepted replies not yet in the file, which holds diskEnd bytes: the first len bytes of buf. A
    // reply is read straight into buf after them (its offset and size first, which the checksum
    // covers), so a download needs no other buffer. buf is mapped for a running download only and
    // unmapped when it ends, so its pages go back to the system and not to the heap of the thread.
    const JobStru* fileJob = nullptr;
    FILE* fileFp = nullptr;
    uint32_t diskEnd = 0;
    uint32_t writebackFrom = 0;  // writeback started for the bytes before this
    unsigned char* buf = nullptr;
    size_t len = 0;

    // The last free-space check.
    const JobStru* spaceJob = nullptr;
    uint32_t spaceCheckedAt = 0;

    bool RequestSentFor(const JobStru* job) const { return requestJob == job && requestSock == job->dataSock; }
    bool BufferFor(const JobStru* job) const {
        return fileJob == job && fileFp != nullptr && fileFp == job->dataFileFp;
    }
    void ForgetRequest() {
        requestJob = nullptr;
        requestSock = -1;
    }
    void ForgetBuffer() {
        fileJob = nullptr;
        fileFp = nullptr;
        len = 0;
    }
    bool MapBuffer() {
        if (buf) return true;
        void* p = mmap(nullptr, DR_DOWNLOAD_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        buf = static_cast<unsigned char*>(p);
        return true;
    }
    void UnmapBuffer() {
        ForgetBuffer();
        if (buf) munmap(buf, DR_DOWNLOAD_BUFFER_SIZE);
        buf = nullptr;
    }
    ~DownloadCarry() { UnmapBuffer(); }
};
thread_local DownloadCarry tCarry;

void ReleaseThreadBuffers() {
    for (auto& b : tBuffers) std::vector<unsigned char>().swap(b);
    tCarry.UnmapBuffer();
}

// The upload's package file as the last step left it.
struct UploadCarry {
    const JobStru* job = nullptr;
    FILE* fp = nullptr;
    uint32_t size = 0;      // the package's size when it was opened
    uint32_t position = 0;  // where the next read starts
};
thread_local UploadCarry tUpload;

bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Moves the buffered replies into the package file; false when the disk refused some of them.
bool FlushPending(JobStru* job) {
    DownloadCarry& c = tCarry;
    if (!c.BufferFor(job) || c.len == 0) return true;
    const int fd = fileno(job->dataFileFp);
    if (!WriteAll(fd, c.buf, c.len)) return false;
    c.diskEnd += static_cast<uint32_t>(c.len);
    c.len = 0;
#ifdef SYNC_FILE_RANGE_WRITE
    // Start the disk writing now, while the transfer goes on, so the flush at the end waits only for
    // the last few MiB.
    if (c.diskEnd - c.writebackFrom >= DR_WRITEBACK_STEP) {
        sync_file_range(fd, c.writebackFrom, c.diskEnd - c.writebackFrom, SYNC_FILE_RANGE_WRITE);
        c.writebackFrom = c.diskEnd;
    }
#endif
    return true;
}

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
        if (tCarry.requestJob == job) tCarry.ForgetRequest();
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
    // A new stream may reuse the address of a closed one: nothing known about that one holds.
    if (tUpload.job == job) tUpload = UploadCarry{};
    if (tCarry.fileJob == job) tCarry.ForgetBuffer();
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
    if (tCarry.requestJob == job) tCarry.ForgetRequest();  // nothing is in flight on a new connection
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

// Sends the request packet for `offset`: 0, or the step's result for a failed send.
static int SendRequestPacket(JobStru* job, uint32_t offset, int withLogin, const char* what) {
    unsigned char req[DR_PACKET_HEADER_SIZE];
    FillPacketHeader(req, offset, 0);
    int sent = SendToDataRouter(job, req, DR_PACKET_HEADER_SIZE, withLogin);
    if (sent == DR_PACKET_HEADER_SIZE) return 0;
    DBG(40, "%s: Write PacketHeader failed\n", what);
    return SendFailure(sent);
}

int UploadFileSegment(JobStru* job, int withLogin) {
    char path[kJobPathSize + 16];
    PackagePath(job, path, sizeof path);
    const bool wrapped = ReadProxy().tunneling != 0;
    unsigned char head[DR_PACKET_HEADER_SIZE];

    if (job->fileOffset.load() == DR_OFFSET_UNKNOWN) {
        if (int rc = SendRequestPacket(job, DR_OFFSET_UNKNOWN, withLogin, "upload")) return rc;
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
    UploadCarry& up = tUpload;
    if (up.job != job || up.fp != job->dataFileFp) {
        // Measured once per opening: the package is ours and does not change while it is sent.
        struct stat st;
        up = UploadCarry{};
        if (fstat(fileno(job->dataFileFp), &st) != 0) {
            DBG(40, "open [%s] failed\n", path);
            return KX_ERROR_DATA_FILE;
        }
        up.size = static_cast<uint32_t>(st.st_size);
        up.position = DR_OFFSET_UNKNOWN;
    }
    // The stream is already where the last step left it unless the router asked for another place.
    if (up.job != job || up.position != offset) {
        if (fseeko(job->dataFileFp, static_cast<off_t>(offset), SEEK_SET) != 0) {
            DBG(40, "upload: KXSeek failed\n");
            up.job = nullptr;
            return KX_ERROR_SEEK;
        }
    }
    up.job = job;
    up.fp = job->dataFileFp;
    up.position = DR_OFFSET_UNKNOWN;
    std::vector<unsigned char>& packet = ThreadBuffer(kBufPacket, DR_PACKET_HEADER_SIZE + DR_UPLOAD_SEGMENT_SIZE);
    size_t n = fread(packet.data() + DR_PACKET_HEADER_SIZE, 1, DR_UPLOAD_SEGMENT_SIZE, job->dataFileFp);
    if (ferror(job->dataFileFp)) clearerr(job->dataFileFp);
    else up.position = offset + static_cast<uint32_t>(n);
    const uint32_t packageSize = up.size;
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

namespace {

// The free-space rule: before the first request of every connection, and then at most once per
// DR_SPACE_CHECK_STEP bytes of a job's download: after a check the next one comes before the step that
// would take the package past that many more bytes, so the margin of DR_MIN_FREE_KB always covers what
// is written between two checks. A new connection may come after any length of time in which the disk
// filled up, so it never rides on an earlier check.
bool SpaceLeftFor(const JobStru* job, uint32_t offset, bool newConnection) {
    DownloadCarry& c = tCarry;
    if (!newConnection && c.spaceJob == job && offset >= c.spaceCheckedAt &&
        offset - c.spaceCheckedAt + static_cast<uint64_t>(DR_MAX_REPLY_SIZE) <= DR_SPACE_CHECK_STEP)
        return true;
    if (!HaveEnoughDiskSpace()) {
        c.spaceJob = nullptr;
        return false;
    }
    c.spaceJob = job;
    c.spaceCheckedAt = offset;
    return true;
}

// After a refused write: the file holds an unbroken prefix of the package (appends in order); cut it
// back to the start of the reply that failed, never beyond what it holds.
void CutBackAfterFailedWrite(JobStru* job, const char* path, uint32_t offset) {
    struct stat st;
    off_t keep = static_cast<off_t>(offset);
    if (fstat(fileno(job->dataFileFp), &st) == 0 && st.st_size < keep) keep = st.st_size;
    tCarry.ForgetBuffer();
    CloseJobDataFile(job);
    if (truncate(path, keep) != 0) DbgPerror("truncate");
}

}  // namespace

int DownloadFileSegment(JobStru* job, int withLogin) {
    DownloadCarry& carry = tCarry;
    char path[kJobPathSize + 16];
    PackagePath(job, path, sizeof path);
    const uint32_t expected = job->fileSize;
    // A job block without a size leaves 0: the router's final empty reply then ends the download and
    // the checksum alone decides whether the package is whole.
    const bool sizeKnown = expected != 0;

    uint32_t offset;
    if (job->dataFileFp && carry.BufferFor(job)) {
        offset = carry.diskEnd + static_cast<uint32_t>(carry.len);
    } else if (job->dataFileFp) {
        carry.ForgetBuffer();
        offset = static_cast<uint32_t>(ftello(job->dataFileFp));
    } else {
        carry.ForgetBuffer();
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

    bool wrapped;
    if (carry.RequestSentFor(job)) {
        // Sent by the step before, unwrapped, as soon as its reply had been accepted.
        carry.ForgetRequest();
        if (carry.requestOffset != offset) {
            DBG(40, "download: request in flight for %u, but the package holds %u\n", carry.requestOffset, offset);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        wrapped = false;
    } else {
        // The login part goes only with the first request of a connection (and with every request
        // while the proxy wants it, which then checks every time).
        if (!SpaceLeftFor(job, offset, withLogin != 0)) {
            DBG(40, "out of disk space\n");
            return KX_ERROR_OUT_OF_DISK;
        }
        DBG(6, "download: ask server for offset %lu\n", static_cast<unsigned long>(offset));
        wrapped = ReadProxy().tunneling != 0;
        if (int rc = SendRequestPacket(job, offset, withLogin, "download")) return rc;
    }
    if (wrapped && !ReadWrappedReplyHeader(job)) return KX_ERROR_NETWORK_RECEIVING;

    unsigned char head[DR_PACKET_HEADER_SIZE];
    if (ReadReplyHead(job->dataSock, head, "download: partial packet %d %d %d\n") != DR_PACKET_HEADER_SIZE)
        return KX_ERROR_NETWORK_RECEIVING;
    const uint32_t sum = GetNetLong(head), repOff = GetNetLong(head + 4), repSize = GetNetLong(head + 8);
    if (repSize > static_cast<uint32_t>(DR_MAX_REPLY_SIZE)) {
        DBG(40, "repliedSize(%u) error!\n", repSize);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    if (!carry.MapBuffer()) {
        DBG(40, "download: no memory for the reply of job %s\n", job->jobId);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    if (!carry.BufferFor(job)) carry.len = 0;
    if (DR_DOWNLOAD_BUFFER_SIZE - carry.len < 8 + static_cast<size_t>(repSize) && !FlushPending(job)) {
        DBG(40, "only wrote part of %u buffered bytes to disk\n", static_cast<unsigned>(carry.len));
        CutBackAfterFailedWrite(job, path, offset);
        return KX_ERROR_DISK_WRITE;
    }
    // Offset and size as received, then the data: the checksum covers them as one run of bytes.
    unsigned char* slot = carry.buf + carry.len;
    memcpy(slot, head + 4, 8);
    unsigned char* data = slot + 8;
    if (repSize > 0) {
        int got = DRSockNiceReadNBytes(job->dataSock, reinterpret_cast<char*>(data), static_cast<int>(repSize));
        if (got != static_cast<int>(repSize)) {
            DBG(40, "client: only %d of %u received!\n", got, repSize);
            return KX_ERROR_NETWORK_RECEIVING;
        }
    }
    if (!PacketChecksumOk(sum, slot, data, static_cast<int>(repSize))) {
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
        if (!job->dataFileFp) {
            if (!OpenPackage(job, path, "ab+", true)) return KX_ERROR_DATA_FILE;
            if (fseeko(job->dataFileFp, static_cast<off_t>(offset), SEEK_SET) != 0) {
                DBG(40, "download: KXSeek failed\n");
                CloseJobDataFile(job);
                return KX_ERROR_SEEK;
            }
        }
        if (!carry.BufferFor(job)) {
            // The reply sits at the start of the buffer (len was 0): it is the first of this file.
            carry.fileJob = job;
            carry.fileFp = job->dataFileFp;
            carry.diskEnd = offset;
            carry.writebackFrom = offset;
        }
        const uint32_t next = offset + repSize;
        // The reply is accepted: ask for what follows before the disk work. Only plain connections
        // carry a request across steps, since a wrapped reply may announce that the connection
        // closes. A request that does not go out now is sent by the next step as usual.
        if (!wrapped && ReadProxy().tunneling == 0 && SpaceLeftFor(job, next, false)) {
            unsigned char req[DR_PACKET_HEADER_SIZE];
            FillPacketHeader(req, next, 0);
            if (SendToDataRouter(job, req, DR_PACKET_HEADER_SIZE, 0) == DR_PACKET_HEADER_SIZE) {
                carry.requestJob = job;
                carry.requestSock = job->dataSock;
                carry.requestOffset = next;
                DBG(6, "download: ask server for offset %lu\n", static_cast<unsigned long>(next));
            }
        }
        if (DecryptBlock(job, data, static_cast<int>(repSize)) != 0) {
            DBG(40, "download: the job key of %s is unusable\n", job->jobId);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        memmove(slot, data, repSize);
        carry.len += repSize;
        job->fileOffset.store(next);
        // Written now, while the router answers, when the buffer cannot take another whole reply.
        if (DR_DOWNLOAD_BUFFER_SIZE - carry.len < 8 + static_cast<size_t>(DR_MAX_REPLY_SIZE) && !FlushPending(job)) {
            DBG(40, "only wrote part of %u buffered bytes to disk\n", static_cast<unsigned>(carry.len));
            CutBackAfterFailedWrite(job, path, offset);
            job->fileOffset.store(offset);
            return KX_ERROR_DISK_WRITE;
        }
        return 0;
    }

    // The router has nothing more: the package must be whole and on disk.
    if (sizeKnown && offset != expected) {
        DBG(40, "download ended at %u of %u bytes\n", offset, expected);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    int fd = -1;
    int ownFd = -1;
    if (job->dataFileFp) {
        if (!FlushPending(job)) {
            DBG(40, "only wrote part of %u buffered bytes to disk\n", static_cast<unsigned>(carry.len));
            CutBackAfterFailedWrite(job, path, carry.diskEnd);
            return KX_ERROR_DISK_WRITE;
        }
        fflush(job->dataFileFp);
        fd = fileno(job->dataFileFp);
        carry.ForgetBuffer();
    } else {
        DBG(10, "data file hasn't been opened yet\n");
        ownFd = open(path, O_RDONLY | O_CLOEXEC);
        fd = ownFd;
    }
    // The transfer is over: its buffers go back before the checksum, the report and the unpacking.
    ReleaseThreadBuffers();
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

void SetFreeSpaceProbe(int (*probe)(const char* path, unsigned long* kb)) { gFreeSpaceProbe = probe; }

int HaveEnoughDiskSpace() {
    unsigned long freeKb = 0;
    int (*probe)(const char*, unsigned long*) = gFreeSpaceProbe ? gFreeSpaceProbe : KXGetFreeSpace;
    if (probe(KXRootDir, &freeKb) != 0) return 0;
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
    if (tCarry.requestJob == job) tCarry.ForgetRequest();
    FreeEncryptState(&job->encryptState);
}

void CloseJobDataFile(JobStru* job) {
    if (job->dataFileFp) {
        // Accepted replies still in the buffer are kept; a refusal now only loses bytes at the end,
        // which the next step asks for again.
        if (!FlushPending(job)) DBG(40, "the last %u bytes of [%s/data] did not reach the disk\n",
                                    static_cast<unsigned>(tCarry.len), job->workDir);
        if (tCarry.fileJob == job) tCarry.ForgetBuffer();
        if (tUpload.job == job) tUpload = UploadCarry{};
        fclose(job->dataFileFp);
        job->dataFileFp = nullptr;
        // A finished or failed transfer gives its buffers back before the unpacking and the waits.
        ReleaseThreadBuffers();
    }
}
