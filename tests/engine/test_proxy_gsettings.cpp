// Proxy settings from the desktop's GNOME settings (memory backend), and change notifications that
// reach the values on the subscribing thread's run-loop pass.
#include <ostream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <gio/gio.h>
#include <string>

#include "engine_fixture.h"
#include "kxlog.h"
#include "kxsettings.h"
#include "proxy_settings.h"
#include "proxy_source.h"
#include "proxy_values.h"
#include "test_util.h"

namespace {

using enginetest::ExpectProxyValues;

struct MemoryBackend {
    MemoryBackend()
    {
        std::string dir = MakeTestDir("qb-proxygs-");
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        unsetenv("QUARRYBOX_NeedsTransparentProxy");
        // The desktop settings win over the environment.
        setenv("http_proxy", "http://127.0.0.1:1", 1);
        logDir = dir + "/log";
        topDir = dir;
    }
    // Also when no test runs (a listing of the tests), which never reaches the environment's tear-down.
    ~MemoryBackend() { RemoveTestTree(topDir); }
    std::string logDir;
    std::string topDir;
} gBackend;

class DirCleanup : public ::testing::Environment {
public:
    void TearDown() override { RemoveTestTree(gBackend.topDir); }
};
// Registered during static initialisation, after gBackend above it, so topDir is already filled
// in. GoogleTest owns the object and calls TearDown once all tests have run.
[[maybe_unused]] ::testing::Environment* const kDirCleanup = ::testing::AddGlobalTestEnvironment(new DirCleanup);

class ProxyGSettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest calls this for this suite and again for the parameterized one derived from
        // it; the flag keeps the log from being opened twice.
        static bool logOpen = false;
        if (logOpen) return;
        logOpen = true;
        KXSetLogDirectory(gBackend.logDir.c_str());
        KXLogSetStdout(false);
        InitLog();
    }
    void SetUp() override
    {
        // Must come before g_settings_new, which aborts the process when the schema is missing.
        // TearDown still runs after a skip, hence its null checks.
        if (CurrentProxySource() != ProxySourceKind::GSettings) {
            GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
        }
        proxy_ = g_settings_new("org.gnome.system.proxy");
        http_ = g_settings_new("org.gnome.system.proxy.http");
        KXSettingRemove("NeedsTransparentProxy");
        SetProxyValues("0.0.0.0", 80, 0);
    }
    void TearDown() override
    {
        UnsubscribeProxyNotifications();
        if (proxy_) g_object_unref(proxy_);
        if (http_) g_object_unref(http_);
    }
    void Set(const char* mode, const char* host, int port)
    {
        g_settings_set_string(proxy_, "mode", mode);
        g_settings_set_string(http_, "host", host);
        g_settings_set_int(http_, "port", port);
    }
    GSettings* proxy_ = nullptr;
    GSettings* http_ = nullptr;
};

struct GsCase {
    const char* name;
    const char* mode;
    const char* host;
    int port;
    bool preference;
    const char* expHost;
    int expPort;
    int expTunneling;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const GsCase& c, std::ostream* os) { *os << c.name; }

class ProxyGSettingsLoadTest : public ProxyGSettingsTest, public ::testing::WithParamInterface<GsCase> {};

TEST_P(ProxyGSettingsLoadTest, LoadsValues)
{
    const GsCase& c = GetParam();
    Set(c.mode, c.host, c.port);
    // Outlives this test; the next SetUp removes it.
    if (c.preference) KXSettingSetBool("NeedsTransparentProxy", true);
    EXPECT_EQ(LoadProxyValues(), 0);
    ExpectProxyValues(c.expHost, c.expPort, c.expTunneling);
}

// With no host, port 8080 is ignored too. With a host but port 0, the host is taken, the port
// stays at SetUp's 80 and tunneling stays 0. In auto mode the preference alone raises tunneling to
// 10.
const GsCase kGsCases[] = {
    {"Manual", "manual", "127.0.0.1", 8080, false, "127.0.0.1", 8080, 10},
    {"ManualBeatsPreference", "manual", "127.0.0.1", 8080, true, "127.0.0.1", 8080, 10},
    {"ModeNone", "none", "127.0.0.1", 8080, false, "0.0.0.0", 80, 0},
    {"ModeAutoPreferenceOn", "auto", "127.0.0.1", 8080, true, "0.0.0.0", 80, 10},
    {"ManualWithoutHost", "manual", "", 8080, false, "0.0.0.0", 80, 0},
    {"ManualWithoutPort", "manual", "127.0.0.1", 0, false, "127.0.0.1", 80, 0},
};

INSTANTIATE_TEST_SUITE_P(Desktop, ProxyGSettingsLoadTest, ::testing::ValuesIn(kGsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyGSettingsTest, ChangeReachesValuesAfterOneRunLoopPass)
{
    Set("manual", "127.0.0.1", 8080);
    SubscribeToProxyNotifications();
    // Keep this after the subscription: GSettings promises change signals only for keys read while
    // a handler is connected.
    LoadProxyValues();
    ExpectProxyValues("127.0.0.1", 8080, 10);

    g_settings_set_int(http_, "port", 3128);
    ExpectProxyValues("127.0.0.1", 8080, 10);   // delivered on the engine thread's pass, not before
    EXPECT_GT(ProxyRunLoopPass(), 0);
    ExpectProxyValues("127.0.0.1", 3128, 10);

    g_settings_set_string(proxy_, "mode", "none");
    ProxyRunLoopPass();
    // Mode "none" clears tunneling only; the last host and port stay.
    ExpectProxyValues("127.0.0.1", 3128, 0);

    UnsubscribeProxyNotifications();
    g_settings_set_string(proxy_, "mode", "manual");
    EXPECT_EQ(ProxyRunLoopPass(), 0);
    ExpectProxyValues("127.0.0.1", 3128, 0);
}

}  // namespace
