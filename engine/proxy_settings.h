// The client's HTTP proxy mode: loaded from the desktop's proxy setting at engine start and on every
// change, and the transparent-proxy mode that the user (proxy panel) or the network probe switches on.
//
// The values themselves live in proxy_values.h (one snapshot, readable from every layer).
// The preference NeedsTransparentProxy lives in the user-defaults file (kxsettings.h).
#pragma once

// Reads the system's proxy into host (256 bytes), *port and *enable: 0, or -1 when the system's proxy
// settings cannot be read (then *enable = 0 and host and port stay). Without an enabled system proxy
// with host and port, *enable is the preference and, when it is on, host "0.0.0.0" and port 80.
// rootDir is not used.
int LoadProxyInfo(const char* rootDir, char* host, int* port, int* enable);

// Loads the system's proxy into the process-wide values (tunnelling 10 or 0) and logs them;
// LoadProxyInfo's result. Called at engine start and by the change callback.
int LoadProxyValues();

// The change callback: reloads the values. Runs on the engine thread, from ProxyRunLoopPass.
void ProxyServerChangedCallback(void* store, void* changedKeys, void* info);

// Starts the change notifications on the calling (engine) thread; silently absent when they cannot be
// set up, or when the proxy comes from the environment (which does not change at run time).
void SubscribeToProxyNotifications();
// Ends them (engine thread).
void UnsubscribeProxyNotifications();
// One pass of the engine thread's run loop, without waiting: delivers pending change notifications.
// Called once per main-loop pass; returns the count of notifications handled.
int ProxyRunLoopPass();

// Sets the values: host, port, tunnelling 10 when use >= 1 else 0; logs the new setting. 0.
int ClientSetHttpProxy(const char* host, int port, int use);
// Switches the transparent-proxy mode and stores the preference NeedsTransparentProxy: 0, or -1 when the
// settings file did not take the preference (the mode is switched all the same, until the process ends).
int ClientSetUsesTransparentProxy(int on);
// The preference NeedsTransparentProxy: 1 or 0 (0 when never stored).
int ClientGetUsesTransparentProxy();
// Calls ClientSetUsesTransparentProxy(transparent) and gives its result; the other arguments are ignored.
int SaveProxyInfo(const char* host, int port, int enable, char transparent);
