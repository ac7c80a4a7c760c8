#include "proxy_settings.h"

#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "kxsettings.h"
#include "proxy_source.h"
#include "proxy_values.h"

namespace {

const char kTransparentKey[] = "NeedsTransparentProxy";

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

int LoadProxyInfo(const char* rootDir, char* host, int* port, int* enable)
{
    (void)rootDir;
    SystemProxyKeys keys;
    if (CopySystemProxyKeys(&keys) != 0) {
        *enable = 0;
        return -1;
    }
    int r = 0;
    bool enabled = !keys.hasEnable || keys.enable != 0;
    if (enabled && keys.hasHost && keys.host.size() <= 255) {
        memcpy(host, keys.host.c_str(), keys.host.size() + 1);
        if (keys.hasPort) {
            *port = keys.port;
            r = 1;
        }
    }
    *enable = r;
    if (r == 0) {
        *enable = KXSettingGetBool(kTransparentKey, false) ? 1 : 0;
        if (*enable == 1) {
            snprintf(host, 256, "0.0.0.0");
            *port = 80;
        }
    }
    return 0;
}

int LoadProxyValues()
{
    ProxyValues v = GetProxyValues();
    int enable = v.gNeedTunneling;
    int r = LoadProxyInfo(nullptr, v.gProxyHost, &v.gProxyPort, &enable);
    v.gNeedTunneling = (r == 0 && enable > 0) ? kProxyTunnelingOn : 0;
    SetProxyValues(v);
    if (r == 0) {
        DBG(30, "Loaded proxy info\n");
        DBG(30, "gNeedTunneling = [%d]\n", v.gNeedTunneling);
        DBG(30, "gProxyHost:[%s] gProxyPort:[%d]\n", v.gProxyHost, v.gProxyPort);
    }
    return r;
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
    KXSettingSetBool(kTransparentKey, on != 0);
    return 0;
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
    return ClientSetUsesTransparentProxy(static_cast<int>(static_cast<signed char>(transparent)));
}
