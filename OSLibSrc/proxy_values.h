// The process-wide HTTP proxy values, published as one consistent snapshot.
//
// Written by the engine thread (start-up, change notifications) and the main thread (transparent-proxy
// switch, network probe); read by every thread that connects. Readers take one snapshot per connection,
// so no connection sees the host of one setting with the port of another.
#pragma once

#include <functional>

constexpr int kProxyHostSize = 256;
// The normal non-zero value of gNeedTunneling.
constexpr int kProxyTunnelingOn = 10;

struct ProxyValues {
    // The proxy's host; "0.0.0.0" in its first 7 characters means there is no proxy host to dial.
    char gProxyHost[kProxyHostSize] = "0.0.0.0";
    int gProxyPort = 80;
    // 0: no proxy; non-zero: proxy mode (10 normally).
    int gNeedTunneling = 0;
};

// A copy of the current values.
ProxyValues GetProxyValues();
// Replaces all three values at once (host cut to 255 characters).
void SetProxyValues(const ProxyValues& values);
void SetProxyValues(const char* host, int port, int needTunneling);
// Read-modify-write under the lock: edit sees the current values and may change them.
void UpdateProxyValues(const std::function<void(ProxyValues&)>& edit);

// Single-value accessors (each a snapshot of its own; use GetProxyValues for a connection's route).
int GetNeedTunneling();
void SetNeedTunneling(int value);
int GetProxyPort();

// True when the values name a real proxy to dial: tunnelling on and a host other than "0.0.0.0".
bool ProxyUsesProxyHost(const ProxyValues& values);
