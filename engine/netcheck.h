// Two short network exchanges outside the transfer protocol: the network probe, which decides whether
// the client reaches the internet directly, only through a transparent proxy or only through an HTTP
// proxy, and the version check against the version file on the maker's web host.
//
// The hosts are settings (see kxsettings.h): WebHost/WebPort (the maker's web host), ProbeHosts (a
// comma list of host[:port] web endpoints tried in order, port 80 when none is given), EchoHost2 and
// EchoPort (the second echo host; the control server's host is echoed on EchoPort too), EchoText (4
// ASCII characters).
//
// In ProbeHosts the entry "=WebHost" (optionally "=WebHost:port") stands for the maker's web host
// (setting WebHost) dialled by its first numeric address, looked up when the probe runs; when it
// does not resolve the entry is skipped. Without the setting the probe uses DefaultProbeHosts().
#pragma once

#include <string>

constexpr int FIREWALL_DIRECT = 800;
constexpr int FIREWALL_TRANSPARENT_PROXY = 801;
constexpr int FIREWALL_NEED_PROXY = 802;

constexpr int VERSION_UPGRADE_OPENED = 11;
constexpr int VERSION_UPGRADE_DECLINED = 1;
constexpr int VERSION_NO_ACTION = 0;
// An upgrade page was due but could not be handed to a browser (none, or an address it refuses).
constexpr int VERSION_PAGE_NOT_OPENED = 12;


constexpr const char* kNewestVersionNumberKey = "MacNewVersionNum=";
constexpr const char* kNewestVersionURLKey = "MacNewVersionUrl=";
constexpr const char* kMinimumVersionNumberKey = "MacMinVersionNum=";
constexpr const char* kMinimumVersionURLKey = "MacMinVersionUrl=";

// The probe's six built-in web endpoints: the maker's web host by name and by numeric address
// ("=WebHost"), then two public web hosts, each by name and by numeric address.
std::string DefaultProbeHosts();
// The probe: FIREWALL_DIRECT (sets gNeedTunneling 0), FIREWALL_TRANSPARENT_PROXY (switches the
// transparent-proxy mode on and stores it) or FIREWALL_NEED_PROXY (changes nothing). Blocks its thread.
int CheckFireWallSettings();
// 0 when host:port answers "GET / HTTP/1.0" with at least 10 bytes; else KX_ERROR_SOCKET,
// KX_ERROR_NETWORK_SENDING or KX_ERROR_NETWORK_RECEIVING.
int TestPortal(const char* host, int port = 80);
// 0 when host:port echoes the probe text; the same failure codes as TestPortal. n is not used.
int TestEcho(const char* host, int port, int n);

// The version check; quiet = 1 at engine start (alerts only for a forced upgrade), 0 on the user's
// request. VERSION_* above, or KX_ERROR_SOCKET / KX_ERROR_NETWORK_SENDING / KX_ERROR_NETWORK_RECEIVING.
int CheckNewVersion(int quiet);
// A version text as the check compares it: a decimal number in single precision, 0 when unreadable.
float VersionNumberValue(const char* text);
