/*
 * Runs TLS over TCP sockets, for both the connecting and the accepting side, with a deadline on
 * each operation. HQSockInit builds the one shared context and must come first; HQSetSSL then
 * attaches an SSL object and a custom socket BIO to a handle. A client goes through
 * HQSockConnectViaProxy, which connects, optionally talks to a proxy in clear text, sets the
 * expected host and shakes hands; a server calls HQSockAccept1 and then HQSockAccept2. Handshakes,
 * reads and writes all pass through RunSsl, which repeats the OpenSSL call and waits on the
 * descriptor in between. A handle owns its descriptor and SSL object until HQSockClose.
 */
#include "hqsock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

#include "ca_cert.h"
#include "drsock.h"
#include "kxlog.h"
#include "kxresult.h"
#include "sock_io.h"

namespace {

// HQSetSSL loads this without taking the mutex, hence the atomic. SSL objects for all handles are
// made from it.
std::atomic<SSL_CTX*> my_ssl_ctx{nullptr};
// Makes the check and the store in HQSockInit one step, so two threads cannot both create a
// context.
std::mutex gInitMutex;

// No anonymous or NULL suites; TLS 1.3 suites are OpenSSL's defaults.
const char kCipherList[] = "DEFAULT:!aNULL:!eNULL";

// ---- A socket BIO that never raises SIGPIPE ----------------------------------------------------------
// OpenSSL's socket BIO writes with write(2); a peer that has gone away would then end the process on
// any thread that has not blocked SIGPIPE (the windowing thread among them). This one sends with
// MSG_NOSIGNAL and otherwise behaves like the stock socket BIO on a non-blocking descriptor.

int BioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// An interrupted call counts as "try again" too: RunSsl then waits for the socket and repeats the
// operation.
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == EINPROGRESS; }

