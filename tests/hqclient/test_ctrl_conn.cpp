// The route to the control server: direct, or through an HTTP proxy's CONNECT tunnel, and the
// proxy's refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert_sink.h"
#include "ctrl_conn.h"
#include "hq_peer_fixture.h"
#include "kxresult.h"
#include "proxy_values.h"
#include "requests.h"
#include "test_util.h"

namespace {

using hqtest::Secret;

// Sends control requests and a site connection past a fake HTTP proxy on loopback and checks both
// ends: the client's result codes and alerts, the headers the proxy saw and the requests that
// reached the test service. The proxy serves one connection at a time on its own thread, so its
// record of headers is shared under a lock. The route and the alert sink are set through free
// functions, and the fixture puts both back after each test. ListenLoopback opens the proxy's
// socket; on failure it returns -1 and leaves the port as it was, which the route test catches as
// 0.
int ListenLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = LoopbackAddress(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    // The socket was bound to port 0, which makes the kernel pick a free port, so the number has
    // to be read back.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

bool Readable(int fd, int ms)
{
    // A hang-up also makes poll return a positive count, so the read that follows ends at once
    // instead of blocking. A timeout and a poll error both give false.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// A one-thread HTTP proxy: records each connection's request header, then either answers with a fixed
// reply and closes, or opens a tunnel to 127.0.0.1:targetPort and relays both ways. Every wait is bounded.
class FakeProxy {
public:
    FakeProxy(int targetPort, std::string answer) : target_(targetPort), answer_(std::move(answer))
    {
        listen_ = ListenLoopback(&port);
        // Started in the body, not the initializer list: the lock and the header list are declared
        // after thread_ and must exist before Run uses them.
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeProxy()
    {
        // The order matters: the thread must have ended before its listening socket is closed. An
        // idle thread sees the flag within about 50 ms, a busy one after its current connection.
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    std::vector<std::string> Headers()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return headers_;
    }
    int port = 0;

private:
    void Run()
    {
        while (!stop_) {
            if (!Readable(listen_, 50)) continue;
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            Serve(c);
            close(c);
        }
    }
    void Serve(int c)
    {
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && Wait(c) &&
               read(c, &ch, 1) == 1)
            head += ch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            headers_.push_back(head);
        }
        if (head.find("\r\n\r\n") == std::string::npos) return;
        if (!answer_.empty()) {
            (void)!write(c, answer_.data(), answer_.size());
            return;
        }
        int up = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = LoopbackAddress(target_);
        if (connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            const char ok[] = "HTTP/1.0 200 Connection established\r\n\r\n";
            (void)!write(c, ok, sizeof ok - 1);
            Relay(c, up);
        }
        close(up);
    }
    // Whether fd has something to read before the proxy stops or a minute of silence passed: a slow
    // client on a busy machine is waited for, a hung one ends the wait.
    bool Wait(int fd) const { return Wait(fd, -1) == 0; }
    int Wait(int a, int b) const
    {
        for (int slice = 0; slice < 1200 && !stop_; ++slice) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            const int r = poll(p, b >= 0 ? 2 : 1, 50);
            if (r < 0) return -1;
            if (r == 0) continue;
            return (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
        }
        return -1;
    }
    void Relay(int a, int b)
    {
        char buf[16384];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (Wait(a, b) < 0 || poll(p, 2, 0) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents & (POLLERR | POLLNVAL)) return;
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                if (write(i == 0 ? b : a, buf, static_cast<size_t>(n)) != n) return;
            }
        }
    }

    int target_;
    std::string answer_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> headers_;
};

struct RecordingSink : AlertSink {
    void notify(const char* header, const char* message) override
    {
        std::lock_guard<std::mutex> lock(mu);
        alerts.push_back(std::string(header) + "|" + message);
    }
    // A question is recorded like an alert and answered yes, so no request waits for a user.
    bool ask(const char* h, const char* m) override
    {
        notify(h, m);
        return true;
    }
    std::mutex mu;
    std::vector<std::string> alerts;
};

