// Proxy settings from the environment (no desktop settings schema installed), the transparent-proxy
// switch and its preference.
#include <ostream>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "kxlog.h"
#include "kxsettings.h"
#include "proxy_settings.h"
#include "proxy_source.h"
#include "proxy_values.h"
#include "test_util.h"

namespace {

using enginetest::ExpectProxyValues;

std::string gDir;

// Before any GLib call: hide every installed settings schema and keep the preferences in a fresh place.
struct HideSchemas {
    HideSchemas()
    {
        gDir = MakeTestDir("qb-proxyenv-");
        setenv("XDG_DATA_DIRS", (gDir + "/nodata").c_str(), 1);
        setenv("GSETTINGS_SCHEMA_DIR", (gDir + "/noschemas").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (gDir + "/config").c_str(), 1);
        unsetenv("QUARRYBOX_NeedsTransparentProxy");
    }
    // Also when no test runs (a listing of the tests), which never reaches the environment's tear-down.
    ~HideSchemas() { RemoveTestTree(gDir); }
} gHide;

class DirCleanup : public ::testing::Environment {
public:
    void TearDown() override { RemoveTestTree(gDir); }
};
[[maybe_unused]] ::testing::Environment* const kDirCleanup = ::testing::AddGlobalTestEnvironment(new DirCleanup);

std::string LogText() { return ReadFileText(gDir + "/log/log1.dat"); }

class ProxyEnvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool logOpen = false;
        if (logOpen) return;
        logOpen = true;
        KXSetLogDirectory((gDir + "/log").c_str());
        KXLogSetStdout(false);
        InitLog();
    }
    void SetUp() override
    {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        KXSettingRemove("NeedsTransparentProxy");
        SetProxyValues("0.0.0.0", 80, 0);
    }
};

TEST_F(ProxyEnvTest, SourceIsTheEnvironmentWithoutSchema)
{
    EXPECT_EQ(CurrentProxySource(), ProxySourceKind::Environment);
}

struct EnvCase {
    const char* name;
    const char* lower;   // http_proxy
    const char* upper;   // HTTP_PROXY
    bool preference;
    const char* host;
    int port;
    int tunneling;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvLoadTest : public ProxyEnvTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(ProxyEnvLoadTest, LoadsValues)
{
    const EnvCase& c = GetParam();
    if (c.lower) setenv("http_proxy", c.lower, 1);
    if (c.upper) setenv("HTTP_PROXY", c.upper, 1);
    if (c.preference) KXSettingSetBool("NeedsTransparentProxy", true);
    EXPECT_EQ(LoadProxyValues(), 0);
    ExpectProxyValues(c.host, c.port, c.tunneling);
}

const EnvCase kEnvCases[] = {
    {"UrlWithPort", "http://127.0.0.1:8080", nullptr, false, "127.0.0.1", 8080, 10},
    {"BareHostPort", "proxy.test:3128", nullptr, false, "proxy.test", 3128, 10},
    {"CredentialsDropped", "http://user:secret@127.0.0.1:3128/", nullptr, false, "127.0.0.1", 3128, 10},
    {"NoPortMeans80", "http://proxy.test/", nullptr, false, "proxy.test", 80, 10},
    {"UpperCaseName", nullptr, "http://127.0.0.1:9000", false, "127.0.0.1", 9000, 10},
    {"LowerCaseWins", "http://127.0.0.1:1111", "http://127.0.0.1:2222", false, "127.0.0.1", 1111, 10},
    {"SystemProxyBeatsPreference", "http://127.0.0.1:8080", nullptr, true, "127.0.0.1", 8080, 10},
    {"NoProxy", nullptr, nullptr, false, "0.0.0.0", 80, 0},
    {"NoProxyPreferenceOn", nullptr, nullptr, true, "0.0.0.0", 80, 10},
    // A host without a usable port is kept but not dialled.
    {"BadPortKeepsHostOnly", "http://127.0.0.1:99999", nullptr, false, "127.0.0.1", 80, 0},
    {"OtherScheme", "socks5://127.0.0.1:1080", nullptr, false, "0.0.0.0", 80, 0},
    {"OtherSchemePreferenceOn", "socks5://127.0.0.1:1080", nullptr, true, "0.0.0.0", 80, 10},
};

INSTANTIATE_TEST_SUITE_P(Environment, ProxyEnvLoadTest, ::testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyEnvTest, PasswordInProxyUrlNeverReachesLog)
{
    setenv("http_proxy", "http://user:hunter2pw@127.0.0.1:3128", 1);
    LoadProxyValues();
    std::string log = LogText();
    EXPECT_NE(log.find("gProxyHost:[127.0.0.1] gProxyPort:[3128]\n"), std::string::npos);
    EXPECT_EQ(log.find("hunter2pw"), std::string::npos);
}

TEST_F(ProxyEnvTest, EnvironmentHasNoChangeNotifications)
{
    SubscribeToProxyNotifications();
    EXPECT_EQ(ProxyRunLoopPass(), 0);
    UnsubscribeProxyNotifications();
}

// A reload with no system proxy leaves host and port alone, so a setting made while it runs must
// survive it whole.
TEST_F(ProxyEnvTest, ReloadNeverUndoesAConcurrentSetting)
{
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        while (!stop) LoadProxyValues();
    });
    int lost = 0;
    for (int i = 1; i <= 2000 && lost == 0; ++i) {
        std::string host = "h" + std::to_string(i);
        ClientSetHttpProxy(host.c_str(), i, 1);
        ProxyValues v = GetProxyValues();
        if (host != v.gProxyHost || v.gProxyPort != i) lost = i;
    }
    stop = true;
    loader.join();
    EXPECT_EQ(lost, 0) << "a reload put back values read before setting " << lost;
}

