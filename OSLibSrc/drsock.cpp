/*
 * Moves bytes over plain TCP so that no call waits longer than a set time, and reads HTTP reply
 * headers on top of that. DRSockWaitReady polls the descriptor, DRSockSend and DRSockRead each add
 * one non-blocking transfer, and the sockio helpers use those two as the step for whole counts,
 * longs and lines. MakeSocketTo chains name lookup, socket creation and DRSockConnect.
 * ReadHttpReplyHeader takes its bytes through a callback, so it works over any transport, and
 * ParseHttpHeader binds it to a descriptor. The only shared state is a few process-wide atomics;
 * failures travel as return values plus errno.
 */
#include "drsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kxlog.h"
#include "kxresult.h"
#include "sock_io.h"

// Loaded afresh for each wait, so a new value applies from the next wait on and does not shorten
// one already running.
std::atomic<int> gNetworkTimeout{30};

std::atomic<int> underFlowControl{0};
std::atomic<int*> sleepSentSharePtr{nullptr};
std::atomic<int*> sleepRecvSharePtr{nullptr};
std::atomic<int*> bytesSentSharePtr{nullptr};
std::atomic<int*> bytesRecvSharePtr{nullptr};

namespace {

// Clamps before it multiplies: 2000000 s becomes 2000000000 ms, which still fits a 32-bit int. A
// negative setting becomes 0, a poll that returns at once.
int TimeoutMs()
{
    int s = gNetworkTimeout.load();
    if (s < 0) s = 0;
    if (s > 2000000) s = 2000000;
    return s * 1000;
}

// Bytes 0..3 ending text that begin the header terminator CR LF CR LF.
int TerminatorPrefix(const char* text, int len)
{
    // The longest match must be tried first. Text ending in CR LF CR also ends in CR; answering 1
    // there would make the reader ask for 3 bytes when 1 completes the header, and take 2 bytes of
    // what follows.
    if (len >= 3 && memcmp(text + len - 3, "\r\n\r", 3) == 0) return 3;
    if (len >= 2 && memcmp(text + len - 2, "\r\n", 2) == 0) return 2;
    if (len >= 1 && text[len - 1] == '\r') return 1;
    return 0;
}

// Searches the whole text, not just line starts, and needs hay to be NUL-terminated.
const char* FindNoCase(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (const char* p = hay; *p; ++p) {
        if (strncasecmp(p, needle, n) == 0) return p;
    }
    return nullptr;
}

// The three status characters after the first "HTTP/1.", or nullptr when there is no status line.
const char* StatusCode(const char* text)
{
    const char* p = FindNoCase(text, "HTTP/1.");
    if (!p) return nullptr;
    // "HTTP/1.x " is 9 characters; a text too short to hold the code compares as an unknown status.
    if (strnlen(p, 12) < 12) return "";
    // In "HTTP/1.1 503 Busy" offset 9 is the 5. The result points into text and the rest of the
    // header follows it, so callers compare just three characters.
    return p + 9;
}

// An empty code matches neither value, so a truncated status line is not reported as unsupported.
bool NotSupported(const char* code) { return strncmp(code, "501", 3) == 0 || strncmp(code, "503", 3) == 0; }

// Adapts DRSockRead to HttpHeaderReadFn; ctx points to the descriptor, which must stay alive for
// the whole header read.
int FdRead(void* ctx, char* buffer, int n)
{
    return DRSockRead(*static_cast<int*>(ctx), buffer, n);
}

}  // namespace

uint32_t DRSock_htonl(uint32_t v) { return htonl(v); }
uint32_t DRSock_ntohl(uint32_t v) { return ntohl(v); }
uint16_t DRSock_htons(uint16_t v) { return htons(v); }

