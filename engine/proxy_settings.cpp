#include "proxy_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kxlog.h"
#include "kxsettings.h"
#include "proxy_source.h"
#include "proxy_values.h"

namespace {

const char kTransparentKey[] = "NeedsTransparentProxy";

// Edits the record handed out by UpdateProxyValues, so it must be called from inside such an edit.
// Host and port are stored even when use is 0; only the tunnelling value says whether they apply.
void ApplyHttpProxy(ProxyValues& v, const char* host, int port, int use)
{
    snprintf(v.gProxyHost, sizeof v.gProxyHost, "%s", host ? host : "");
    v.gProxyPort = port;
    v.gNeedTunneling = use >= 1 ? kProxyTunnelingOn : 0;
    DBG(30, "UseProxy=%d, Proxy configured as: [%s:%d]\n", use, v.gProxyHost, port);
}

void OnSourceChanged()
{
    ProxyServerChangedCallback(nullptr, nullptr, nullptr);
}

}  // namespace

namespace {

// What the desktop's proxy keys and the transparent-proxy preference say; read without the proxy
// lock, since the keys may take a while to read.
struct LoadedProxy {
    int result = 0;   // -1: the keys could not be read
    int enable = 0;
    bool hostSet = false;
    bool portSet = false;
    std::string host;
    int port = 0;
};

LoadedProxy ReadProxySources()
{
    LoadedProxy out;
    SystemProxyKeys keys;
    if (CopySystemProxyKeys(&keys) != 0) {
        out.result = -1;
        return out;
    }
    // A source without an enable key, such as the environment, counts as enabled.
    bool enabled = !keys.hasEnable || keys.enable != 0;
    // At most 255 characters plus the terminator fit the 256-byte buffer LoadProxyInfo's caller
    // supplies.
    if (enabled && keys.hasHost && keys.host.size() <= 255) {
        out.host = keys.host;
        out.hostSet = true;
        // A host without a port is still reported, but enable stays 0, so the preference below can
        // replace it.
        if (keys.hasPort) {
            out.port = keys.port;
            out.portSet = true;
            out.enable = 1;
        }
    }
    if (out.enable == 0 && KXSettingGetBool(kTransparentKey, false)) {
        out.enable = 1;
        out.host = "0.0.0.0";
        out.hostSet = true;
        out.port = 80;
        out.portSet = true;
    }
    return out;
}

}  // namespace

int LoadProxyInfo(const char* rootDir, char* host, int* port, int* enable)
{
    (void)rootDir;
    LoadedProxy l = ReadProxySources();
    // The extra byte copies the terminator.
    if (l.hostSet) memcpy(host, l.host.c_str(), l.host.size() + 1);
    if (l.portSet) *port = l.port;
    *enable = l.enable;
    return l.result;
}

int LoadProxyValues()
{
    LoadedProxy l = ReadProxySources();
    // One edit under the lock, so a switch or probe result set meanwhile is never overwritten
    // with values read before it.
    ProxyValues v;
    UpdateProxyValues([&](ProxyValues& cur) {
        if (l.hostSet) snprintf(cur.gProxyHost, sizeof cur.gProxyHost, "%s", l.host.c_str());
        if (l.portSet) cur.gProxyPort = l.port;
        // A failed read turns tunnelling off while host and port keep their earlier values.
        cur.gNeedTunneling = (l.result == 0 && l.enable > 0) ? kProxyTunnelingOn : 0;
        // The copy lets the logging below run after the edit has ended.
        v = cur;
    });
    if (l.result == 0) {
        DBG(30, "Loaded proxy info\n");
        DBG(30, "gNeedTunneling = [%d]\n", v.gNeedTunneling);
        DBG(30, "gProxyHost:[%s] gProxyPort:[%d]\n", v.gProxyHost, v.gProxyPort);
    }
    return l.result;
}

void ProxyServerChangedCallback(void* store, void* changedKeys, void* info)
{
    (void)store;
    (void)changedKeys;
    (void)info;
    LoadProxyValues();
}

void SubscribeToProxyNotifications()
{
    if (CurrentProxySource() != ProxySourceKind::GSettings) return;
    ProxySourceSubscribe(OnSourceChanged);
}

void UnsubscribeProxyNotifications()
{
    ProxySourceUnsubscribe();
}

int ProxyRunLoopPass()
{
    return ProxySourceRunLoopPass();
}

int ClientSetHttpProxy(const char* host, int port, int use)
{
    UpdateProxyValues([&](ProxyValues& v) { ApplyHttpProxy(v, host, port, use); });
    return 0;
}

int ClientSetUsesTransparentProxy(int on)
{
    UpdateProxyValues([&](ProxyValues& v) {
        if (on == 1) {
            // A system proxy, or the transparent mode, is in use already when tunnelling is on.
            if (v.gNeedTunneling == 0) ApplyHttpProxy(v, "0.0.0.0", 80, 1);
        } else if (strncmp(v.gProxyHost, "0.0.0.0", 7) == 0) {
            ApplyHttpProxy(v, "0.0.0.0", 80, 0);
        }
    });
    return KXSettingSetBool(kTransparentKey, on != 0) == 0 ? 0 : -1;
}

int ClientGetUsesTransparentProxy()
{
    return KXSettingGetBool(kTransparentKey, false) ? 1 : 0;
}

int SaveProxyInfo(const char* host, int port, int enable, char transparent)
{
    (void)host;
    (void)port;
    (void)enable;
    // The step through signed char gives the same number on platforms where plain char is
    // unsigned: 0xFF becomes -1 on both.
    return ClientSetUsesTransparentProxy(static_cast<int>(static_cast<signed char>(transparent)));
}
