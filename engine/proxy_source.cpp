/*
 * Reads the HTTP proxy from GSettings or, when its schemas are not usable, from the environment,
 * and turns either into the same SystemProxyKeys. Subscribing creates a private main context with
 * two settings objects bound to it, all kept in gSub. Their signals wait there until the run-loop
 * pass iterates the context, which is when onChange gets called. Subscribe, pass and unsubscribe
 * share gSub without a lock, so they belong on one thread.
 */
#include "proxy_source.h"

#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <strings.h>

namespace {

const char kProxySchema[] = "org.gnome.system.proxy";
const char kHttpSchema[] = "org.gnome.system.proxy.http";

// Looks a schema up without letting GSettings abort on a missing one; the caller unrefs the result.
GSettingsSchema* LookupSchema(const char* id, const char* requiredKeys[])
{
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return nullptr;
    GSettingsSchema* s = g_settings_schema_source_lookup(src, id, TRUE);
    if (!s) return nullptr;
    // GSettings also aborts when a key is missing from an installed schema, so the keys are
    // checked before any settings object is made.
    for (const char** k = requiredKeys; *k; ++k) {
        if (!g_settings_schema_has_key(s, *k)) {
            g_settings_schema_unref(s);
            return nullptr;
        }
    }
    return s;
}

// Sets both objects or neither. On true the caller owns them and must unref each.
bool OpenGSettings(GSettings** proxy, GSettings** http)
{
    const char* proxyKeys[] = {"mode", nullptr};
    const char* httpKeys[] = {"host", "port", nullptr};
    GSettingsSchema* ps = LookupSchema(kProxySchema, proxyKeys);
    GSettingsSchema* hs = ps ? LookupSchema(kHttpSchema, httpKeys) : nullptr;
    if (!ps || !hs) {
        if (ps) g_settings_schema_unref(ps);
        return false;
    }
    *proxy = g_settings_new_full(ps, nullptr, nullptr);
    *http = g_settings_new_full(hs, nullptr, nullptr);
    // The settings objects hold their own references to the schemas, so the look-up references can
    // go.
    g_settings_schema_unref(ps);
    g_settings_schema_unref(hs);
    return true;
}

// Only mode "manual" enables the proxy; for "none" or "auto" host and port are still reported,
// with enable 0. Fields without a usable value are left alone, so out must start cleared.
void ReadGSettings(GSettings* proxy, GSettings* http, SystemProxyKeys* out)
{
    gchar* mode = g_settings_get_string(proxy, "mode");
    out->hasEnable = true;
    out->enable = (mode && strcmp(mode, "manual") == 0) ? 1 : 0;
    g_free(mode);
    gchar* host = g_settings_get_string(http, "host");
    if (host && *host) {
        out->hasHost = true;
        out->host = host;
    }
    g_free(host);
    int port = g_settings_get_int(http, "port");
    if (port >= 1 && port <= 65535) {
        out->hasPort = true;
        out->port = port;
    }
}

// A non-null ctx marks an active subscription; the other members are meaningful only then.
struct Subscription {
    GMainContext* ctx = nullptr;
    GSettings* proxy = nullptr;
    GSettings* http = nullptr;
    void (*onChange)() = nullptr;
};
Subscription gSub;

void OnChanged(GSettings* settings, const gchar* key, gpointer)
{
    // Reading the key keeps the backend watching it, so later changes are signalled too.
    GVariant* v = g_settings_get_value(settings, key);
    if (v) g_variant_unref(v);
    if (gSub.onChange) gSub.onChange();
}

}  // namespace

ProxySourceKind CurrentProxySource()
{
    const char* proxyKeys[] = {"mode", nullptr};
    const char* httpKeys[] = {"host", "port", nullptr};
    GSettingsSchema* ps = LookupSchema(kProxySchema, proxyKeys);
    GSettingsSchema* hs = ps ? LookupSchema(kHttpSchema, httpKeys) : nullptr;
    bool ok = ps && hs;
    if (ps) g_settings_schema_unref(ps);
    if (hs) g_settings_schema_unref(hs);
    return ok ? ProxySourceKind::GSettings : ProxySourceKind::Environment;
}