int DRSocket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int DRSockGetOpt(int fd, int level, int name, void* value, socklen_t* length)
{
    return getsockopt(fd, level, name, value, length);
}
int DRSockSetOpt(int fd, int level, int name, const void* value, socklen_t length)
{
    return setsockopt(fd, level, name, value, length);
}
int DRSockClose(int fd) { return close(fd); }
int DRSock_ioctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }
int DRSockListen(int fd, int backlog) { return listen(fd, backlog); }
int DRSockAccept(int fd, struct sockaddr* address, socklen_t* length) { return accept(fd, address, length); }
int DRSockBind(int fd, const struct sockaddr* address, socklen_t length) { return bind(fd, address, length); }
int DRSock_inet_aton(const char* text, struct in_addr* address) { return inet_aton(text, address); }
int DRSockSelect(int highestFd, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout)
{
    // select wants one more than the highest descriptor, so callers pass the highest itself: 5
    // goes in as 6.
    return select(highestFd + 1, readSet, writeSet, errorSet, timeout);
}
int DRSockNonBlock(int fd)
{
    int on = 1;
    return ioctl(fd, FIONBIO, &on);
}
int DRSockBlock(int fd)
{
    int off = 0;
    return ioctl(fd, FIONBIO, &off);
}

int DRSockGetHostByName(const char* name, struct in_addr* address)
{
    if (!name || !*name || !address) return -1;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
    int rc = -1;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
            rc = 0;
            break;
        }
    }
    // The address was copied by value above, so the list can go on both outcomes.
    freeaddrinfo(res);
    return rc;
}

int DRSockGetHostByAddr(const void* address, socklen_t length, int family, char* host, int hostSize)
{
    if (!address || !host || hostSize < 1) return -1;
    struct sockaddr_storage ss {};
    socklen_t sl = 0;
    // The length must cover the family's address; extra bytes are ignored, and a shorter one or
    // another family gives -1.
    if (family == AF_INET && length >= sizeof(in_addr)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, address, sizeof(in_addr));
        sl = sizeof(sockaddr_in);
    } else if (family == AF_INET6 && length >= sizeof(in6_addr)) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, address, sizeof(in6_addr));
        sl = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would return the
    // numeric text as if it were a host name.
    return getnameinfo(reinterpret_cast<sockaddr*>(&ss), sl, host, static_cast<socklen_t>(hostSize), nullptr, 0,
                       NI_NAMEREQD) == 0 ? 0 : -1;
}

int DRSockInit() { return 0; }
int DRSockCleanup() { return 0; }

int DRSockWaitReady(int fd, bool forWrite, int timeoutMs)
{
    // poll skips negative descriptors and would simply time out, so this case gets its own error.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p {};
    p.fd = fd;
    p.events = forWrite ? POLLOUT : POLLIN;
    // poll takes a negative time-out as "wait forever"; using 0 keeps the wait bounded.
    int r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r == 0) {
        // A stale EAGAIN here would make the header reader retry a wait that has already timed out.
        errno = ETIMEDOUT;
        return 0;
    }
    // A signal that interrupts poll also ends here, with errno EINTR; the wait is not restarted.
    if (r < 0) return -1;
    // Ready includes an error or hang-up on the socket. The send, recv or SO_ERROR query that
    // follows tells which it was.
    return 1;
}

