// The network probe and the version check.
#include "netcheck.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alert_sink.h"
#include "client_main.h"
#include "ctrl_conn.h"
#include "ctrl_server.h"
#include "drsock.h"
#include "jobfiles.h"
#include "kxlog.h"
#include "kxshown.h"
#include "kxresult.h"
#include "kxsettings.h"
#include "proxy_settings.h"
#include "proxy_values.h"
#include "url_opener.h"

namespace {

// The public half of the probe's built-in web endpoints: two well-known web hosts, each by name and
// by numeric address. The maker's web host comes first (see DefaultProbeHosts).
constexpr const char* kPublicProbeHosts = "www.example.com,93.184.215.14,www.iana.org,192.0.43.8";
// ProbeEndpoints compares this marker with the host left after the port is split off, so
// "=WebHost:8080" matches too and keeps port 8080.
constexpr const char* kWebHostAddress = "=WebHost";
constexpr const char* kDefaultEchoHost2 = "echo.quarrybox.net";
constexpr const char* kDefaultEchoText = "QBox";
constexpr const char* kDefaultWebHost = "www.quarrybox.net";
constexpr int kVersionBodyMax = 8192;
constexpr int kVersionValueSize = 256;

struct HostPort {
    std::string host;
    int port;
};

// Splits only when the text holds exactly one colon, that is when the first and last colon
// coincide. "host:8080" gives host and 8080, while a bare IPv6 address such as "::1" stays whole
// and takes defaultPort.
HostPort ParseHostPort(const std::string& item, int defaultPort) {
    HostPort hp{item, defaultPort};
    size_t colon = item.rfind(':');
    if (colon != std::string::npos && item.find(':') == colon) {
        long p = strtol(item.c_str() + colon + 1, nullptr, 10);
        if (p > 0 && p < 65536) {
            hp.host = item.substr(0, colon);
            hp.port = static_cast<int>(p);
        }
    }
    return hp;
}

// The first numeric address of host as text, "" when it does not resolve.
std::string FirstAddressOf(const std::string& host) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
    char text[NI_MAXHOST] = "";
    // NI_NUMERICHOST formats the address itself, so no reverse lookup takes place.
    int rc = getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(res);
    return rc == 0 ? text : "";
}

// Builds the whole list, in the setting's order, before the first connection is tried. The marker
// entries are therefore resolved up front, even when an earlier endpoint would have answered.
std::vector<HostPort> ProbeEndpoints() {
    std::string list = KXSettingGet("ProbeHosts", DefaultProbeHosts());
    std::vector<HostPort> out;
    size_t start = 0;
    // The comparison includes list.size() so that an empty list or the empty piece after a
    // trailing comma is still a valid substr position. Such a piece is dropped as blank and the
    // missing comma ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty()) {
            HostPort hp = ParseHostPort(item, 80);
            if (hp.host == kWebHostAddress) {
                std::string web = KXSettingGet("WebHost", kDefaultWebHost);
                hp.host = FirstAddressOf(web);
                if (hp.host.empty()) DBG(30, "probe: %s does not resolve\n", web.c_str());
            }
            if (!hp.host.empty()) out.push_back(hp);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A value outside 1 to 65535 is replaced by builtin, not clamped: with builtin 80, a stored 70000
// gives 80.
int SettingPort(const char* key, int builtin) {
    long p = KXSettingGetInt(key, builtin);
    return p > 0 && p < 65536 ? static_cast<int>(p) : builtin;
}

// TestEcho sends and compares exactly four bytes of this text, so a setting of another length
// falls back to the built-in text, which has four.
std::string EchoText() {
    std::string t = KXSettingGet("EchoText", kDefaultEchoText);
    if (t.size() != 4) t = kDefaultEchoText;
    return t;
}

void NetworkProblem(int quiet) {
    if (!quiet) NotifyGui("Network problem, please check later.", "Information", 1);
}

// True only when the page was handed to the desktop's opener.
bool OpenPage(const char* url) {
    // The address comes from the downloaded version file and is empty when its key was absent, so
    // it is checked before anything reaches the desktop.
    if (url[0] == '\0' || !KXIsOpenableURL(url)) {
        DBG(30, "not opening [%s]\n", url);
        return false;
    }
    return KXOpenURL(url) == 0;
}

// A version file written with CR LF line ends leaves the CR (and any blanks before it) at the end of
// each value; an address ending in one would be refused by the opener.
void DropLineEndRest(char* value) {
    size_t n = strlen(value);
    while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == ' ' || value[n - 1] == '\t')) value[--n] = '\0';
}

}  // namespace

