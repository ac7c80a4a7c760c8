// A small TLS server on 127.0.0.1 for tests, with an OpenSSL context of its own (so every test server
// can present its own certificate), serving one connection at a time on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class TlsTestServer {
public:
    enum class Mode {
        Echo,        // handshake, then echo every byte until the client closes
        SendOnce,    // handshake, send payload in one TLS record, then hold the connection open
        AnonOnly,    // offer only anonymous suites (TLS 1.2, no certificate), then echo
        Silent,      // listen but never accept: the TCP connect succeeds, nothing ever answers
        HttpReply,   // handshake, send payload (an HTTP reply), then hold the connection open
    };

    TlsTestServer() = default;
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;
    ~TlsTestServer();

    // certPath / keyPath are unused for AnonOnly and Silent. False when the server cannot start.
    bool Start(Mode mode, const std::string& certPath, const std::string& keyPath, const std::string& payload = "");
    void Stop();
    int port() const { return port_; }
    // The server name the last client sent (SNI), empty when none.
    std::string LastServerName();
    // Connections whose handshake completed.
    int HandshakesDone() const { return handshakes_.load(); }

private:
    void Run();
    void Serve(int fd);

    Mode mode_ = Mode::Echo;
    std::string payload_;
    void* ctx_ = nullptr;   // SSL_CTX*
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
    std::mutex mu_;
    std::string lastSni_;
};

// A plain TCP listener on 127.0.0.1 that answers each connection with a fixed text once it has read a
// request header (up to the empty line), then closes. For fake proxies and HTTP peers.
class ScriptedTcpServer {
public:
    ~ScriptedTcpServer();
    bool Start(const std::string& reply);
    void Stop();
    int port() const { return port_; }
    // The request text of the last connection.
    std::string LastRequest();

private:
    void Run();
    std::string reply_;
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::string lastRequest_;
};

// A free loopback TCP port (bound to port 0 and released), or 0.
int TlsFreeLoopbackPort();
// A listening socket on 127.0.0.1 with the given backlog; *port gets its port. -1 on failure.
int TlsListenLoopback(int backlog, int* port);
