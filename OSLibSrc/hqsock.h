// TLS connections to the control server (OpenSSL), over the bounded plain sockets of drsock.h.
//
// One process-wide context, made once by HQSockInit, trusts exactly one CA: the built-in certificate of
// ca_cert.h, or the file the setting "CAFile" names. Every client connection sends the dialled host name
// (SNI), checks the server's certificate against that CA and that host name, and speaks TLS 1.2 or later
// with OpenSSL's default cipher list (no anonymous or NULL suites).
//
// Every send, read and the handshake waits at most gNetworkTimeout seconds (a read that has part of a
// record keeps waiting only inside the same limit). Writes to a closed peer give -1 and never raise
// SIGPIPE: the TLS object writes through a socket BIO of our own that sends with MSG_NOSIGNAL.
// A handle serves one connection on one thread; the context is shared read-only by all threads.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/socket.h>

struct HQSockHandle {
    int fd = -1;          // -1 when none, or when the proxy-reply reader has already closed it
    SSL* ssl = nullptr;   // none until HQSetSSL
};

// Makes the context: 0, -10 (already made, or cannot be made) or -500 (a certificate, key or CA file
// was refused). Null or empty file names mean no such file. Only a server needs certFile / keyFile.
int HQSockInit(const char* certFile, const char* keyFile);
// Releases nothing; 0.
int HQSockCleanup();

// A new handle with a fresh socket and no TLS object, or nullptr.
HQSockHandle* HQSocket(int domain, int type, int protocol);
// Makes the handle's TLS object from the context and binds it to fd: 0, -90, -500 or -20.
int HQSetSSL(HQSockHandle* h);

// Connects to address; with proxyRequest (the caller dialled the proxy) sends it whole and judges the
// proxy's reply; then handshakes and verifies the server as expectedHost (a DNS name or an IP literal).
// 0 for a verified connection; -1 (connect or send failed), -10 / -630 / -640 (proxy reply; fd is then
// already closed and set to -1), -90, -500 (also: no expectedHost), -20, -440 (handshake or certificate).
int HQSockConnectViaProxy(HQSockHandle* h, const struct sockaddr* address, socklen_t length,
                          const char* proxyRequest, const char* expectedHost);
int HQSockConnect(HQSockHandle* h, const struct sockaddr* address, socklen_t length, const char* expectedHost);
// Closes fd when it is 0 or more, frees the TLS object and the handle (no close notice is sent). 0.
int HQSockClose(HQSockHandle* h);

// Same contracts as the DRSock twins, over the TLS object.
int HQSockSend(HQSockHandle* h, const void* buffer, int length);
int HQSockRead(HQSockHandle* h, void* buffer, int length);
int HQSockSendNBytes(HQSockHandle* h, const void* buffer, int n);
int HQSockReadNBytes(HQSockHandle* h, void* buffer, int n);
int HQSockNiceSendNBytes(HQSockHandle* h, const void* buffer, int n);
int HQSockNiceReadNBytes(HQSockHandle* h, void* buffer, int n);
int HQSockReadLong(HQSockHandle* h, uint32_t* value);
int HQSockWriteLong(HQSockHandle* h, uint32_t value);
char* HQSockGetLine(HQSockHandle* h, char* buffer, int max);

// Logs and empties the calling thread's OpenSSL error queue (level 40); 0.
int HQSockError();
// The built-in CA certificate (the caller frees it with X509_free), or nullptr after logging.
X509* HQSockGetCACert();

// Server side and descriptor wrappers: the DRSock operation on the handle's fd.
int HQSockBind(HQSockHandle* h, const struct sockaddr* address, socklen_t length);
int HQSockListen(HQSockHandle* h, int backlog);
int HQSockGetOpt(HQSockHandle* h, int level, int name, void* value, socklen_t* length);
int HQSockSetOpt(HQSockHandle* h, int level, int name, const void* value, socklen_t length);
int HQSock_ioctl(HQSockHandle* h, unsigned long request, void* argument);
char* HQSockGetPeerAddr(HQSockHandle* h, char* text);
int HQSockNonBlock(HQSockHandle* h);
int HQSockBlock(HQSockHandle* h);
// Accepts on h's fd: a new handle with its TLS object, or nullptr.
HQSockHandle* HQSockAccept1(HQSockHandle* h, struct sockaddr* address, socklen_t* length);
// The server handshake (needs HQSockInit with a certificate and key): 0, or -1 after logging.
int HQSockAccept2(HQSockHandle* h);

// The HTTP reply-header reader over TLS: flags 1, 9 or 13, or -10, after which h is closed and released.
// The status line is not examined.
int HQParseHttpHeader(HQSockHandle* h);