std::string DefaultProbeHosts() {
    // The marker is left unresolved here; it becomes an address only when the probe builds its
    // endpoints.
    return KXSettingGet("WebHost", kDefaultWebHost) + "," + kWebHostAddress + "," + kPublicProbeHosts;
}

// Reads the leading number and ignores the rest, so "3.2.1" counts as 3.2. The value is a decimal
// fraction, not a list of parts: "2.10" equals 2.1 and ranks below "2.9".
float VersionNumberValue(const char* text) {
    if (!text) return 0.0f;
    return strtof(text, nullptr);
}

// Success means that bytes travelled both ways; the content of the answer is not looked at. Once
// the socket is open, each return closes it first.
int TestPortal(const char* host, int port) {
    int fd = MakeSocketTo(host, port);
    if (fd < 0) {
        DBG(40, "TestPortal: creating socket error: %s!\n", host);
        return KX_ERROR_SOCKET;
    }
    static const char kGet[] = "GET / HTTP/1.0\n\n";
    // The terminating zero is left out, so 16 bytes are sent.
    const int len = static_cast<int>(sizeof kGet - 1);
    if (DRSockSendNBytes(fd, kGet, len) != len) {
        DBG(40, "TestPortal: writing socket error: %s!\n", host);
        DRSockClose(fd);
        return KX_ERROR_NETWORK_SENDING;
    }
    char buf[10];
    if (DRSockReadNBytes(fd, buf, 10) != 10) {
        DBG(40, "TestPortal: reading socket error: %s!\n", host);
        DRSockClose(fd);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    DRSockClose(fd);
    return 0;
}

// Unlike TestPortal this shows that arbitrary bytes, not just HTTP, pass unchanged. A reply of the
// right length but with other content is a receiving failure.
int TestEcho(const char* host, int port, int /*n*/) {
    int fd = MakeSocketTo(host, port);
    if (fd < 0) {
        DBG(40, "TestEcho: creating socket error!\n");
        return KX_ERROR_SOCKET;
    }
    const std::string text = EchoText();
    if (DRSockSendNBytes(fd, text.data(), 4) != 4) {
        DBG(40, "TestEcho: writing socket error!\n");
        DRSockClose(fd);
        return KX_ERROR_NETWORK_SENDING;
    }
    char buf[257] = {};
    // Up to 256 bytes are requested so that a longer reply, such as an HTTP error page, shows up
    // as a wrong length instead of being cut to four bytes.
    int n = DRSockRead(fd, buf, 256);
    if (n != 4) {
        DBG(40, "TestEcho: reading socket error!\n");
        DRSockClose(fd);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    if (memcmp(buf, text.data(), 4) != 0) {
        // Only printable characters reach the log.
        for (int i = 0; i < 4; ++i)
            if (static_cast<unsigned char>(buf[i]) < 0x20 || static_cast<unsigned char>(buf[i]) > 0x7e) buf[i] = '?';
        buf[4] = '\0';
        DBG(40, "TestEcho: wrong string read: %s!\n", buf);
        DRSockClose(fd);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    DRSockClose(fd);
    return 0;
}

// Works in two stages: the first web endpoint that answers proves HTTP gets out, then an echo
// decides whether plain socket traffic does as well. No web answer means a proxy is needed, and
// the echo stage is skipped.
int CheckFireWallSettings() {
    DBG(30, "Check FireWallSettings\n");
    // The timeout is shared with other network code, so the shorter probe value has to be put back
    // to 30 on each of the three ways out.
    gNetworkTimeout.store(15);
    bool web = false;
    for (const HostPort& hp : ProbeEndpoints()) {
        if (TestPortal(hp.host.c_str(), hp.port) == 0) {
            web = true;
            break;
        }
    }
    if (!web) {
        DBG(30, "Will have to use a proxy\n");
        gNetworkTimeout.store(30);
        return FIREWALL_NEED_PROXY;
    }
    DBG(30, "HTTP packets went out OK.\n");
    const int echoPort = SettingPort("EchoPort", 80);
    const std::string ctrlHost = CtrlServerHost();
    const std::string echo2 = KXSettingGet("EchoHost2", kDefaultEchoHost2);
    // The second echo host is contacted only when the control server's host fails; one success is
    // enough for a direct connection.
    if (TestEcho(ctrlHost.c_str(), echoPort, 1) == 0 || TestEcho(echo2.c_str(), echoPort, 2) == 0) {
        DBG(30, "no need proxy\n");
        SetNeedTunneling(0);
        gNetworkTimeout.store(30);
        return FIREWALL_DIRECT;
    }
    DBG(30, "socket packets DID NOT go out.\n");
    // This also stores the preference, so later loads of the proxy values fall back to the
    // transparent mode when the desktop names no usable proxy.
    ClientSetUsesTransparentProxy(1);
    gNetworkTimeout.store(30);
    return FIREWALL_TRANSPARENT_PROXY;
}

int CheckNewVersion(int quiet) {
    const std::string host = KXSettingGet("WebHost", kDefaultWebHost);
    const int port = SettingPort("WebPort", 80);
    int fd = ConnectSiteSock(host.c_str(), port);
    if (fd < 0) {
        DBG(6, "CheckNewVersion: ConnectCtrlSock failed\n");
        NetworkProblem(quiet);
        return KX_ERROR_SOCKET;
    }
    std::string authority = host;
    if (port != 80) authority += ":" + std::to_string(port);
    const std::string req = "GET http://" + authority + "/versions.txt HTTP/1.0\nHost: " + authority + "\n\n";
    if (DRSockSendNBytes(fd, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) {
        DBG(40, "CheckNewVersion: writing socket error!\n");
        NetworkProblem(quiet);
        DRSockClose(fd);
        return KX_ERROR_NETWORK_SENDING;
    }
    if (ParseHttpHeader(fd) < 0) {  // the reader has closed fd
        DBG(40, "CheckNewVersion: reading socket error!\n");
        NetworkProblem(quiet);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    // The body until the server ends the connection, at most 8192 bytes.
    std::vector<char> body(kVersionBodyMax + 1, '\0');
    int have = 0;
    bool failed = false;
    while (have < kVersionBodyMax) {
        int n = DRSockRead(fd, body.data() + have, kVersionBodyMax - have);
        if (n == 0) break;
        if (n < 0) {
            failed = true;
            break;
        }
        have += n;
    }
    DRSockClose(fd);
    if (failed && have == 0) {
        DBG(40, "CheckNewVersion: reading socket error!\n");
        NetworkProblem(quiet);
        return KX_ERROR_NETWORK_RECEIVING;
    }
    body[have] = '\0';

    char newestNum[kVersionValueSize] = "", newestUrl[kVersionValueSize] = "";
    char minNum[kVersionValueSize] = "", minUrl[kVersionValueSize] = "";
    if (GetKeywordValue(body.data(), kNewestVersionNumberKey, newestNum, 101, sizeof newestNum))
        GetKeywordValue(body.data(), kNewestVersionURLKey, newestUrl, 101, sizeof newestUrl);
    if (GetKeywordValue(body.data(), kMinimumVersionNumberKey, minNum, 101, sizeof minNum))
        GetKeywordValue(body.data(), kMinimumVersionURLKey, minUrl, 101, sizeof minUrl);
    for (char* value : {newestNum, newestUrl, minNum, minUrl}) DropLineEndRest(value);

    const float current = VersionNumberValue(kClientVersion);
    const float minimum = VersionNumberValue(minNum);
    const float newest = VersionNumberValue(newestNum);
    if (current < minimum) {
        NotifyGui("Your program needs upgrade, please click OK to continue.\n", "Version upgrade", 1);
        if (OpenPage(minUrl)) return VERSION_UPGRADE_OPENED;
        // The quiet check's result is read by nobody: after "click OK to continue" the user would be left
        // waiting for a page that never comes. The check on request leaves the telling to its caller.
        if (quiet) {
            const std::string text =
                KXIsOpenableURL(minUrl)
                    ? "The download page of the new version, " + KXShownText(minUrl) +
                          ", could not be opened in a web browser. Please open it yourself to get the new version."
                    : "No download page for the new version was given. Please get the new version from " +
                          KXSettingGet("WebHost", kDefaultWebHost) + ".";
            NotifyGui(text.c_str(), "Version upgrade", 1);
        }
        return VERSION_PAGE_NOT_OPENED;
    }
    if (quiet) return VERSION_NO_ACTION;
    if (current < newest) {
        if (AskGui("Good news, there's a new and improved version of Quarrybox available. Would you like to "
                   "install it?",
                   "Version upgrade", 1)) {
            DBG(6, "The user wants to install the new version\n");
            return OpenPage(newestUrl) ? VERSION_UPGRADE_OPENED : VERSION_PAGE_NOT_OPENED;
        }
        return VERSION_UPGRADE_DECLINED;
    }
    NotifyGui("You already have the latest version of Quarrybox.", "Information", 1);
    return VERSION_NO_ACTION;
}
