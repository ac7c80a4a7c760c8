/*
 * Runs loopback servers for client tests: a TLS server whose mode decides what it sends, and a
 * plain TCP server that reads a request and answers with a fixed reply. Start opens a listener and
 * a stop pipe, then launches one thread that serves connections one after another. Stop writes a
 * byte to the pipe to wake that thread, joins it, and only then closes the descriptors it was
 * using. What the thread learns from a client reaches the test under mu_.
 */
#include "test_util.h"
#include "tls_server.h"

#include <chrono>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void BlockSigpipeOnThisThread()
{
    // The test servers write to clients that may be gone; the client code under test must cope with
    // SIGPIPE on its own, so only these threads block it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for the listener or the stop pipe; true when a connection is ready.
bool WaitAccept(int listenFd, int stopFd)
{
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, 10000);
        if (r < 0) continue;
        if (r == 0) continue;
        // The stop pipe is checked before the listener, so waiting connections cannot delay a
        // stop. Its byte is never read, which keeps the pipe ready for later polls too.
        if (p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

void SetRecvTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 200 gives 0 and 200000, 30000 gives 30
    // and 0. The same bound then applies to sending.
    struct timeval tv {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int TlsListenLoopback(int backlog, int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sin = LoopbackAddress(0);
    socklen_t sl = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sl) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sl) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// Nothing holds the port after the return, so a test can bind it itself; ClosedLoopbackPort
// instead keeps its port bound. Returns 0 when no listener could be opened.
int TlsFreeLoopbackPort()
{
    int port = 0;
    int fd = TlsListenLoopback(1, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

TlsTestServer::~TlsTestServer() { Stop(); }

bool TlsTestServer::Start(Mode mode, const std::string& certPath, const std::string& keyPath,
                          const std::string& payload)
{
    mode_ = mode;
    payload_ = payload;
    listenFd_ = TlsListenLoopback(mode == Mode::Silent ? 0 : 16, &port_);
    if (listenFd_ < 0) return false;
    // A silent server has a listener but no context, pipe or thread: the kernel completes the TCP
    // connection, and the client's TLS greeting is never answered.
    if (mode == Mode::Silent) return true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return false;
    // Stored before the steps that may fail, so Stop frees the context after a Start that returned
    // false.
    ctx_ = ctx;
    if (mode == Mode::AnonOnly) {
        // Anonymous cipher suites do not exist in TLS 1.3, hence the cap at 1.2, and OpenSSL
        // permits them only at security level 0. The certificate and key paths are not used in
        // this mode.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(ctx, "aNULL:@SECLEVEL=0") != 1) return false;
        SSL_CTX_set_dh_auto(ctx, 1);
    } else if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return false;
    }
    if (pipe(stopPipe_) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void TlsTestServer::Stop()
{
    if (thread_.joinable()) {
        // Both signals are needed: the flag ends a connection being served, while the byte wakes a
        // thread that is waiting in poll.
        stop_ = true;
        char c = 1;
        (void)!write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
}

std::string TlsTestServer::LastServerName()
{
    std::lock_guard<std::mutex> g(mu_);
    return lastSni_;
}

void TlsTestServer::Run()
{
    BlockSigpipeOnThisThread();
    while (!stop_ && WaitAccept(listenFd_, stopPipe_[0])) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void TlsTestServer::Serve(int fd)
{
    // The short time-out makes blocked SSL calls return about every 200 ms, so the loops below
    // notice stop_ and the handshake deadline.
    SetRecvTimeout(fd, 200);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A sanitized client on a busy machine can take many seconds for its part of the handshake; the
    // minute only ends one that hangs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int r;
    while ((r = SSL_accept(ssl)) != 1 && !stop_ && std::chrono::steady_clock::now() < giveUp) {
        int e = SSL_get_error(ssl, r);
        // A time-out shows up as one of these cases, and SSL_accept then resumes the same
        // handshake; other errors end it.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && !(e == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
            break;
        }
    }
    if (r == 1) {
        // Only completed handshakes count, so a client that rejects the certificate during the
        // handshake leaves the number unchanged.
        ++handshakes_;
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard<std::mutex> g(mu_);
            // The name belongs to ssl, which is freed below, so it is copied; a client that sent
            // none gives "".
            lastSni_ = sni ? sni : "";
        }
        if ((mode_ == Mode::SendOnce || mode_ == Mode::HttpReply) && !payload_.empty()) {
            SSL_write(ssl, payload_.data(), static_cast<int>(payload_.size()));
        }
        char buf[16384];
        // After any payload the connection stays open until the client ends it, an error occurs or
        // stop_ is set. Input is echoed in two modes and dropped in the others.
        while (!stop_) {
            // SSL_get_error also looks at the thread's error queue, where a stale entry would make
            // a mere time-out look like a failure.
            ERR_clear_error();
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                if (mode_ == Mode::Echo || mode_ == Mode::AnonOnly) SSL_write(ssl, buf, n);
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;   // the receive time-out lets the loop see stop_
            }
            break;
        }
    }
    ERR_clear_error();
    // This does not close fd, which SSL_set_fd leaves to its owner; Run closes it after Serve
    // returns.
    SSL_free(ssl);
}

ScriptedTcpServer::~ScriptedTcpServer() { Stop(); }

bool ScriptedTcpServer::Start(const std::string& reply)
{
    reply_ = reply;
    listenFd_ = TlsListenLoopback(16, &port_);
    if (listenFd_ < 0 || pipe(stopPipe_) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void ScriptedTcpServer::Stop()
{
    if (thread_.joinable()) {
        // There is no stop flag here, so a connection already accepted is served to its end before
        // the join returns.
        char c = 1;
        (void)!write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::string ScriptedTcpServer::LastRequest()
{
    std::lock_guard<std::mutex> g(mu_);
    return lastRequest_;
}

void ScriptedTcpServer::Run()
{
    BlockSigpipeOnThisThread();
    while (WaitAccept(listenFd_, stopPipe_[0])) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Bounds a client that hangs; a slow one still gets its whole request read.
        SetRecvTimeout(fd, 30000);
        std::string req;
        char c;
        // Reading single bytes stops exactly after the blank line that ends the headers, so a body
        // is not recorded. An early close, a time-out or 65536 bytes also ends the loop, and what
        // arrived is still stored and answered.
        while (req.size() < 65536 && recv(fd, &c, 1, 0) == 1) {
            req.push_back(c);
            if (req.size() >= 4 && req.compare(req.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            // Stored before the reply goes out, so a client that has its reply can already find
            // its request in LastRequest.
            lastRequest_ = req;
        }
        send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        close(fd);
    }
}
