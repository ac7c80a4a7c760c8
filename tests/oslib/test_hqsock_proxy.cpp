// TLS through an HTTP proxy's CONNECT tunnel: a real tinyproxy, and scripted proxies that refuse.
#include <ostream>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "drsock.h"
#include "hqsock.h"
#include "kxlog.h"
#include "kxresult.h"
#include "test_util.h"
#include "tls_certs.h"
#include "tls_server.h"
#include "tls_tinyproxy.h"

namespace {

// Borrowed from SharedClientPki in every SetUp and not freed here.
TlsTestPki* gPki = nullptr;

// The tunnel target is the server's port on loopback, and the empty line ends the request. A
// five-digit port makes 36 characters, well within the buffer.
std::string ConnectRequest(int port)
{
    char req[128];
    snprintf(req, sizeof req, "CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n", port);
    return req;
}

class HQSockProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gPki = SharedClientPki();
        ASSERT_NE(gPki, nullptr);
        // The proxies and the server answer from threads and processes of their own, which a busy
        // machine may run late; only the case about a silent proxy waits for the time-out on purpose.
        gNetworkTimeout = 30;
        ASSERT_TRUE(server_.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    }
    void TearDown() override
    {
        // Runs after failed connects too, since the handle outlives its socket. A test that closes
        // the handle itself must set h_ to null.
        if (h_) HQSockClose(h_);
        gNetworkTimeout = 30;
    }
    // Dials the proxy's port, while the request names the real server. "localhost" is the host
    // expected of the TLS server at the far end, not of the proxy. The handle stays in h_ even on
    // failure, so that tests can inspect its fd.
    int ConnectVia(int proxyPort, const std::string& request)
    {
        h_ = HQSocket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(h_, nullptr);
        sockaddr_in sin = LoopbackAddress(proxyPort);
        return HQSockConnectViaProxy(h_, reinterpret_cast<sockaddr*>(&sin), sizeof sin, request.c_str(),
                                     "localhost");
    }
    TlsTestServer server_;
    HQSockHandle* h_ = nullptr;
};

TEST_F(HQSockProxyTest, SessionRunsInsideTinyproxyTunnel)
{
    if (!TinyproxyProcess::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    TinyproxyProcess proxy;
    ASSERT_TRUE(proxy.Start());
    ASSERT_EQ(ConnectVia(proxy.port(), ConnectRequest(server_.port())), 0);
    EXPECT_EQ(HQSockSendNBytes(h_, "through", 7), 7);
    char buf[7];
    ASSERT_EQ(HQSockReadNBytes(h_, buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "through");
    // The tunnel request carried only an address, so this name can only have come from the TLS
    // handshake inside the tunnel.
    EXPECT_EQ(server_.LastServerName(), "localhost");
    // The peer of our socket is the proxy, not the server.
    sockaddr_in peer {};
    socklen_t pl = sizeof peer;
    ASSERT_EQ(getpeername(h_->fd, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
    EXPECT_EQ(ntohs(peer.sin_port), proxy.port());
}

TEST_F(HQSockProxyTest, TinyproxyRefusingThePortGivesStatusError)
{
    if (!TinyproxyProcess::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    TinyproxyProcess proxy;
    // Tinyproxy then allows CONNECT to port 443 alone, and the test server listens on another
    // port.
    ASSERT_TRUE(proxy.Start("ConnectPort 443\n"));
    EXPECT_EQ(ConnectVia(proxy.port(), ConnectRequest(server_.port())), KX_ERROR_HTTP_STATUS);
    EXPECT_EQ(h_->fd, -1);
    // The refusal has to come before any TLS reaches the server.
    EXPECT_EQ(server_.HandshakesDone(), 0);
}

struct ProxyReplyCase {
    const char* name;
    const char* reply;
    int expected;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const ProxyReplyCase& c, std::ostream* os) { *os << c.name; }

class HQSockScriptedProxyTest : public HQSockProxyTest, public ::testing::WithParamInterface<ProxyReplyCase> {};

TEST_P(HQSockScriptedProxyTest, RefusalClosesSocketOnce)
{
    ScriptedTcpServer proxy;
    ASSERT_TRUE(proxy.Start(GetParam().reply));
    std::string req = ConnectRequest(server_.port());
    int oldFd = -1;
    {
        h_ = HQSocket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(h_, nullptr);
        // Remembered now because a refusal sets the handle's fd to -1, and the checks below need
        // the old number.
        oldFd = h_->fd;
        sockaddr_in sin = LoopbackAddress(proxy.port());
        EXPECT_EQ(HQSockConnectViaProxy(h_, reinterpret_cast<sockaddr*>(&sin), sizeof sin, req.c_str(), "localhost"),
                  GetParam().expected);
    }
    EXPECT_EQ(h_->fd, -1);
    EXPECT_EQ(proxy.LastRequest(), req);   // the tunnel request went out whole
    // F_GETFD fails on a number that is not open. This check has to precede the open below, which
    // may be given the same number.
    EXPECT_EQ(fcntl(oldFd, F_GETFD), -1) << "the reader closes the socket";
    // Whatever takes the number next must survive the handle's close.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    int probe = devnull;
    // open returns the lowest free number, which may or may not be oldFd. If oldFd is 9 and open
    // gives 7, dup2 puts a copy at 9 and 7 is closed; if both are 9, closing would lose the probe
    // itself.
    if (devnull != oldFd) {
        probe = dup2(devnull, oldFd);
        close(devnull);
    }
    ASSERT_EQ(probe, oldFd);
    HQSockClose(h_);
    // Keeps TearDown from closing the handle again.
    h_ = nullptr;
    EXPECT_NE(fcntl(probe, F_GETFD), -1) << "the handle closed a descriptor twice";
    close(probe);
}

// 501 and 503 count as a proxy without tunnel support, 407 as a plain status error, and a
// connection closed without a reply as an unknown error.
const ProxyReplyCase kReplies[] = {
    {"NotImplemented", "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", KX_ERROR_HTTP_NOT_SUPPORTED},
    {"Unavailable", "HTTP/1.1 503 Service Unavailable\r\n\r\n", KX_ERROR_HTTP_NOT_SUPPORTED},
    {"AuthRequired", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", KX_ERROR_HTTP_STATUS},
    {"ClosesWithoutReply", "", KX_ERROR_UNKNOWN_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Proxies, HQSockScriptedProxyTest, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HQSockProxyTest, SilentProxyGivesUpAfterTimeout)
{
    int port = 0;
    // Nothing ever accepts here. The kernel still completes the TCP connection from the listen
    // queue, so the connect and the request succeed and only the wait for a reply runs into the
    // time-out.
    int lfd = TlsListenLoopback(4, &port);
    ASSERT_GE(lfd, 0);
    gNetworkTimeout = 1;
    EXPECT_EQ(ConnectVia(port, ConnectRequest(server_.port())), KX_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(h_->fd, -1);
    close(lfd);
}

}  // namespace
