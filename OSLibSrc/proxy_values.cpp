/*
 * Holds one ProxyValues behind one mutex and copies it whole in and out, so a reader gets values
 * that were set together. Separate calls to the single-value functions may straddle a change.
 */
#include "proxy_values.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex& Lock()
{
    // Built on first use, so calls from other static initialisers work too.
    static std::mutex m;
    return m;
}

ProxyValues& Current()
{
    static ProxyValues v;
    return v;
}

void CopyHost(char* dst, const char* src)
{
    snprintf(dst, kProxyHostSize, "%s", src ? src : "");
}

}  // namespace

ProxyValues GetProxyValues()
{
    std::lock_guard<std::mutex> g(Lock());
    return Current();
}

void SetProxyValues(const ProxyValues& values)
{
    ProxyValues copy = values;
    // Later readers treat the host as a C string, so it is terminated before it is published.
    copy.gProxyHost[kProxyHostSize - 1] = '\0';
    std::lock_guard<std::mutex> g(Lock());
    Current() = copy;
}

void SetProxyValues(const char* host, int port, int needTunneling)
{
    ProxyValues v;
    CopyHost(v.gProxyHost, host);
    v.gProxyPort = port;
    v.gNeedTunneling = needTunneling;
    SetProxyValues(v);
}

void UpdateProxyValues(const std::function<void(ProxyValues&)>& edit)
{
    std::lock_guard<std::mutex> g(Lock());
    ProxyValues v = Current();
    // The lock is held and not recursive: edit must not call a getter or setter here. It works on
    // a copy, so an exception leaves the values unchanged.
    edit(v);
    v.gProxyHost[kProxyHostSize - 1] = '\0';
    Current() = v;
}

int GetNeedTunneling()
{
    std::lock_guard<std::mutex> g(Lock());
    return Current().gNeedTunneling;
}

void SetNeedTunneling(int value)
{
    std::lock_guard<std::mutex> g(Lock());
    Current().gNeedTunneling = value;
}

int GetProxyPort()
{
    std::lock_guard<std::mutex> g(Lock());
    return Current().gProxyPort;
}

bool ProxyUsesProxyHost(const ProxyValues& values)
{
    return values.gNeedTunneling != 0 && strncmp(values.gProxyHost, "0.0.0.0", 7) != 0;
}
