// The network probe and the version check against the test service's web and echo hosts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drsock.h"
#include "engine_fixture.h"
#include "kxresult.h"
#include "netcheck.h"
#include "peer.h"
#include "proxy_settings.h"
#include "proxy_values.h"
#include "test_util.h"
#include "url_opener.h"

namespace {

using enginetest::gOpenedUrls;
using enginetest::RecordOpenedUrl;

int FailingOpener(const char* url) {
    gOpenedUrls.push_back(url);
    return -1;
}

class NetCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        configDir_ = new std::string(MakeTestDir("qb_nc_"));
        ASSERT_FALSE(configDir_->empty());
        setenv("XDG_CONFIG_HOME", configDir_->c_str(), 1);
        peer_ = new TestPeer();
        ASSERT_TRUE(peer_->Start());
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        RemoveTestTree(*configDir_);
        delete configDir_;
    }
    void SetUp() override {
        ASSERT_TRUE(peer_->Reset());
        peer_->PointClientAtPeer();
        SetProxyValues("0.0.0.0", 80, 0);
        ClientSetUsesTransparentProxy(0);
        SetAlertSink(&sink_);
        gOpenedUrls.clear();
        KXSetURLOpener(RecordOpenedUrl);
    }
    void TearDown() override {
        SetAlertSink(nullptr);
        KXSetURLOpener(nullptr);
    }
    std::string Web() const { return "127.0.0.1:" + std::to_string(peer_->webPort); }

    static TestPeer* peer_;
    static std::string* configDir_;
    RecordingAlertSink sink_;
};
TestPeer* NetCheckTest::peer_ = nullptr;
std::string* NetCheckTest::configDir_ = nullptr;

TEST_F(NetCheckTest, ProbeResults) {
    const std::string dead = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    struct Case {
        const char* name;
        std::string probeHosts;
        const char* echoFault;  // applied to both echoes when set
        int echoFaults;
        int expect;
        int expectTunneling;
    } cases[] = {
        {"direct", Web(), nullptr, 0, FIREWALL_DIRECT, 0},
        {"first web host dead, second answers", dead + "," + Web(), nullptr, 0, FIREWALL_DIRECT, 0},
        {"first echo short, second echoes", Web(), "short", 1, FIREWALL_DIRECT, 0},
        {"no echo comes back", Web(), "silent", 2, FIREWALL_TRANSPARENT_PROXY, 10},
        {"no web host answers", dead + "," + dead, nullptr, 0, FIREWALL_NEED_PROXY, 10},
        {"maker's host by its address", dead + ",=WebHost:" + std::to_string(peer_->webPort), nullptr, 0,
         FIREWALL_DIRECT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->ClearFaults();
        // A configured system proxy: the direct result turns it off; the others leave it.
        SetProxyValues("proxy.invalid", 3128, 10);
        ClientSetUsesTransparentProxy(0);
        setenv("QUARRYBOX_ProbeHosts", c.probeHosts.c_str(), 1);
        if (c.echoFault) {
            std::string f = std::string(R"({"target":"echo","kind":")") + c.echoFault +
                            R"(","count":)" + std::to_string(c.echoFaults) + "}";
            ASSERT_TRUE(peer_->Fault(f));
        }
        EXPECT_EQ(c.expect, CheckFireWallSettings());
        EXPECT_EQ(30, gNetworkTimeout.load());
        EXPECT_EQ(c.expectTunneling, GetNeedTunneling());
        if (c.expect == FIREWALL_TRANSPARENT_PROXY) {
            EXPECT_EQ(1, ClientGetUsesTransparentProxy());
        }
        if (c.expect == FIREWALL_NEED_PROXY) {
            EXPECT_STREQ("proxy.invalid", GetProxyValues().gProxyHost);
        }
    }
}

