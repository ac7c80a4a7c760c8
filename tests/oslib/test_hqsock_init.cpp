// Making the one TLS context: each case runs in a process of its own, since the context is made once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <sys/socket.h>

#include "drsock.h"
#include "hqsock.h"
#include "kxresult.h"
#include "test_util.h"
#include "tls_certs.h"
#include "tls_server.h"

namespace {

class HQSockInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir_ = MakeTestDir("qb-hqinit-");
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        unsetenv("QUARRYBOX_CAFile");
    }
    void TearDown() override { RemoveTestTree(dir_); }
    // The child process of a case ends here, after removing what its own SetUp made.
    [[noreturn]] void Finish(bool ok)
    {
        RemoveTestTree(dir_);
        exit(ok ? 0 : 1);
    }
    std::string dir_;
};

TEST_F(HQSockInitTest, TlsObjectNeedsContext)
{
    EXPECT_EXIT(
        {
            HQSockHandle* h = HQSocket(AF_INET, SOCK_STREAM, 0);
            int r = h ? HQSetSSL(h) : 0;
            HQSockClose(h);
            Finish(r == KX_ERROR_SSL_CREATE);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HQSockInitTest, RefusedFilesLeaveContextMade)
{
    EXPECT_EXIT(
        {
            int a = HQSockInit("/nonexistent/cert.pem", nullptr);
            int b = HQSockInit(nullptr, nullptr);
            Finish(a == KX_ERROR_SSL_SETUP && b == KX_ERROR_UNKNOWN_ERROR);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("QUARRYBOX_CAFile", "/nonexistent/ca.pem", 1);
            Finish(HQSockInit(nullptr, nullptr) == KX_ERROR_SSL_SETUP);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HQSockInitTest, BuiltInCaIsTheOnlyTrust)
{
    // Empty names mean no files; without CAFile only the built-in certificate is trusted, so a server
    // from any other CA (here: a test CA) is refused.
    EXPECT_EXIT(
        {
            TlsTestPki pki;
            if (!pki.Make()) Finish(false);
            unsetenv("QUARRYBOX_CAFile");
            if (HQSockInit("", "") != 0) Finish(false);
            gNetworkTimeout = 30;   // the refusal comes at once; the bound only ends a hung handshake
            TlsTestServer server;
            if (!server.Start(TlsTestServer::Mode::Echo, pki.good.certPath, pki.good.keyPath)) Finish(false);
            HQSockHandle* h = HQSocket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin = LoopbackAddress(server.port());
            int r = HQSockConnect(h, reinterpret_cast<sockaddr*>(&sin), sizeof sin, "localhost");
            HQSockClose(h);
            server.Stop();
            RemoveTestTree(pki.dir);
            Finish(r == KX_ERROR_SSL_HANDSHAKE);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