void ParseProxyUrl(const char* value, SystemProxyKeys* out)
{
    *out = SystemProxyKeys{};
    if (!value) return;
    std::string s(value);
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return;
    s = s.substr(b, e - b + 1);
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        if (scheme != 4 || strncasecmp(s.c_str(), "http", 4) != 0) return;
        s = s.substr(scheme + 3);
    }
    std::string authority = s.substr(0, s.find_first_of("/?#"));
    // The last '@' is used because a password may itself contain one.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    std::string port;
    bool hasPortText = false;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives host
    // "::1" and port 8080.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return;
            port = authority.substr(close + 2);
            hasPortText = true;
        }
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            hasPortText = true;
        }
    }
    if (host.empty()) return;
    out->hasHost = true;
    out->host = host;
    if (!hasPortText) {
        out->hasPort = true;
        out->port = 80;
        return;
    }
    // The limit of five digits keeps atoi from overflowing. A bad port, as in "gate:" or
    // "gate:99999", leaves the host without a port instead of assuming 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return;
    int p = atoi(port.c_str());
    if (p >= 1 && p <= 65535) {
        out->hasPort = true;
        out->port = p;
    }
}

int CopySystemProxyKeys(SystemProxyKeys* out)
{
    if (!out) return -1;
    *out = SystemProxyKeys{};
    GSettings* proxy = nullptr;
    GSettings* http = nullptr;
    if (OpenGSettings(&proxy, &http)) {
        ReadGSettings(proxy, http, out);
        g_object_unref(proxy);
        g_object_unref(http);
        return 0;
    }
    const char* env = getenv("http_proxy");
    // An http_proxy that is set but empty counts as unset. With neither variable usable the result
    // is still 0, with no keys present.
    if (!env || !*env) env = getenv("HTTP_PROXY");
    if (env && *env) ParseProxyUrl(env, out);
    return 0;
}

int ProxySourceSubscribe(void (*onChange)())
{
    // A second call keeps the existing subscription and its original onChange.
    if (gSub.ctx) return 0;
    GMainContext* ctx = g_main_context_new();
    // Settings objects deliver their signals on the thread-default context at the time they are made.
    g_main_context_push_thread_default(ctx);
    GSettings* proxy = nullptr;
    GSettings* http = nullptr;
    bool ok = OpenGSettings(&proxy, &http);
    if (ok) {
        gSub.onChange = onChange;
        g_signal_connect(proxy, "changed", G_CALLBACK(OnChanged), nullptr);
        g_signal_connect(http, "changed", G_CALLBACK(OnChanged), nullptr);
        SystemProxyKeys ignored;
        // The values are discarded; the read itself makes the backend watch these keys, without
        // which no change signal is assured.
        ReadGSettings(proxy, http, &ignored);
    }
    // Must undo the push on both the success and the failure path, or later GLib objects of this
    // thread would attach to this context.
    g_main_context_pop_thread_default(ctx);
    if (!ok) {
        g_main_context_unref(ctx);
        return -1;
    }
    gSub.ctx = ctx;
    gSub.proxy = proxy;
    gSub.http = http;
    return 0;
}

void ProxySourceUnsubscribe()
{
    if (!gSub.ctx) return;
    // Handlers are removed before the drain below, so onChange is not called during shutdown.
    g_signal_handlers_disconnect_by_func(gSub.proxy, reinterpret_cast<gpointer>(OnChanged), nullptr);
    g_signal_handlers_disconnect_by_func(gSub.http, reinterpret_cast<gpointer>(OnChanged), nullptr);
    g_object_unref(gSub.proxy);
    g_object_unref(gSub.http);
    // Drain what the settings objects queued before the context goes.
    for (int i = 0; i < 100 && g_main_context_iteration(gSub.ctx, FALSE); ++i) {
    }
    g_main_context_unref(gSub.ctx);
    gSub = Subscription{};
}

int ProxySourceRunLoopPass()
{
    if (!gSub.ctx) return 0;
    // At most 32 dispatches are made per pass, so a burst of changes cannot hold up the main loop;
    // the rest waits for the next pass.
    int n = 0;
    while (n < 32 && g_main_context_iteration(gSub.ctx, FALSE)) ++n;
    return n;
}
