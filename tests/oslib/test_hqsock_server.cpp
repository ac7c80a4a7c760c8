// The server-side operations: a context made with a certificate and key accepts and handshakes, and
// the client side of the same process verifies it against the configured CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>

#include "drsock.h"
#include "hqsock.h"
#include "kxresult.h"
#include "test_util.h"
#include "tls_certs.h"

namespace {

TEST(HQSockServer, AcceptHandshakeAndReply)
{
    TlsTestPki pki;
    ASSERT_TRUE(pki.Make());
    // Set ahead of HQSockInit, so that settings are looked up under the test's own directory.
    setenv("XDG_CONFIG_HOME", (pki.dir + "/config").c_str(), 1);
    ASSERT_EQ(HQSockInit(pki.good.certPath.c_str(), pki.good.keyPath.c_str()), 0);
    gNetworkTimeout = 30;

    HQSockHandle* listener = HQSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, nullptr);
    // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one into sin,
    // which the client then dials.
    sockaddr_in sin = LoopbackAddress(0);
    ASSERT_EQ(HQSockBind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(HQSockListen(listener, 4), 0);
    socklen_t sl = sizeof sin;
    ASSERT_EQ(getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sin), &sl), 0);

    // Both ends of a handshake wait for each other, so the server needs its own thread. The socket
    // already listens, so an early client simply queues.
    std::thread server([&] {
        HQSockHandle* conn = HQSockAccept1(listener, nullptr, nullptr);
        ASSERT_NE(conn, nullptr);
        // Accept1 took the TCP connection; this step performs the TLS handshake on it.
        EXPECT_EQ(HQSockAccept2(conn), 0);
        char req[5];
        EXPECT_EQ(HQSockReadNBytes(conn, req, 5), 5);
        const char reply[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok";
        EXPECT_EQ(HQSockSendNBytes(conn, reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
        HQSockClose(conn);
    });

    HQSockHandle* client = HQSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(HQSockConnect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin, "localhost"), 0);
    EXPECT_EQ(HQSockSendNBytes(client, "hello", 5), 5);
    // A 200 reply over HTTP/1.1 gives 1, and "Connection: close" adds 8.
    EXPECT_EQ(HQParseHttpHeader(client), 9);
    char body[8];
    EXPECT_EQ(HQSockReadNBytes(client, body, sizeof body), 2);   // the server closed after "ok"
    HQSockClose(client);
    // The thread uses listener by reference, so it must end before the listener is closed.
    server.join();
    HQSockClose(listener);
    RemoveTestTree(pki.dir);
    gNetworkTimeout = 30;
}

}  // namespace