int DRSockSend(int fd, const void* buffer, int length)
{
    if (DRSockWaitReady(fd, true, TimeoutMs()) != 1) return -1;
    // As a size_t, a negative length would become a huge count.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // MSG_NOSIGNAL: a peer that has gone away must give -1, not end the process.
    ssize_t r = send(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    return static_cast<int>(r);
}

int DRSockRead(int fd, void* buffer, int length)
{
    if (DRSockWaitReady(fd, false, TimeoutMs()) != 1) return -1;
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Data that poll announced can be gone again. MSG_DONTWAIT then gives -1 with EAGAIN, even on
    // a blocking descriptor, where a plain recv would hang.
    ssize_t r = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    return static_cast<int>(r);
}

// Each step starts a fresh wait, so the time-out limits the pause between two moves, not the time
// for all n bytes.
int DRSockSendNBytes(int fd, const void* buffer, int n) { return sockio::SendAll(DRSockSend, fd, buffer, n); }
int DRSockReadNBytes(int fd, void* buffer, int n) { return sockio::ReadAll(DRSockRead, fd, buffer, n); }
int DRSockNiceSendNBytes(int fd, const void* buffer, int n)
{
    return sockio::NiceSendAll(DRSockSend, fd, buffer, n);
}
int DRSockNiceReadNBytes(int fd, void* buffer, int n) { return sockio::NiceReadAll(DRSockRead, fd, buffer, n); }
int DRSockReadLong(int fd, uint32_t* value) { return sockio::ReadLong(DRSockRead, fd, value, "DRSockReadLong: "); }
int DRSockWriteLong(int fd, uint32_t value) { return sockio::WriteLong(DRSockSend, fd, value, "DRSockWriteLong"); }
char* DRSockGetLine(int fd, char* buffer, int max) { return sockio::GetLine(DRSockRead, fd, buffer, max); }

int DRSockConnect(int fd, const struct sockaddr* address, socklen_t length)
{
    int rc = -1;
    // The descriptor's own mode is remembered because the connect runs non-blocking and the caller
    // must get the socket back as it was.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && address) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = connect(fd, address, length);
        if (r == 0) {
            // In both cases the attempt goes on in the kernel, so the code waits for it to end and
            // does not call connect again.
            rc = 0;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // The platform's own connect time-out is minutes; the caller's wait is bounded like a read.
            if (DRSockWaitReady(fd, true, TimeoutMs()) == 1) {
                // Writable only means that the attempt has ended. A refused connection also wakes
                // the poll; SO_ERROR holds the real outcome.
                int err = 0;
                socklen_t el = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) {
                    rc = 0;
                } else {
                    errno = err ? err : errno;
                }
            }
        }
        // Restoring the flags may overwrite errno, which still has to tell a time-out from a
        // refusal.
        int saved = errno;
        fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    // The descriptor stays open on failure; closing it is up to the caller, as MakeSocketTo does.
    if (rc != 0) {
        DbgPerror("connect");
        if (address) {
            // The port is printed as stored, in network byte order: on a little-endian machine 443
            // (0x01bb) shows as bb01.
            unsigned port = 0;
            if (address->sa_family == AF_INET) port = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
            printf("name->sin_family %x\n", static_cast<unsigned>(address->sa_family));
            printf("name->sin_port %x\n", port);
        }
    }
    return rc;
}

char* DRSockGetPeerAddr(int fd, char* text)
{
    if (!text) return nullptr;
    struct sockaddr_in sin {};
    socklen_t sl = sizeof sin;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &sl) != 0 || sin.sin_family != AF_INET ||
        !inet_ntop(AF_INET, &sin.sin_addr, text, 16)) {
        snprintf(text, 16, "0.0.0.0");
    }
    return text;
}

int DRSockGetIPAddr(char* text, int size)
{
    if (!text || size <= 17) return KX_ERROR_UNKNOWN_ERROR;
    // This socket only serves as a handle for the interface queries; nothing is sent on it.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return KX_ERROR_LOCAL_ADDRESS;
    struct in_addr addr {};
    bool found = false;
    // The order matters: when both interfaces have an address, the one of ppp0 is returned.
    for (const char* name : {"ppp0", "eth0"}) {
        struct ifreq ifr {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
        if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
            addr = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
            found = true;
            break;
        }
    }
    close(s);
    if (!found) {
        // Current systems rarely name an interface eth0: take the first running non-loopback one.
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (struct ifaddrs* i = list; i; i = i->ifa_next) {
                // getifaddrs lists interfaces without an address too, with ifa_addr null, so that
                // test comes first.
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
                    !(i->ifa_flags & IFF_LOOPBACK)) {
                    addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
                    found = true;
                    break;
                }
            }
            freeifaddrs(list);
        }
    }
    if (!found) return KX_ERROR_LOCAL_ADDRESS;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
    snprintf(text, static_cast<size_t>(size), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return 0;
}

int MakeSocketTo(const char* host, int port)
{
    struct in_addr addr {};
    if (DRSockGetHostByName(host, &addr) != 0) {
        DBG(40, "get Host by Name [%s] failed\n", host ? host : "");
        return -1;
    }
    int fd = DRSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DBG(40, "Create socket failed\n");
        return -1;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    // The cast turns 65537 into 1, but the range test below comes first in the condition and stops
    // such a port before any connect.
    sin.sin_port = DRSock_htons(static_cast<uint16_t>(port));
    if (port < 1 || port > 65535 ||
        DRSockConnect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        DBG(40, "Connect socket failed\n");
        DRSockClose(fd);
        return -1;
    }
    return fd;
}