// Six endpoints: the maker's host, then two public hosts, each by name and then by numeric address.
TEST_F(NetCheckTest, DefaultProbeHostsAreSixInOrder) {
    setenv("QUARRYBOX_WebHost", "web.maker.test", 1);
    std::vector<std::string> items;
    std::string list = DefaultProbeHosts();
    for (size_t at = 0;;) {
        size_t comma = list.find(',', at);
        items.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    ASSERT_EQ(6u, items.size()) << list;
    EXPECT_EQ("web.maker.test", items[0]);
    EXPECT_EQ("=WebHost", items[1]);
    in_addr a;
    for (size_t i : {2u, 4u}) EXPECT_EQ(0, inet_pton(AF_INET, items[i].c_str(), &a)) << items[i];
    for (size_t i : {3u, 5u}) EXPECT_EQ(1, inet_pton(AF_INET, items[i].c_str(), &a)) << items[i];
    peer_->PointClientAtPeer();
}

TEST_F(NetCheckTest, PortalAndEchoSteps) {
    EXPECT_EQ(0, TestPortal("127.0.0.1", peer_->webPort));
    EXPECT_EQ(KX_ERROR_SOCKET, TestPortal("127.0.0.1", ClosedLoopbackPort()));
    ASSERT_TRUE(peer_->Fault(R"({"target":"web","kind":"short"})"));
    EXPECT_EQ(KX_ERROR_NETWORK_RECEIVING, TestPortal("127.0.0.1", peer_->webPort));

    EXPECT_EQ(0, TestEcho("127.0.0.1", peer_->echoPort, 1));
    EXPECT_EQ(KX_ERROR_SOCKET, TestEcho("127.0.0.1", ClosedLoopbackPort(), 1));
    for (const char* kind : {"short", "wrong", "silent", "close"}) {
        ASSERT_TRUE(peer_->Fault(std::string(R"({"target":"echo","kind":")") + kind + "\"}"));
        EXPECT_EQ(KX_ERROR_NETWORK_RECEIVING, TestEcho("127.0.0.1", peer_->echoPort, 2)) << kind;
    }
}

TEST_F(NetCheckTest, VersionCheckCases) {
    struct Case {
        const char* name;
        std::string versions;  // POST /versions body
        int quiet;
        bool answer;
        int expect;
        const char* expectAlert;  // header + "|" + start of message, or ""
        const char* expectOpened;
        bool openerFails = false;  // a desktop without a browser
        const char* secondAlert = "";  // start of the message of a second alert, or ""
    } cases[] = {
        {"newer as a number", R"({"new_num":"1.9","new_url":"http://127.0.0.1/new.htm","min_num":"1.0"})", 0, true,
         VERSION_UPGRADE_OPENED, "Version upgrade|Good news", "http://127.0.0.1/new.htm"},
        {"same version", R"({"new_num":"1.10","min_num":"1.0"})", 0, true, VERSION_NO_ACTION,
         "Information|You already have the latest version", ""},
        {"newer declined", R"({"new_num":"1.11","new_url":"http://127.0.0.1/new.htm"})", 0, false,
         VERSION_UPGRADE_DECLINED, "Version upgrade|Good news", ""},
        {"newer, quiet", R"({"new_num":"1.11","new_url":"http://127.0.0.1/new.htm"})", 1, true, VERSION_NO_ACTION,
         "", ""},
        {"below minimum, quiet", R"({"min_num":"2.0","min_url":"http://127.0.0.1/min.htm"})", 1, true,
         VERSION_UPGRADE_OPENED, "Version upgrade|Your program needs upgrade", "http://127.0.0.1/min.htm"},
        {"below minimum, quiet, no browser", R"({"min_num":"2.0","min_url":"http://127.0.0.1/min.htm"})", 1, true,
         VERSION_PAGE_NOT_OPENED, "Version upgrade|Your program needs upgrade", "http://127.0.0.1/min.htm", true,
         "The download page of the new version, http://127.0.0.1/min.htm, could not be opened"},
        {"below minimum, asked for, no browser", R"({"min_num":"2.0","min_url":"http://127.0.0.1/min.htm"})", 0,
         true, VERSION_PAGE_NOT_OPENED, "Version upgrade|Your program needs upgrade", "http://127.0.0.1/min.htm",
         true, ""},
        {"no keys", R"({"text":"nothing here\n"})", 0, true, VERSION_NO_ACTION,
         "Information|You already have the latest version", ""},
        {"keys after 8192 bytes", R"({"text":")" + std::string(9000, 'x') + R"(\nMacMinVersionNum=9.0\n"})", 0,
         true, VERSION_NO_ACTION, "Information|You already have", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset());
        ASSERT_TRUE(peer_->SetVersions(c.versions));
        sink_.alerts.clear();
        sink_.answer = c.answer;
        gOpenedUrls.clear();
        KXSetURLOpener(c.openerFails ? FailingOpener : RecordOpenedUrl);
        EXPECT_EQ(c.expect, CheckNewVersion(c.quiet));
        KXSetURLOpener(RecordOpenedUrl);
        std::string want = c.expectAlert;
        if (want.empty()) {
            EXPECT_TRUE(sink_.alerts.empty());
        } else {
            // The caller of a check on request tells of a page not opened itself; the quiet one, at
            // start, has nobody reading its result and says it in a second alert.
            ASSERT_EQ(*c.secondAlert ? 2u : 1u, sink_.alerts.size());
            if (*c.secondAlert) {
                EXPECT_EQ("Version upgrade", sink_.alerts[1].header);
                EXPECT_EQ(0u, sink_.alerts[1].message.find(c.secondAlert)) << sink_.alerts[1].message;
            }
            std::string header = want.substr(0, want.find('|')), start = want.substr(want.find('|') + 1);
            EXPECT_EQ(header, sink_.alerts[0].header);
            EXPECT_EQ(0u, sink_.alerts[0].message.find(start)) << sink_.alerts[0].message;
        }
        if (*c.expectOpened) {
            EXPECT_EQ(std::vector<std::string>{c.expectOpened}, gOpenedUrls);
        } else {
            EXPECT_TRUE(gOpenedUrls.empty());
        }
    }
}

TEST_F(NetCheckTest, VersionCheckNetworkFailures) {
    struct Case {
        const char* name;
        bool deadHost;
        const char* webFault;
        int expect;
    } cases[] = {
        {"no web host", true, nullptr, KX_ERROR_SOCKET},
        {"error status", false, R"({"target":"web","kind":"status","status":500})", KX_ERROR_NETWORK_RECEIVING},
        {"closed without reply", false, R"({"target":"web","kind":"close"})", KX_ERROR_NETWORK_RECEIVING},
    };
    for (const Case& c : cases) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? " quiet" : ""));
            peer_->ClearFaults();
            peer_->PointClientAtPeer();
            if (c.deadHost) setenv("QUARRYBOX_WebPort", std::to_string(ClosedLoopbackPort()).c_str(), 1);
            if (c.webFault) {
                ASSERT_TRUE(peer_->Fault(c.webFault));
            }
            sink_.alerts.clear();
            EXPECT_EQ(c.expect, CheckNewVersion(quiet));
            if (quiet) {
                EXPECT_TRUE(sink_.alerts.empty());
            } else {
                ASSERT_EQ(1u, sink_.alerts.size());
                EXPECT_EQ("Information", sink_.alerts[0].header);
                EXPECT_EQ("Network problem, please check later.", sink_.alerts[0].message);
            }
        }
    }
}