class HqCtrlRoute : public hqtest::PeerSuite {
protected:
    void SetUp() override
    {
        PeerSuite::SetUp();
        SetAlertSink(&sink_);
    }
    void TearDown() override
    {
        SetProxyValues("0.0.0.0", 80, 0);
        SetAlertSink(nullptr);
    }
    RecordingSink sink_;
};

TEST_F(HqCtrlRoute, ProxyRoutesTable)
{
    const std::string pw = Secret("route");
    const std::string uid = peer_->CreateAccount("route@x.test", pw);
    ASSERT_FALSE(uid.empty());
    const std::string connectLine = "CONNECT localhost:" + std::to_string(peer_->controlPort) + " HTTP/1.0\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;      // "" = the proxy tunnels
        const char* proxyHost;
        int tunneling;
        int code;
        size_t proxyConnections;
        bool reachedServer;
        std::vector<std::string> alerts;
    };
    // The proxy count is per request, and each row makes two: a tunnelled row expects 2 headers
    // and a direct row none.
    const Case cases[] = {
        {"through the tunnel", "", "127.0.0.1", 10, KX_SVR_RET_OK, 1, true, {}},
        {"0.0.0.0 means direct", "", "0.0.0.0", 10, KX_SVR_RET_OK, 0, true, {}},
        {"tunnelling off", "", "127.0.0.1", 0, KX_SVR_RET_OK, 0, true, {}},
        {"proxy without CONNECT (503)", "HTTP/1.0 503 Service Unavailable\r\n\r\n", "127.0.0.1", 10, KX_ERROR_SOCKET,
         1, false, {"Error|Your HTTP proxy doesn't support CONNECT, sorry."}},
        {"proxy refuses (403)", "HTTP/1.0 403 Forbidden\r\n\r\n", "127.0.0.1", 10, KX_ERROR_SOCKET, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset(true));
        sink_.alerts.clear();
        // A live proxy runs in the direct rows too, so its empty header list shows that it was
        // bypassed.
        FakeProxy proxy(peer_->controlPort, c.answer);
        ASSERT_GT(proxy.port, 0);
        SetProxyValues(c.proxyHost, proxy.port, c.tunneling);
        // The service knows no job 42 and says so (-1), which shows the request got through.
        EXPECT_EQ(FileReceived(uid.c_str(), pw.c_str(), "42"), c.reachedServer ? KX_INVALID_SOCKET : KX_ERROR_SOCKET);
        // The old and new passwords are the same, so the account stays usable for the rows that
        // follow.
        int code = ChangePassword(uid.c_str(), pw.c_str(), pw.c_str());
        EXPECT_EQ(code, c.code);
        auto headers = proxy.Headers();
        EXPECT_EQ(headers.size(), 2 * c.proxyConnections);
        for (const std::string& h : headers) EXPECT_EQ(h, connectLine);
        EXPECT_EQ(peer_->Requests().size(), c.reachedServer ? 2u : 0u);
        std::vector<std::string> expectAlerts;
        // Both requests fail alike: the 503 row expects its alert twice, while the 403 row fails
        // without one.
        for (int i = 0; i < 2; ++i)
            expectAlerts.insert(expectAlerts.end(), c.alerts.begin(), c.alerts.end());
        EXPECT_EQ(sink_.alerts, expectAlerts) << "one alert per failed request";
    }
}

TEST_F(HqCtrlRoute, SiteSocketDirectOrToTheProxy)
{
    int fd = ConnectSiteSock("127.0.0.1", peer_->webPort);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);

    FakeProxy proxy(peer_->webPort, "HTTP/1.0 200 OK\r\n\r\n");
    SetProxyValues("127.0.0.1", proxy.port, 10);
    fd = ConnectSiteSock("www.invalid", 80);  // the proxy is dialled; the name is never looked up
    ASSERT_GE(fd, 0);
    const char req[] = "GET http://www.invalid/ HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
    ASSERT_TRUE(Readable(fd, 60000));
    close(fd);
    auto headers = proxy.Headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0], req) << "no tunnel request on a site connection";
    EXPECT_EQ(ConnectCtrlSock(nullptr, 443), nullptr);
    EXPECT_EQ(ConnectSiteSock("", 80), -1);
}

}  // namespace
