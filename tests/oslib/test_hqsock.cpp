// TLS client: the server is accepted only with a certificate from the configured CA for the dialled
// host; every step is bounded by the network time-out; reads use bytes already decrypted.
#include <ostream>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <unistd.h>

#include "drsock.h"
#include "hqsock.h"
#include "kxlog.h"
#include "kxresult.h"
#include "test_util.h"
#include "tls_certs.h"
#include "tls_server.h"

namespace {

// Set again by each SetUp from SharedClientPki; LogText and the refusal cases read it, so they can
// be used only after SetUp.
TlsTestPki* gPki = nullptr;   // one context per process, shared by every suite here

std::string LogText() { return ReadFileText(gPki->dir + "/log/log1.dat"); }

// Counts occurrences, moving on one character after each match, so overlapping ones count too:
// "aa" is found twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class HQSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gPki = SharedClientPki();
        ASSERT_NE(gPki, nullptr);
        // Handshakes and replies of the test server must never meet the time-out, however busy the
        // machine; the cases about giving up shorten it where they wait on purpose.
        gNetworkTimeout = 30;
    }
    void TearDown() override
    {
        if (h_) HQSockClose(h_);
        gNetworkTimeout = 30;
    }
    int Connect(int port, const char* host)
    {
        h_ = HQSocket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(h_, nullptr);
        sockaddr_in sin = LoopbackAddress(port);
        return HQSockConnect(h_, reinterpret_cast<sockaddr*>(&sin), sizeof sin, host);
    }
    HQSockHandle* h_ = nullptr;
};

TEST_F(HQSockTest, SecondInitIsRefused)
{
    // SetUp has already obtained the shared client setup, whose context is the only one this
    // process may have; a further init must report an error.
    EXPECT_EQ(HQSockInit(nullptr, nullptr), KX_ERROR_UNKNOWN_ERROR);
}

TEST_F(HQSockTest, ServerFromConfiguredCaIsAcceptedByNameAndAddress)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    // The address comes last on purpose: LastServerName reflects the latest connection, and the
    // check after the loop expects it to be empty.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        ASSERT_EQ(Connect(server.port(), host), 0) << host;
        EXPECT_EQ(HQSockNiceSendNBytes(h_, "ping\n", 5), 5);
        char buf[8] = {};
        EXPECT_NE(HQSockGetLine(h_, buf, 7), nullptr);
        EXPECT_STREQ(buf, "ping\n");
        // The server echoes the four bytes back, so the value passes through both the writing and
        // the reading conversion of the client.
        EXPECT_EQ(HQSockWriteLong(h_, 258), 4);
        uint32_t v = 0;
        EXPECT_EQ(HQSockReadLong(h_, &v), 4);
        EXPECT_EQ(v, 258u);
        // The handle is released here and cleared, because the next Connect overwrites h_ and
        // TearDown would otherwise close the last one twice.
        HQSockClose(h_);
        h_ = nullptr;
    }
    EXPECT_EQ(server.LastServerName(), "");   // no SNI for an address
}

TEST_F(HQSockTest, SendsServerName)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    EXPECT_EQ(HQSockSendNBytes(h_, "x", 1), 1);
    char c;
    EXPECT_EQ(HQSockReadNBytes(h_, &c, 1), 1);
    EXPECT_EQ(server.LastServerName(), "localhost");
}

// One server the client must turn away. The certificate is a pointer to a member, since the table
// is built before SetUp has provided the object that holds the certificates.
struct RefusedCase {
    const char* name;
    TlsTestCert TlsTestPki::*cert;   // nullptr: anonymous suites only
    const char* host;
    // True where a certificate is presented and fails verification, which must leave one line in
    // the log. With anonymous suites there is no certificate to judge, so the line isn't checked.
    bool certificateLine;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HQSockRefusalTest : public HQSockTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HQSockRefusalTest, IsRefusedWithHandshakeError)
{
    const RefusedCase& c = GetParam();
    TlsTestServer server;
    if (c.cert) {
        const TlsTestCert& cert = gPki->*(c.cert);
        ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, cert.certPath, cert.keyPath));
    } else {
        ASSERT_TRUE(server.Start(TlsTestServer::Mode::AnonOnly, "", ""));
    }
    // The log is shared by the whole process and keeps growing, so only the difference between the
    // two counts says anything about this connection.
    size_t before = Count(LogText(), "Server Certificate Verification Failed.\n");
    EXPECT_EQ(Connect(server.port(), c.host), KX_ERROR_SSL_HANDSHAKE);
    size_t after = Count(LogText(), "Server Certificate Verification Failed.\n");
    if (c.certificateLine) {
        EXPECT_EQ(after, before + 1);
    }
    // The server must not have completed a handshake either: the client stops before the session
    // is established.
    EXPECT_EQ(server.HandshakesDone(), 0);
}

