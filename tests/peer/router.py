"""The data router: binary segment protocol, plain or wrapped in HTTP POST requests."""

import socketserver
import time
import zlib

from aes import xor_scramble
from common import (MAX_DOWNLOAD, MAX_SEGMENT, RESUME_QUERY, be32, data_checksum, read_be32,
                    recv_exact)

MAX_LOGIN = 1016
IDLE_TIMEOUT = 120
MAX_HTTP_HEAD = 8192

# Where a router fault applies when the test does not say.
DEFAULT_ON = {"ack_offset": "upload", "ack_size": "upload", "oversize": "download",
              "other_offset": "download", "resume_beyond": "resume"}
HTTP_ONLY_KINDS = ("http_close", "http_status")


class Closed(Exception):
    """The connection is to end now (peer closed, bad input or a fault)."""


def packet(offset, size, data=b"", bad_checksum=False):
    body = be32(offset) + be32(size) + data
    csum = data_checksum(body)
    if bad_checksum:
        csum ^= 0xA5A5
    return be32(csum) + body


def parse_login(buf):
    """(job info dict, bytes used) from a login part at the start of buf, or (None, 0)."""
    if len(buf) < 8:
        return None, 0
    csum = read_be32(buf, 0)
    length = read_be32(buf, 4)
    if length == 0 or length > MAX_LOGIN or len(buf) < 8 + length:
        return None, 0
    if data_checksum(buf[4:8 + length]) != csum:
        return None, 0
    d = zlib.decompressobj()
    try:
        text = d.decompress(buf[8:8 + length], 8193)
    except zlib.error:
        return None, 0
    if not d.eof or len(text) > 8192:
        return None, 0
    info = {"_text": text.decode("latin-1")}
    for line in info["_text"].split("\n"):
        key, sep, value = line.partition(": ")
        if sep and key not in info:
            info[key] = value
    return info, 8 + length


def leading_int(text):
    s = (text or "").strip()
    try:
        return int(s)
    except ValueError:
        return None


