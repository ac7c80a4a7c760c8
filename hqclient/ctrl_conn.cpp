/*
 * Carries requests to the control server and reads its replies over TLS, and opens plain TCP
 * connections to web hosts. Both kinds of connection take their route from ChooseRoute, so the
 * proxy setting decides for both in the same way. CtrlExchange runs a whole exchange: it refuses a
 * bad request, connects, compresses and frames the text, reads one reply frame, closes the
 * connection and returns the number on the reply's first line. The remaining lines stay in the
 * caller's CtrlReply, to be taken with NextLine.
 */
#include "ctrl_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "alert_sink.h"
#include "ctrl_server.h"
#include "drsock.h"
#include "kxlog.h"
#include "kxresult.h"
#include "proxy_values.h"

namespace {

// The route of a connection: the proxy when tunnelling is on and a real proxy host is set.
struct Route {
    bool viaProxy = false;
    std::string host;
    int port = 0;
};

Route ChooseRoute(const char* host, int port)
{
    Route r;
    // One snapshot per connection, so host and port come from the same setting.
    ProxyValues proxy = GetProxyValues();
    if (ProxyUsesProxyHost(proxy)) {
        r.viaProxy = true;
        r.host = proxy.gProxyHost;
        r.port = proxy.gProxyPort;
        DBG(20, "connect to proxy [%s:%d] ...\n", r.host.c_str(), r.port);
    } else {
        r.host = host;
        r.port = port;
        DBG(20, "connect to host [%s:%d] ...\n", r.host.c_str(), r.port);
    }
    return r;
}

// Fits HQSockReadNBytes to the callback type of ReadCtrlFrame, which hands the connection back as
// ctx; the frame parser so needs no socket type.
int ReadFromHQSock(void* ctx, void* buf, int n)
{
    return HQSockReadNBytes(static_cast<HQSockHandle*>(ctx), buf, n);
}

}  // namespace

HQSockHandle* ConnectCtrlSock(const char* host, int port)
{
    if (!host || !*host || port <= 0 || port > 65535) return nullptr;
    Route route = ChooseRoute(host, port);
    char tunnel[512];
    if (route.viaProxy) {
        int n = snprintf(tunnel, sizeof tunnel, "CONNECT %s:%d HTTP/1.0\r\n\r\n", host, port);
        // A CR, LF or space in the host would break up the request line or add lines to it, so
        // such a name is refused before a socket is opened, as is a request that does not fit 512
        // bytes.
        if (n < 0 || static_cast<size_t>(n) >= sizeof tunnel || strpbrk(host, "\r\n ")) {
            DBG(40, "control server host name [%s] unusable in a tunnel request\n", host);
            return nullptr;
        }
    }
    struct in_addr addr;
    // Through a proxy it is the proxy's name that is resolved here; the target's name travels in
    // the CONNECT line.
    if (DRSockGetHostByName(route.host.c_str(), &addr) != 0) {
        DBG(40, "get Host by Name [%s] failed\n", route.host.c_str());
        return nullptr;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(route.port));
    HQSockHandle* conn = HQSocket(AF_INET, SOCK_STREAM, 0);
    if (!conn) {
        DBG(40, "Create socket failed\n");
        return nullptr;
    }
    // The server's certificate is checked against the configured host name, also through the tunnel.
    int rc = HQSockConnectViaProxy(conn, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa,
                                   route.viaProxy ? tunnel : nullptr, host);
    if (rc != 0) {
        DBG(40, "Connect socket failed\n");
        HQSockClose(conn);
        if (rc == KX_ERROR_HTTP_NOT_SUPPORTED)
            NotifyGui("Your HTTP proxy doesn't support CONNECT, sorry.", "Error", 1);
        return nullptr;
    }
    return conn;
}

// With a proxy in use the descriptor leads to the proxy and no CONNECT is sent, so the caller has
// to name the target host in its own HTTP request.
int ConnectSiteSock(const char* host, int port)
{
    if (!host || !*host || port <= 0 || port > 65535) return -1;
    Route route = ChooseRoute(host, port);
    int fd = MakeSocketTo(route.host.c_str(), route.port);
    if (fd < 0) DBG(40, "connect to [%s:%d] failed\n", route.host.c_str(), route.port);
    return fd;
}