// "OtherHostName" and "DialledNameDiffers" test the name check from both sides: first the
// certificate is for another host, then the good certificate meets a different expected name.
const RefusedCase kRefused[] = {
    {"OtherHostName", &TlsTestPki::wrongHost, "localhost", true},
    {"DialledNameDiffers", &TlsTestPki::good, "elsewhere.test", true},
    {"OtherCa", &TlsTestPki::foreign, "localhost", true},
    {"Expired", &TlsTestPki::expired, "localhost", true},
    {"AnonymousOnly", nullptr, "localhost", false},
};

INSTANTIATE_TEST_SUITE_P(Servers, HQSockRefusalTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HQSockTest, MissingExpectedHostIsRefusedBeforeConnecting)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    // The server would pass verification, so the refusal comes from the null host alone. The
    // set-up code, not the handshake code, shows that it happens before any TLS exchange.
    EXPECT_EQ(Connect(server.port(), nullptr), KX_ERROR_SSL_SETUP);
}

TEST_F(HQSockTest, SilentPeerMakesHandshakeGiveUp)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Silent, "", ""));
    gNetworkTimeout = 1;
    EXPECT_EQ(Connect(server.port(), "localhost"), KX_ERROR_SSL_HANDSHAKE);
    EXPECT_NE(LogText().find("TLS handshake timed out\n"), std::string::npos);
}

TEST_F(HQSockTest, ReadGivesUpAfterTimeout)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    gNetworkTimeout = 1;
    char buf[4];
    EXPECT_EQ(HQSockRead(h_, buf, sizeof buf), -1);
    EXPECT_EQ(HQSockReadNBytes(h_, buf, sizeof buf), -1);
}

TEST_F(HQSockTest, ReadUsesDecryptedBytesWithoutWaiting)
{
    std::string payload(100, 'p');
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::SendOnce, gPki->good.certPath, gPki->good.keyPath, payload));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    char buf[200];
    // Takes 10 of the 100 payload bytes and leaves 90 already decrypted for the next read.
    ASSERT_EQ(HQSockRead(h_, buf, 10), 10);
    // The rest of the record is inside the TLS object and the socket is empty (the server holds the
    // connection open): a read that waited on the socket would time out and give -1.
    EXPECT_EQ(HQSockRead(h_, buf, sizeof buf), 90);
}

TEST_F(HQSockTest, WriteToClosedPeerFailsWithoutSignal)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::Echo, gPki->good.certPath, gPki->good.keyPath));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    server.Stop();
    std::string chunk(16384, 'w');
    int r = 0;
    // The first writes may still succeed, because the kernel accepts data before it learns that
    // the peer is gone. The loop therefore repeats up to 50 times and stops at the first negative
    // result.
    for (int i = 0; i < 50 && r >= 0; ++i) r = HQSockSend(h_, chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(r, -1);
}

TEST_F(HQSockTest, HttpHeaderOverTlsKeepsBodyAndIgnoresStatus)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::HttpReply, gPki->good.certPath, gPki->good.keyPath,
                             "HTTP/1.0 404 Not Found\r\n\r\nBODY"));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    // 13 is the flag value for an HTTP/1.0 reply. A 404 isn't an error here, unlike in
    // ParseHttpHeader, so callers over TLS can't take a positive result as a successful status.
    EXPECT_EQ(HQParseHttpHeader(h_), 13);
    char body[4];
    EXPECT_EQ(HQSockReadNBytes(h_, body, 4), 4);
    EXPECT_EQ(std::string(body, 4), "BODY");
}

TEST_F(HQSockTest, HttpHeaderOverTlsReleasesHandleOnFailure)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(TlsTestServer::Mode::HttpReply, gPki->good.certPath, gPki->good.keyPath,
                             "HTTP/1.1 200 OK\r\nNo-end"));
    ASSERT_EQ(Connect(server.port(), "localhost"), 0);
    gNetworkTimeout = 1;   // the header never ends: the reader gives up at the time-out
    EXPECT_EQ(HQParseHttpHeader(h_), KX_ERROR_UNKNOWN_ERROR);
    h_ = nullptr;   // released by the reader
}

TEST_F(HQSockTest, CloseAfterFailedConnectReleasesSocket)
{
    int port = ClosedLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(Connect(port, "localhost"), -1);
    EXPECT_EQ(h_->ssl, nullptr);
}

TEST(HQSockBuiltIn, CaCertificateParses)
{
    X509* ca = HQSockGetCACert();
    ASSERT_NE(ca, nullptr);
    // The value 1 means a certificate whose basic constraints mark it as a CA; other non-zero
    // results stand for weaker evidence. The caller owns the returned certificate and must free
    // it.
    EXPECT_EQ(X509_check_ca(ca), 1);
    X509_free(ca);
}

}  // namespace