class RouterHandler(socketserver.BaseRequestHandler):
    def setup(self):
        self.st = self.server.state
        self.job = None
        self.side = None
        self.http = False

    # -- reading -------------------------------------------------------
    def read_exact(self, n):
        data = recv_exact(self.request, n)
        if len(data) < n:
            raise Closed("peer closed after %d of %d bytes" % (len(data), n))
        return data

    def login(self, info):
        jid = info.get("jobId", "")
        uindex = leading_int(info.get("uIndex"))
        with self.st.lock:
            job = self.st.jobs.get(jid)
        if job is None or uindex is None:
            self.st.event("router", "login_refused", job=jid, uindex=uindex, http=self.http,
                          text=info.get("_text", ""))
            raise Closed("login refused")
        self.job = job
        self.side = "upload" if uindex == -1 else "download"
        self.st.event("router", "login", job=jid, uindex=uindex, side=self.side, http=self.http,
                      file_size=leading_int(info.get("fileSize")), text=info.get("_text", ""))

    def read_binary_login(self):
        head = self.read_exact(8)
        length = read_be32(head, 4)
        if length == 0 or length > MAX_LOGIN:
            self.st.event("router", "login_refused", reason="length %d" % length, http=False)
            raise Closed("bad login length")
        info, _ = parse_login(head + self.read_exact(length))
        if info is None:
            self.st.event("router", "login_refused", reason="checksum or zlib", http=False)
            raise Closed("bad login")
        self.login(info)

    def read_binary_packet(self):
        head = recv_exact(self.request, 12)
        if not head:
            raise Closed("peer closed")
        if len(head) < 12:
            raise Closed("short packet header")
        size = read_be32(head, 8)
        if size > MAX_DOWNLOAD:
            self.st.event("router", "bad_packet", reason="size %d" % size, http=False)
            raise Closed("packet too large")
        return head + self.read_exact(size)

    # -- one request ---------------------------------------------------
    def take_fault(self, occasion):
        jid = self.job["id"] if self.job else None

        def match(f):
            on = f.spec.get("on", DEFAULT_ON.get(f.kind, "any"))
            if on != "any" and on != occasion:
                return False
            if f.kind in HTTP_ONLY_KINDS and not self.http:
                return False
            return f.spec.get("job", jid) == jid
        return self.st.take_fault("router", match)

    def process(self, pkt):
        """The reply bytes for one packet, or None to close without reply; and the fault."""
        st = self.st
        csum, offset, size = read_be32(pkt, 0), read_be32(pkt, 4), read_be32(pkt, 8)
        data = pkt[12:]
        if data_checksum(pkt[4:]) != csum:
            st.event("router", "bad_packet", reason="checksum", job=self.job["id"],
                     offset=offset, size=size, http=self.http)
            raise Closed("bad packet checksum")
        job = self.job
        if self.side == "upload":
            occasion = "resume" if offset == RESUME_QUERY else "upload"
        else:
            occasion = "download"
        fault = self.take_fault(occasion)
        kind = fault.kind if fault else None
        ev = {"job": job["id"], "offset": offset, "size": size, "http": self.http,
              "side": self.side, "fault": kind}
        if kind == "delay":
            time.sleep(min(int(fault.spec.get("ms", 0)), 60000) / 1000.0)
        with st.lock:
            held = len(job["data"])
            if occasion == "resume":
                answer = held
                if kind == "resume_beyond":
                    answer = job["file_size"] + 1
                reply = packet(answer, 0, bad_checksum=(kind == "bad_checksum"))
                st.event("router", "resume", reply_offset=answer, **ev)
            elif occasion == "upload":
                if size > MAX_SEGMENT:
                    st.event("router", "bad_packet", reason="segment size %d" % size, **ev)
                    raise Closed("segment too large")
                if kind == "drop_mid":
                    st.event("router", "segment", stored=False, **ev)
                    return packet(offset, size)[:6], fault
                if offset > held:
                    ack_off, ack_size = held, 0
                else:
                    del job["data"][offset:]
                    job["data"] += data
                    ack_off, ack_size = offset, size
                if kind == "ack_offset":
                    ack_off += MAX_SEGMENT
                elif kind == "ack_size":
                    ack_size = (ack_size - 1) & 0xFFFFFFFF
                reply = packet(ack_off, ack_size, bad_checksum=(kind == "bad_checksum"))
                st.event("router", "segment", stored=offset <= held, held=len(job["data"]),
                         reply_offset=ack_off, reply_size=ack_size, **ev)
            else:
                complete = held >= job["file_size"]
                chunk_max = max(0, min(int(st.config.get("download_chunk") or MAX_DOWNLOAD),
                                       MAX_DOWNLOAD))
                if offset >= held and not complete:
                    st.event("router", "not_ready", held=held, **ev)
                    raise Closed("data not there yet")
                chunk = bytes(job["data"][offset:offset + chunk_max]) if offset < held else b""
                if job.get("_xor_per_reply") and st.config.get("xor_key"):
                    # algorithm 0 restarts the key at every reply
                    chunk = xor_scramble(chunk, st.config["xor_key"])
                reply_off = offset
                if kind == "oversize":
                    chunk = (chunk + bytes(MAX_DOWNLOAD + 1))[:MAX_DOWNLOAD + 1]
                elif kind == "other_offset":
                    reply_off = offset + 16
                reply = packet(reply_off, len(chunk), chunk, bad_checksum=(kind == "bad_checksum"))
                if kind == "drop_mid":
                    reply = reply[:12 + max(0, len(chunk) // 2)] if chunk else reply[:6]
                st.event("router", "download", reply_offset=reply_off, reply_size=len(chunk),
                         held=held, **ev)
        if kind == "drop":
            return None, fault
        return reply, fault

    # -- the two forms -------------------------------------------------
    def handle(self):
        sock = self.request
        sock.settimeout(IDLE_TIMEOUT)
        self.st.event("router", "connect", port=self.server.server_address[1])
        try:
            first = sock.recv(5, 2)   # MSG_PEEK
        except OSError:
            return
        try:
            if first == b"POST ":
                self.http = True
                self.serve_http()
            elif not self.server.http_only:
                self.serve_binary()
        except Closed as e:
            self.st.log("router: %s" % e)
        except OSError as e:
            self.st.log("router: socket error %s" % e)

    def serve_binary(self):
        self.read_binary_login()
        while True:
            reply, fault = self.process(self.read_binary_packet())
            if reply is None:
                return
            self.request.sendall(reply)
            if fault is not None and fault.kind == "drop_mid":
                return

    def read_http_request(self):
        head = b""
        while not (head.endswith(b"\r\n\r\n") or head.endswith(b"\n\n")):
            if len(head) >= MAX_HTTP_HEAD:
                raise Closed("HTTP head too long")
            ch = self.request.recv(1)
            if not ch:
                if head:
                    raise Closed("HTTP head cut short")
                return None, None, None
            head += ch
        lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or parts[0] != "POST" or not parts[1].split("?")[0].endswith("/dr.cgi"):
            self.st.event("router", "http", error="bad request line", line=lines[0])
            raise Closed("bad request line")
        headers = {}
        for line in lines[1:]:
            k, sep, v = line.partition(":")
            if sep:
                headers[k.strip().lower()] = v.strip()
        length = leading_int(headers.get("content-length"))
        if length is None or length < 12 or length > MAX_LOGIN + 8 + 12 + MAX_DOWNLOAD:
            self.st.event("router", "http", error="bad content length", line=lines[0])
            raise Closed("bad content length")
        return parts, headers, self.read_exact(length)

    def serve_http(self):
        first = True
        while True:
            parts, headers, body = self.read_http_request()
            if parts is None:
                return
            version = parts[2]
            info, used = parse_login(body)
            if info is not None and len(body) - used >= 12 and \
                    len(body) - used == 12 + read_be32(body, used + 8):
                self.login(info)
            elif first or len(body) != 12 + read_be32(body, 8):
                self.st.event("router", "http", error="no login part or bad length",
                              line=" ".join(parts))
                raise Closed("no login part")
            else:
                used = 0
            first = False
            self.st.event("router", "http", line=" ".join(parts), login=info is not None)
            reply, fault = self.process(body[used:])
            if reply is None:
                return
            kind = fault.kind if fault else None
            keep = version == "HTTP/1.1" and headers.get("connection", "").lower() != "close"
            if kind == "http_status":
                status = int(fault.spec.get("status", 503))
                self.request.sendall(("%s %d Error\r\nContent-Length: 0\r\nConnection: close"
                                      "\r\n\r\n" % (version, status)).encode())
                return
            if kind == "http_close":
                keep = False
            hdr = "%s 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n" \
                  % ("HTTP/1.1" if version == "HTTP/1.1" else "HTTP/1.0", len(reply))
            if version == "HTTP/1.1":
                hdr += "Connection: Keep-Alive\r\n" if keep else "Connection: close\r\n"
            self.request.sendall(hdr.encode() + b"\r\n" + reply)
            if not keep or kind == "drop_mid":
                return


class RouterServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, state, http_only):
        self.state = state
        self.http_only = http_only
        super().__init__(addr, RouterHandler)