int SendZipToServer(HQSockHandle* conn, const unsigned char* data, int length)
{
    unsigned char frame[8 + kCtrlFrameMaxData];
    int total = BuildCtrlFrame(data, length, frame, sizeof frame);
    if (total < 0) {
        DBG(40, "n1(%d) != contLen(%d)\n", 0, length);
        return KX_ERROR_NETWORK_SENDING;
    }
    int sent = HQSockNiceSendNBytes(conn, frame, total);
    if (sent != total) {
        DBG(40, "n1(%d) != contLen(%d)\n", sent, length);
        return KX_ERROR_NETWORK_SENDING;
    }
    return 0;
}

int SendToServer(HQSockHandle* conn, const char* text, int length)
{
    unsigned char zip[kCtrlFrameMaxData];
    // Text that compresses to more than 8192 bytes fails here, since the output buffer is the most
    // one frame may carry.
    int zipLen = CompressCtrlText(text, length, zip, sizeof zip);
    if (zipLen < 0) {
        DBG(40, "compression failed");
        return KX_ERROR_COMPRESSION;
    }
    DBG(10, "after compression2, size is %d\n", zipLen);
    return SendZipToServer(conn, zip, zipLen);
}

int ReadDataFromServer(HQSockHandle* conn, char* text, int* inOutLength)
{
    if (!conn) return KX_ERROR_UNKNOWN_ERROR;
    return ReadCtrlFrame(ReadFromHQSock, conn, text, inOutLength);
}

int GetServerHttpHeaderToBuf(const char* host, int contentLength, char* out, int cap)
{
    if (!host || !out || cap <= 0) return -1;
    int n = snprintf(out, static_cast<size_t>(cap),
                     "POST http://%s/hq.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: %d\r\n\r\n",
                     host, contentLength);
    if (n < 0 || n >= cap) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

int CtrlExchange(const CtrlRequest& req, CtrlReply* reply, const char* retLogFormat)
{
    // Reset first, so a refused request or a failed connection leaves an empty reply instead of an
    // earlier one's lines.
    reply->length = 0;
    reply->pos = 0;
    reply->text[0] = '\0';
    if (req.Error()) {
        DBG(40, "request refused before sending: %s\n",
            req.Error() == KX_ERROR_INVALID_REQUEST_VALUE ? "a value holds a line break" : "bad or missing value");
        return req.Error();
    }
    std::string host = CtrlServerHost();
    HQSockHandle* conn = ConnectCtrlSock(host.c_str(), CtrlServerPort());
    if (!conn) {
        DBG(20, "ConnectCtrlSock failed\n");
        return KX_ERROR_SOCKET;
    }
    int rc = SendToServer(conn, req.Text(), req.Length());
    if (rc != 0) {
        HQSockClose(conn);
        return rc;
    }
    // Capacity going in, text length coming out; ReadCtrlFrame writes a NUL after the text, so
    // reply->text must hold one byte more.
    int len = kCtrlFrameMaxData;
    if (ReadDataFromServer(conn, reply->text, &len) == 0) {
        reply->length = len;
    } else {
        reply->text[0] = '\0';
        reply->length = 0;
    }
    HQSockClose(conn);

    // A failed read shows up here as an empty reply and becomes KX_ERROR_NETWORK_RECEIVING. The
    // line taken is used up: the caller's first NextLine returns the second line.
    const char* first = reply->NextLine();
    if (!first) {
        DBG(20, "GetLineFromTextBuf returned NULL\n");
        return KX_ERROR_NETWORK_RECEIVING;
    }
    int code = CtrlParseInt(first);
    DBG(20, "lineBuf is [%s]\n", first);
    DBG(20, "retCode is [%d]\n", code);
    DBG(10, retLogFormat, code);
    return code;
}
