// Plain TCP sockets with bounded waits, and the HTTP reply-header reader.
//
// Every single send and read first waits for the socket to become ready, for at most gNetworkTimeout
// seconds, then makes exactly one platform call that never blocks. Connects are bounded the same way.
// A time-out is a failure (-1, errno ETIMEDOUT) and is never retried here. Sends never raise SIGPIPE.
// The layer keeps no per-socket state and takes no locks; every function may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

// Seconds every single wait may take (30; the network probe lowers it to 15 while it runs).
extern std::atomic<int> gNetworkTimeout;

// Flow-control hooks. Nothing in the client turns them on; with underFlowControl 0 the Nice functions
// behave exactly like their plain twins.
extern std::atomic<int> underFlowControl;
extern std::atomic<int*> sleepSentSharePtr;
extern std::atomic<int*> sleepRecvSharePtr;
extern std::atomic<int*> bytesSentSharePtr;
extern std::atomic<int*> bytesRecvSharePtr;

// Reply-header flags of ParseHttpHeader.
constexpr int HTTP_HDR_OK = 1;
constexpr int HTTP_HDR_HTTP10 = 4;
constexpr int HTTP_HDR_CLOSE = 8;

// Capacity of the header reader's buffer, terminator included.
constexpr int kHttpHeaderBufSize = 8192;

uint32_t DRSock_htonl(uint32_t v);
uint32_t DRSock_ntohl(uint32_t v);
uint16_t DRSock_htons(uint16_t v);

// Thin wrappers: one platform call, its result unchanged.
int DRSocket(int domain, int type, int protocol);
int DRSockGetOpt(int fd, int level, int name, void* value, socklen_t* length);
int DRSockSetOpt(int fd, int level, int name, const void* value, socklen_t length);
int DRSockClose(int fd);
int DRSock_ioctl(int fd, unsigned long request, void* argument);
int DRSockListen(int fd, int backlog);
int DRSockAccept(int fd, struct sockaddr* address, socklen_t* length);
int DRSockBind(int fd, const struct sockaddr* address, socklen_t length);
int DRSock_inet_aton(const char* text, struct in_addr* address);
int DRSockSelect(int highestFd, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout);
// FIONBIO 1 / 0; ioctl's result.
int DRSockNonBlock(int fd);
int DRSockBlock(int fd);

// Name lookups, thread-safe (getaddrinfo / getnameinfo): each caller gets its own result.
// The first IPv4 address of name (a host name or dotted text) into *address: 0, or -1.
int DRSockGetHostByName(const char* name, struct in_addr* address);
// The host name of an address into host (hostSize bytes, NUL-terminated): 0, or -1.
int DRSockGetHostByAddr(const void* address, socklen_t length, int family, char* host, int hostSize);

// Nothing to prepare or release; both return 0.
int DRSockInit();
int DRSockCleanup();

// One bounded step: the bytes moved by one call (possibly fewer than length), 0 when the peer closed
// (read), or -1 on time-out, wait error or platform error.
int DRSockSend(int fd, const void* buffer, int length);
int DRSockRead(int fd, void* buffer, int length);
// Whole counts: n, or -1; the read returns the count so far when the peer closes first.
int DRSockSendNBytes(int fd, const void* buffer, int n);
int DRSockReadNBytes(int fd, void* buffer, int n);
int DRSockNiceSendNBytes(int fd, const void* buffer, int n);
int DRSockNiceReadNBytes(int fd, void* buffer, int n);
// 4 big-endian bytes; the count moved (4 on success). A short read leaves *value untouched.
int DRSockReadLong(int fd, uint32_t* value);
int DRSockWriteLong(int fd, uint32_t value);
// One line (line feed kept, NUL after it) into buffer of max + 1 bytes; buffer, or nullptr.
char* DRSockGetLine(int fd, char* buffer, int max);

// Connects, waiting at most gNetworkTimeout: 0, or -1 (logged).
int DRSockConnect(int fd, const struct sockaddr* address, socklen_t length);
// The peer's IPv4 address as dotted text into text (at least 16 bytes); "0.0.0.0" when unknown.
char* DRSockGetPeerAddr(int fd, char* text);
// This machine's IPv4 address as "%d.%d.%d.%d": 0, -10 (text none or size < 18) or -100.
int DRSockGetIPAddr(char* text, int size);

// A connected IPv4 TCP socket to host (name or dotted address) and port, or -1 (logged).
int MakeSocketTo(const char* host, int port);

// Reads an HTTP reply header from fd without reading past its empty line: the flags (1, 9 or 13), or
// -640 (status 501 / 503), -630 (another status than 200) or -10 (read error, end of stream, header
// too long). fd is closed on every negative result and left open on success.
int ParseHttpHeader(int fd);

// The reader shared with the TLS layer. read moves up to n bytes into buffer, returning the count,
// 0 at end of stream or -1 (errno set). judgeStatus selects whether the status line is examined.
// Never closes anything; returns the flags or a negative code as above.
using HttpHeaderReadFn = int (*)(void* ctx, char* buffer, int n);
int ReadHttpReplyHeader(HttpHeaderReadFn read, void* ctx, bool judgeStatus);

// Waits at most timeoutMs for fd to become readable (POLLIN) or writable (POLLOUT): 1 ready,
// 0 time-out (errno ETIMEDOUT), -1 error.
int DRSockWaitReady(int fd, bool forWrite, int timeoutMs);
