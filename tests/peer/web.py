"""The maker's web host (version file, probe answers, pages) and the echo host."""

import socketserver
import time
import urllib.parse



PAGES = {
    "/": "<html><head><title>Quarrybox</title></head><body>Quarrybox test web host</body></html>\n",
    "/faq.htm": "<html><body><h1>Frequently asked questions</h1></body></html>\n",
    "/out-of-quota.htm": "<html><body><h1>You are out of quota</h1></body></html>\n",
    "/download.htm": "<html><body><h1>Download Quarrybox</h1></body></html>\n",
}

MAX_HEAD = 16384


def versions_text(state):
    with state.lock:
        if state.versions_text is not None:
            return state.versions_text
        base = "http://127.0.0.1:%d" % state.ports.get("web_port", 0)
        return "".join("%s%s\n" % (k, v.replace("{web}", base)) for k, v in state.versions)


def read_head(sock):
    """Bytes up to and including the empty line that ends an HTTP head (LF or CRLF lines)."""
    buf = b""
    while len(buf) < MAX_HEAD:
        try:
            chunk = sock.recv(1)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        if buf.endswith(b"\n\n") or buf.endswith(b"\r\n\r\n"):
            break
    return buf


def request_path(head):
    first = head.split(b"\n", 1)[0].decode("latin-1").strip()
    parts = first.split(" ")
    if len(parts) < 2:
        return parts[0] if parts else "", ""
    target = parts[1]
    if "://" in target:
        target = urllib.parse.urlsplit(target).path or "/"
    return parts[0], target.split("?", 1)[0]


class WebHandler(socketserver.BaseRequestHandler):
    def handle(self):
        st = self.server.state
        sock = self.request
        sock.settimeout(10)
        head = read_head(sock)
        method, path = request_path(head)
        st.event("web", "get", method=method, path=path, raw=head.decode("latin-1"))
        fault = st.take_fault("web", lambda f: f.spec.get("path", path) == path)
        kind = fault.kind if fault else None
        if kind == "delay":
            time.sleep(min(int(fault.spec.get("ms", 0)), 60000) / 1000.0)
        if kind == "close":
            return
        if path == "/versions.txt":
            status, body, ctype = 200, versions_text(st), "text/plain"
        elif path in PAGES:
            status, body, ctype = 200, PAGES[path], "text/html"
        else:
            status, body, ctype = 404, "<html><body>not found</body></html>\n", "text/html"
        if kind == "status":
            status = int(fault.spec.get("status", 500))
        reason = {200: "OK", 404: "Not Found"}.get(status, "Error")
        data = body.encode("latin-1")
        out = ("HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
               "Connection: close\r\n\r\n" % (status, reason, ctype, len(data))).encode() + data
        if kind == "short":
            out = out[:5]
        try:
            sock.sendall(out)
        except OSError:
            pass


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        st = self.server.state
        sock = self.request
        sock.settimeout(10)
        fault = st.take_fault("echo", lambda f: True)
        kind = fault.kind if fault else None
        if kind == "close":
            st.event("echo", "echo", data="", fault=kind)
            return
        try:
            data = sock.recv(256)
        except OSError:
            data = b""
        st.event("echo", "echo", data=data.decode("latin-1"), fault=kind)
        if kind == "silent" or not data:
            return
        if kind == "short":
            data = data[:3]
        elif kind == "wrong":
            data = bytes((b ^ 0x20) if 0x40 <= b < 0x80 else (b + 1) & 0xFF for b in data)
        try:
            sock.sendall(data)
        except OSError:
            pass


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, state, handler):
        self.state = state
        super().__init__(addr, handler)


class WebServer(_Server):
    def __init__(self, addr, state):
        super().__init__(addr, state, WebHandler)


class EchoServer(_Server):
    def __init__(self, addr, state):
        super().__init__(addr, state, EchoHandler)
