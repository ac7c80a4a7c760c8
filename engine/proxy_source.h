// Where the desktop keeps its HTTP proxy setting, and how the engine learns that it changed.
//
// The GNOME settings (schema "org.gnome.system.proxy", mode "manual", and "org.gnome.system.proxy.http"
// host and port) when that schema is installed; otherwise the environment (http_proxy, then HTTP_PROXY).
// Change notifications exist for the GNOME settings only: they are delivered on a main context owned by
// the thread that subscribed, during ProxySourceRunLoopPass on that thread. The environment does not
// change while the process runs.
#pragma once

#include <string>

// The proxy keys as the system reports them; each is present only when it carries a usable value.
struct SystemProxyKeys {
    bool hasEnable = false;
    int enable = 0;          // "HTTPEnable"
    bool hasHost = false;
    std::string host;        // "HTTPProxy", non-empty
    bool hasPort = false;
    int port = 0;            // "HTTPPort", 1 to 65535
};

enum class ProxySourceKind { GSettings, Environment };

// The source in use: the GNOME settings when their schemas are installed, else the environment.
ProxySourceKind CurrentProxySource();

// Reads the system's proxy keys: 0, or -1 when they cannot be read at all.
int CopySystemProxyKeys(SystemProxyKeys* out);

// Parses an http_proxy style value ("[http://][user:pass@]host[:port][/...]") into out; a value without
// a port means port 80; another scheme than http, or an empty host, gives no host. Credentials are
// dropped (the client does not authenticate to proxies).
void ParseProxyUrl(const char* value, SystemProxyKeys* out);

// Starts change notifications on the calling thread: onChange runs on that thread, from
// ProxySourceRunLoopPass. 0, or -1 when the source has no notifications (or they cannot be set up).
int ProxySourceSubscribe(void (*onChange)());
// Ends them (same thread as the subscription).
void ProxySourceUnsubscribe();
// Dispatches what is pending on the subscription's context without waiting; the count of dispatches.
int ProxySourceRunLoopPass();