int ReadHttpReplyHeader(HttpHeaderReadFn read, void* ctx, bool judgeStatus)
{
    char text[kHttpHeaderBufSize];
    int len = 0;
    text[0] = '\0';
    // Counts the terminator bytes already held. After "OK" CR LF it is 2, so 2 bytes are asked
    // for; if these are "Se" it drops to 0 and the next read asks for 4.
    int m = 0;
    // Counts over the whole header, not per read: 99 EAGAIN results are retried, the hundredth
    // fails.
    int retries = 0;
    for (;;) {
        // At most the bytes that could complete the terminator, so nothing past the header is taken; one
        // read each, so a status line that has ended is judged without waiting for more bytes.
        int want = 4 - m;
        // One byte stays reserved for the NUL, so an empty buffer offers 8191.
        int room = kHttpHeaderBufSize - 1 - len;
        if (room <= 0) {
            DBG(40, "ParseHTTP: header longer than %d bytes\n", kHttpHeaderBufSize - 1);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        if (want > room) want = room;
        // A callback that fails without setting errno must not be taken for an old EAGAIN and
        // retried.
        errno = 0;
        int r = read(ctx, text + len, want);
        if (r < 0) {
            // Only a spurious wake-up gives EAGAIN (a time-out sets ETIMEDOUT); bound the retries anyway.
            if (errno == EAGAIN && ++retries < 100) continue;
            DBG(40, "error !=EAGAIN, = %d\n", errno);
            DbgPerror("read");
            return KX_ERROR_UNKNOWN_ERROR;
        }
        // The end of the stream before the empty line is an error, even when some header bytes
        // have arrived.
        if (r == 0) {
            DBG(20, "ParseHTTP: end-of-file, nRead == 0\n");
            DBG(20, "while totalRead = %d\n", len);
            return KX_ERROR_UNKNOWN_ERROR;
        }
        // A callback that reports more than was asked for would otherwise move len past the end of
        // text.
        if (r > want) r = want;
        len += r;
        text[len] = '\0';

        if (len >= 4 && memcmp(text + len - 4, "\r\n\r\n", 4) == 0) {
            DBG(10, "ParseHeader: the buf is [%s]\n", text);
            // Text without a status line passes and yields flags; only a status that is present
            // can fail.
            if (judgeStatus) {
                const char* code = StatusCode(text);
                if (code) {
                    if (NotSupported(code)) return KX_ERROR_HTTP_NOT_SUPPORTED;
                    if (strncmp(code, "200", 3) != 0) return KX_ERROR_HTTP_STATUS;
                }
            }
            int flags = HTTP_HDR_OK;
            if (FindNoCase(text, "Connection: close")) {
                DBG(10, "found connection: close\n");
                flags = HTTP_HDR_OK | HTTP_HDR_CLOSE;
            }
            // An HTTP/1.0 peer closes after its reply unless agreed otherwise, so the close flag
            // is set even without the header line: 1 | 4 | 8 = 13.
            if (FindNoCase(text, "HTTP/1.0")) {
                DBG(10, "found HTTP/1.0\n");
                flags |= HTTP_HDR_HTTP10 | HTTP_HDR_CLOSE;
            }
            return flags;
        }
        // Only 501 and 503 are decided before the header is complete. A read may run past the line
        // end; a later line end or the terminator then catches the status.
        if (judgeStatus && len >= 2 && memcmp(text + len - 2, "\r\n", 2) == 0) {
            const char* code = StatusCode(text);
            if (code && NotSupported(code)) return KX_ERROR_HTTP_NOT_SUPPORTED;
        }
        // Worked out from the whole text, so a terminator split over several reads is still
        // recognised.
        m = TerminatorPrefix(text, len);
    }
}

int ParseHttpHeader(int fd)
{
    int r = ReadHttpReplyHeader(FdRead, &fd, true);
    // After a negative result the caller must forget its descriptor, since the number may soon
    // belong to another socket.
    if (r < 0) DRSockClose(fd);
    return r;
}