int BioWrite(BIO* b, const char* data, int len)
{
    // A retry flag left from an earlier call would make SSL_get_error report a real failure as
    // "want write".
    BIO_clear_retry_flags(b);
    ssize_t r = send(BioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    // This flag is what turns the -1 into SSL_ERROR_WANT_WRITE, on which RunSsl waits; without it
    // the operation would fail.
    if (r < 0 && WouldBlock(errno)) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int BioRead(BIO* b, char* data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t r = recv(BioFd(b), data, static_cast<size_t>(len), 0);
    if (r < 0 && WouldBlock(errno)) BIO_set_retry_read(b);
    // Clearing the retry flags does not clear this one, so the end of the stream stays visible to
    // BIO_CTRL_EOF.
    if (r == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(r);
}

// The descriptor number itself is stored in the BIO's data pointer, so there is nothing to
// allocate or free.
long BioCtrl(BIO* b, int cmd, long num, void* ptr)
{
    switch (cmd) {
    case BIO_C_SET_FD:
        if (ptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
        // OpenSSL refuses to read or write through a BIO until it is marked as initialised.
        BIO_set_init(b, 1);
        return 1;
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int*>(ptr) = BioFd(b);
        return BioFd(b);
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    // Nothing is buffered here, but flush has to report success: the handshake flushes its
    // messages and treats 0 as a failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        (void)num;
        return 0;
    }
}

int BioCreate(BIO* b)
{
    // -1 stands for "no descriptor yet", because 0 is a valid one.
    BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
    BIO_set_init(b, 0);
    return 1;
}

int BioDestroy(BIO*) { return 1; }   // the handle owns the descriptor

BIO_METHOD* NoSigpipeMethod()
{
    // Built once, on first use, and C++ makes that initialisation thread-safe. A failure is kept
    // as well: the pointer stays null and HQSetSSL returns KX_ERROR_ACCESS each time.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "quarrybox socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return method;
}

// ---- Bounded TLS operations --------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One point in time covers all the waits of an operation, so a peer that sends a byte now and then
// cannot stretch it. The steady clock ignores changes to the system time.
Clock::time_point DeadlineFromNow()
{
    int s = gNetworkTimeout.load();
    if (s < 0) s = 0;
    return Clock::now() + std::chrono::seconds(s);
}

int RemainingMs(Clock::time_point deadline)
{
    // The cast drops fractions, so 0.4 ms left counts as 0, which means the deadline has passed.
    // The upper limit keeps the value within an int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    if (left > 2000000000) return 2000000000;
    return static_cast<int>(left);
}

enum class SslOp { Read, Write, Connect, Accept };

// Runs one TLS operation to completion on the non-blocking socket, waiting for the socket as OpenSSL
// asks, never past deadline. Returns OpenSSL's result; *err gets SSL_get_error's value (or
// SSL_ERROR_WANT_READ / _WRITE when the deadline passed; errno is then ETIMEDOUT).
int RunSsl(HQSockHandle* h, SslOp op, void* buf, int len, Clock::time_point deadline, int* err)
{
    for (;;) {
        // SSL_get_error also looks at this thread's error queue; an old entry would turn a
        // harmless "want read" into a fatal error.
        ERR_clear_error();
        int r = 0;
        switch (op) {
        case SslOp::Read: r = SSL_read(h->ssl, buf, len); break;
        // OpenSSL expects an unfinished write to be repeated with the same data, so buf and len
        // stay unchanged from round to round.
        case SslOp::Write: r = SSL_write(h->ssl, buf, len); break;
        case SslOp::Connect: r = SSL_connect(h->ssl); break;
        case SslOp::Accept: r = SSL_accept(h->ssl); break;
        }
        if (r > 0) {
            *err = SSL_ERROR_NONE;
            return r;
        }
        int e = SSL_get_error(h->ssl, r);
        *err = e;
        // Other outcomes go back with r as it is, because HQSockRead needs both r and *err to tell
        // an end of stream from a failure.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return r;
        int left = RemainingMs(deadline);
        // The direction comes from OpenSSL's answer, not from op: a read may first have to send
        // something, and a handshake alternates.
        int w = left > 0 ? DRSockWaitReady(h->fd, e == SSL_ERROR_WANT_WRITE, left) : 0;
        if (w != 1) {
            // Also reached without a poll, when no time was left. After a failed poll (-1) errno
            // keeps the poll's own reason.
            if (w == 0) errno = ETIMEDOUT;
            return -1;
        }
    }
}

bool IsIpLiteral(const char* host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Has to run before the handshake, which then fails by itself when the chain or the name does not
// match.
int SetExpectedPeer(SSL* ssl, const char* host)
{
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A "*" that fills a whole label still matches; a partial one such as "w*" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries. It is not sent as the server name,
    // since that TLS extension carries host names only.
    if (IsIpLiteral(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 ? 0 : -1;
    }
    if (SSL_set_tlsext_host_name(ssl, host) != 1) return -1;
    return SSL_set1_host(ssl, host) == 1 ? 0 : -1;
}

// Adapts HQSockRead to the callback of the shared header reader; ctx is the handle.
int HandleRead(void* ctx, char* buffer, int n)
{
    return HQSockRead(static_cast<HQSockHandle*>(ctx), buffer, n);
}

}  // namespace

// Empties the calling thread's error queue into the log, oldest entry first. The result is 0 even
// when errors were found, so it says nothing about failure.
int HQSockError()
{
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[1024];
        ERR_error_string_n(e, text, sizeof text);
        DBG(40, "%s\n", text);
    }
    return 0;
}

// The caller owns the returned certificate and must free it; null means that the text could not be
// parsed.
X509* HQSockGetCACert()
{
    // -1 lets OpenSSL measure the text by its NUL. The BIO reads the constant in place without
    // copying it.
    BIO* mem = BIO_new_mem_buf(kBuiltInCACertPem, -1);
    X509* cert = mem ? PEM_read_bio_X509(mem, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(mem);
    if (!cert) HQSockError();
    return cert;
}

int HQSockInit(const char* certFile, const char* keyFile)
{
    std::lock_guard<std::mutex> g(gInitMutex);
    // A second call changes nothing and returns an error.
    if (my_ssl_ctx.load()) return KX_ERROR_UNKNOWN_ERROR;
    // OpenSSL 3 is thread-safe once initialised; no locking callbacks are needed.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // The general method serves both sides, since handles from this one context may connect or
    // accept.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        HQSockError();
        return KX_ERROR_UNKNOWN_ERROR;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Framing above carries lengths and checksums; a peer that closes without a close notice is an
    // ordinary end of stream (0), as it is for the plain sockets.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    my_ssl_ctx.store(ctx);

    // A null or empty name skips this step; connecting does not need a certificate of its own.
    if (certFile && *certFile && SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1) {
        DBG(40, "Error loading Certificate File:\n");
        HQSockError();
        return KX_ERROR_SSL_SETUP;
    }
    if (keyFile && *keyFile) {
        if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
            DBG(40, "Error loading Privkey File:\n");
            HQSockError();
            return KX_ERROR_SSL_SETUP;
        }
        // Compares the key with the certificate loaded above, so the certificate has to be loaded
        // first.
        if (SSL_CTX_check_private_key(ctx) != 1) {
            DBG(40, "Error checking private key:\n");
            HQSockError();
            return KX_ERROR_SSL_SETUP;
        }
    }

    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::string caFile = ConfiguredCAFile();
    if (!caFile.empty()) {
        if (X509_STORE_load_file(store, caFile.c_str()) != 1) {
            DBG(40, "Error loading CA File [%s]:\n", caFile.c_str());
            HQSockError();
            return KX_ERROR_SSL_SETUP;
        }
        // Leaving here keeps the built-in CA out of the store, so only the configured file counts.
        return 0;
    }
    X509* ca = HQSockGetCACert();
    if (!ca || X509_STORE_add_cert(store, ca) != 1) {
        X509_free(ca);
        HQSockError();
        return KX_ERROR_SSL_SETUP;
    }
    // The store holds its own reference, so this one is released on success as well as on failure.
    X509_free(ca);
    return 0;
}

int HQSockCleanup() { return 0; }

HQSockHandle* HQSocket(int domain, int type, int protocol)
{
    int fd = DRSocket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return nullptr;
    auto* h = new (std::nothrow) HQSockHandle;
    if (!h) {
        // No handle owns the descriptor yet, so it must be closed here or it would leak.
        DRSockClose(fd);
        return nullptr;
    }
    h->fd = fd;
    return h;
}

int HQSetSSL(HQSockHandle* h)
{
    SSL_CTX* ctx = my_ssl_ctx.load();
    if (!h || !ctx) return KX_ERROR_SSL_CREATE;
    // Calling again on a handle that has an SSL object changes nothing.
    if (h->ssl) return 0;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        HQSockError();
        return KX_ERROR_SSL_CREATE;
    }
    // Stored before the remaining steps, so HQSockClose frees it if one of them fails.
    h->ssl = ssl;
    if (SSL_set_cipher_list(ssl, kCipherList) != 1) {
        HQSockError();
        return KX_ERROR_SSL_SETUP;
    }
    // With partial writes a send may stop after one TLS record: of 40000 bytes, 16384 may be
    // reported as sent. HQSockSendNBytes is there for whole counts.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO_METHOD* method = NoSigpipeMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    int flags = h->fd >= 0 ? fcntl(h->fd, F_GETFL) : -1;
    // The descriptor must be non-blocking, or OpenSSL would wait inside recv or send and RunSsl
    // could not keep its deadline. The BIO is not yet part of ssl here, so it is freed separately.
    if (!bio || flags < 0 || fcntl(h->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        BIO_free(bio);
        HQSockError();
        return KX_ERROR_ACCESS;
    }
    int fd = h->fd;
    BIO_ctrl(bio, BIO_C_SET_FD, BIO_NOCLOSE, &fd);
    // One BIO serves both directions and now belongs to ssl; SSL_free releases it, so it must not
    // be freed again.
    SSL_set_bio(ssl, bio, bio);
    return 0;
}

// On failure the handle still exists and the caller has to close it with HQSockClose, also when
// the proxy stage has already closed the descriptor.
int HQSockConnectViaProxy(HQSockHandle* h, const struct sockaddr* address, socklen_t length,
                          const char* proxyRequest, const char* expectedHost)
{
    if (!h || h->fd < 0) return -1;
    // Checked before connecting: without a name, a valid certificate for any other host would be
    // accepted.
    if (!expectedHost || !*expectedHost) {
        DBG(40, "no host name to check the server's certificate against\n");
        return KX_ERROR_SSL_SETUP;
    }
    if (DRSockConnect(h->fd, address, length) != 0) return -1;
    if (proxyRequest) {
        int n = static_cast<int>(strlen(proxyRequest));
        // The request goes out in clear text exactly as given, so it must already contain the
        // empty line that ends it.
        if (DRSockSendNBytes(h->fd, proxyRequest, n) != n) {
            DBG(40, "sending the proxy request failed\n");
            return -1;
        }
        // The reader stops right after the proxy's empty line, so the server's first TLS bytes
        // stay in the socket for the handshake. A status other than 200 ends the attempt here.
        int r = ParseHttpHeader(h->fd);
        if (r < 0) {
            h->fd = -1;   // the reader has closed it
            return r;
        }
    }
    int r = HQSetSSL(h);
    if (r != 0) return r;
    if (SetExpectedPeer(h->ssl, expectedHost) != 0) {
        HQSockError();
        return KX_ERROR_SSL_SETUP;
    }
    int err = 0;
    // The handshake's round trips share one deadline.
    if (RunSsl(h, SslOp::Connect, nullptr, 0, DeadlineFromNow(), &err) != 1) {
        if (errno == ETIMEDOUT && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
            DBG(40, "TLS handshake timed out\n");
        }
        HQSockError();
        // The verify result is kept in the SSL object, so emptying the error queue just before
        // does not lose it.
        long vr = SSL_get_verify_result(h->ssl);
        if (vr != X509_V_OK) {
            DBG(40, "certificate: %s\n", X509_verify_cert_error_string(vr));
            DBG(40, "Server Certificate Verification Failed.\n");
        }
        return KX_ERROR_SSL_HANDSHAKE;
    }
    X509* peer = SSL_get1_peer_certificate(h->ssl);
    // OpenSSL also reports X509_V_OK when the peer sent no certificate at all, so its presence is
    // tested separately.
    bool ok = peer && SSL_get_verify_result(h->ssl) == X509_V_OK;
    X509_free(peer);
    if (!ok) {
        HQSockError();
        DBG(40, "Server Certificate Verification Failed.\n");
        return KX_ERROR_SSL_HANDSHAKE;
    }
    return 0;
}

int HQSockConnect(HQSockHandle* h, const struct sockaddr* address, socklen_t length, const char* expectedHost)
{
    return HQSockConnectViaProxy(h, address, length, nullptr, expectedHost);
}

int HQSockClose(HQSockHandle* h)
{
    if (!h) return 0;
    // The SSL object goes first, while its descriptor is still valid; its BIO leaves the
    // descriptor open, so the close below is the only one. No TLS close notice is sent.
    if (h->ssl) SSL_free(h->ssl);
    if (h->fd >= 0) DRSockClose(h->fd);
    delete h;
    return 0;
}

int HQSockSend(HQSockHandle* h, const void* buffer, int length)
{
    if (!h || !h->ssl || length < 0) return -1;
    // The wait below and the TLS write share this deadline, so a slow start leaves less time for
    // the write.
    auto deadline = DeadlineFromNow();
    if (DRSockWaitReady(h->fd, true, RemainingMs(deadline)) != 1) return -1;
    // Answered here because a 0 from SSL_write would be turned into -1 below.
    if (length == 0) return 0;
    int err = 0;
    int r = RunSsl(h, SslOp::Write, const_cast<void*>(buffer), length, deadline, &err);
    if (r <= 0) {
        HQSockError();
        return -1;
    }
    return r;
}

int HQSockRead(HQSockHandle* h, void* buffer, int length)
{
    if (!h || !h->ssl || length < 0) return -1;
    auto deadline = DeadlineFromNow();
    // Bytes already decrypted need no wait: the socket may hold nothing more.
    if (SSL_pending(h->ssl) <= 0 && DRSockWaitReady(h->fd, false, RemainingMs(deadline)) != 1) return -1;
    if (length == 0) return 0;
    int err = 0;
    int r = RunSsl(h, SslOp::Read, buffer, length, deadline, &err);
    if (r > 0) return r;
    // The peer has ended the stream in an orderly way, which callers see as 0, just like a closed
    // plain socket.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // Nothing in the queue and a result of 0 also mean that the connection has ended. Peeking
    // leaves a real error in place for HQSockError to log.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && r == 0) return 0;
    HQSockError();
    return -1;
}

// Each step calls HQSockSend and so gets a new deadline; a long transfer may take longer than
// gNetworkTimeout in total.
int HQSockSendNBytes(HQSockHandle* h, const void* buffer, int n) { return sockio::SendAll(HQSockSend, h, buffer, n); }
int HQSockReadNBytes(HQSockHandle* h, void* buffer, int n) { return sockio::ReadAll(HQSockRead, h, buffer, n); }
int HQSockNiceSendNBytes(HQSockHandle* h, const void* buffer, int n)
{
    return sockio::NiceSendAll(HQSockSend, h, buffer, n);
}
int HQSockNiceReadNBytes(HQSockHandle* h, void* buffer, int n)
{
    return sockio::NiceReadAll(HQSockRead, h, buffer, n);
}
int HQSockReadLong(HQSockHandle* h, uint32_t* value)
{
    return sockio::ReadLong(HQSockRead, h, value, "HQSockReadLong: ");
}
int HQSockWriteLong(HQSockHandle* h, uint32_t value)
{
    return sockio::WriteLong(HQSockSend, h, value, "HQSockWriteLong");
}
char* HQSockGetLine(HQSockHandle* h, char* buffer, int max) { return sockio::GetLine(HQSockRead, h, buffer, max); }

int HQSockBind(HQSockHandle* h, const struct sockaddr* address, socklen_t length)
{
    // These forwarders act on the TCP socket beneath TLS, so they also work on a handle without an
    // SSL object, such as a listening one.
    return h ? DRSockBind(h->fd, address, length) : -1;
}
int HQSockListen(HQSockHandle* h, int backlog) { return h ? DRSockListen(h->fd, backlog) : -1; }
int HQSockGetOpt(HQSockHandle* h, int level, int name, void* value, socklen_t* length)
{
    return h ? DRSockGetOpt(h->fd, level, name, value, length) : -1;
}
int HQSockSetOpt(HQSockHandle* h, int level, int name, const void* value, socklen_t length)
{
    return h ? DRSockSetOpt(h->fd, level, name, value, length) : -1;
}
int HQSock_ioctl(HQSockHandle* h, unsigned long request, void* argument)
{
    return h ? DRSock_ioctl(h->fd, request, argument) : -1;
}
char* HQSockGetPeerAddr(HQSockHandle* h, char* text) { return h ? DRSockGetPeerAddr(h->fd, text) : nullptr; }
int HQSockNonBlock(HQSockHandle* h) { return h ? DRSockNonBlock(h->fd) : -1; }
// On a handle with TLS this takes away what RunSsl relies on: a read could then block in recv
// beyond its deadline.
int HQSockBlock(HQSockHandle* h) { return h ? DRSockBlock(h->fd) : -1; }

// Accepts the TCP connection and attaches TLS, but exchanges no TLS data. HQSockAccept2 must
// complete the handshake on the returned handle, which the caller owns.
HQSockHandle* HQSockAccept1(HQSockHandle* h, struct sockaddr* address, socklen_t* length)
{
    if (!h) return nullptr;
    int fd = DRSockAccept(h->fd, address, length);
    if (fd < 0) return nullptr;
    // An accepted descriptor does not inherit the close-on-exec flag of the listening one.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto* nh = new (std::nothrow) HQSockHandle;
    if (!nh) {
        DRSockClose(fd);
        return nullptr;
    }
    nh->fd = fd;
    if (HQSetSSL(nh) != 0) {
        // Releases the descriptor along with whatever HQSetSSL had already attached.
        HQSockClose(nh);
        return nullptr;
    }
    return nh;
}

// After a failed handshake the handle is still the caller's to close.
int HQSockAccept2(HQSockHandle* h)
{
    if (!h || !h->ssl) return -1;
    int err = 0;
    if (RunSsl(h, SslOp::Accept, nullptr, 0, DeadlineFromNow(), &err) != 1) {
        HQSockError();
        return -1;
    }
    return 0;
}

int HQParseHttpHeader(HQSockHandle* h)
{
    if (!h) return KX_ERROR_UNKNOWN_ERROR;
    // The status is not judged here, so a 404 reply still gives flags and not an error.
    int r = ReadHttpReplyHeader(HandleRead, h, false);
    // This frees the handle itself, not just the descriptor, so after a negative result the caller
    // must not use or close it again.
    if (r < 0) HQSockClose(h);
    return r;
}