// A web host that sends its body in two writes: the whole body is read, not only the first write.
TEST_F(NetCheckTest, VersionBodyReadUntilTheConnectionEnds) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(0);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        char req[1024];
        (void)!recv(fd, req, sizeof req, 0);
        const std::string head = "HTTP/1.0 200 OK\r\n\r\nMacNewVersionNum=1.11\n";
        const std::string rest = "MacNewVersionUrl=http://127.0.0.1/split.htm\n";
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        close(fd);
    });
    setenv("QUARRYBOX_WebHost", "127.0.0.1", 1);
    setenv("QUARRYBOX_WebPort", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    EXPECT_EQ(VERSION_UPGRADE_OPENED, CheckNewVersion(0));
    server.join();
    close(lfd);
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1/split.htm"}, gOpenedUrls);
}

TEST(VersionNumbers, ComparedAsSinglePrecisionNumbers) {
    EXPECT_GT(VersionNumberValue("1.9"), VersionNumberValue("1.10"));
    EXPECT_LT(VersionNumberValue("1.10"), VersionNumberValue("1.11"));
    EXPECT_EQ(VersionNumberValue("1.10"), VersionNumberValue("1.1"));
    EXPECT_EQ(0.0f, VersionNumberValue(""));
    EXPECT_EQ(0.0f, VersionNumberValue("abc"));
}

}  // namespace