TEST_F(ProxyEnvTest, LongHostIsNotTaken)
{
    std::string url = "http://" + std::string(300, 'h') + ":8080";
    setenv("http_proxy", url.c_str(), 1);
    EXPECT_EQ(LoadProxyValues(), 0);
    ExpectProxyValues("0.0.0.0", 80, 0);
}

TEST_F(ProxyEnvTest, SetHttpProxyLogsAndSetsAllThree)
{
    EXPECT_EQ(ClientSetHttpProxy("127.0.0.1", 3128, 1), 0);
    ExpectProxyValues("127.0.0.1", 3128, 10);
    EXPECT_NE(LogText().find("UseProxy=1, Proxy configured as: [127.0.0.1:3128]\n"), std::string::npos);
    ClientSetHttpProxy("127.0.0.1", 3128, 0);
    ExpectProxyValues("127.0.0.1", 3128, 0);
    ClientSetHttpProxy("127.0.0.1", 3128, 7);
    ExpectProxyValues("127.0.0.1", 3128, 10);
}

struct TransparentCase {
    const char* name;
    const char* startHost;
    int startTunneling;
    int on;
    const char* host;
    int port;
    int tunneling;
    int preference;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const TransparentCase& c, std::ostream* os) { *os << c.name; }

class TransparentTest : public ProxyEnvTest, public ::testing::WithParamInterface<TransparentCase> {};

TEST_P(TransparentTest, SwitchesModeAndStoresPreference)
{
    const TransparentCase& c = GetParam();
    SetProxyValues(c.startHost, c.startHost[0] == '0' ? 80 : 3128, c.startTunneling);
    EXPECT_EQ(ClientGetUsesTransparentProxy(), 0);   // never stored
    EXPECT_EQ(ClientSetUsesTransparentProxy(c.on), 0);
    ExpectProxyValues(c.host, c.port, c.tunneling);
    EXPECT_EQ(ClientGetUsesTransparentProxy(), c.preference);
    EXPECT_EQ(KXSettingGetBool("NeedsTransparentProxy", false), c.preference == 1);
}

const TransparentCase kTransparent[] = {
    {"OnWithoutProxy", "0.0.0.0", 0, 1, "0.0.0.0", 80, 10, 1},
    {"OnWithSystemProxy", "127.0.0.1", 10, 1, "127.0.0.1", 3128, 10, 1},
    {"OnWhenAlreadyTransparent", "0.0.0.0", 10, 1, "0.0.0.0", 80, 10, 1},
    {"OffWhenTransparent", "0.0.0.0", 10, 0, "0.0.0.0", 80, 0, 0},
    {"OffWithSystemProxy", "127.0.0.1", 10, 0, "127.0.0.1", 3128, 10, 0},
    {"OffWithoutProxy", "0.0.0.0", 0, 0, "0.0.0.0", 80, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, TransparentTest, ::testing::ValuesIn(kTransparent),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyEnvTest, SaveProxyInfoUsesOnlyTheTransparentFlag)
{
    EXPECT_EQ(SaveProxyInfo("127.0.0.1", 1, 1, 1), 0);
    ExpectProxyValues("0.0.0.0", 80, 10);
    EXPECT_EQ(ClientGetUsesTransparentProxy(), 1);
}

TEST(ProxyUrl, ParsesBracketedAddressAndRefusesJunk)
{
    SystemProxyKeys k;
    ParseProxyUrl("http://[::1]:3128", &k);
    EXPECT_TRUE(k.hasHost);
    EXPECT_EQ(k.host, "::1");
    EXPECT_EQ(k.port, 3128);
    ParseProxyUrl("http://:3128", &k);
    EXPECT_FALSE(k.hasHost);
    ParseProxyUrl("   ", &k);
    EXPECT_FALSE(k.hasHost);
    ParseProxyUrl("http://127.0.0.1:12ab", &k);
    EXPECT_TRUE(k.hasHost);
    EXPECT_FALSE(k.hasPort);
}

}  // namespace
