#!/usr/bin/env python3
"""Self-test of the test peer: starts it and talks to every service with hand-built bytes.

Independent of the client and of the peer's own helpers: frames, login parts and packets are
built here from the wire layouts. Exits 0 when every check passed."""

import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def csum(data):
    x = 0
    s = 0
    for i, c in enumerate(data):
        x ^= c
        s += c * i
    return (x ^ s) & 0xFFFFFFFF


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def recv_all(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


class Peer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qbpeer-selftest-")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "quarrypeer.py"),
                                      "--state-dir", self.dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        self.info = json.loads(line)
        assert self.info["ready"], line
        self.ctx = ssl.create_default_context(cafile=self.info["ca_file"])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.info["admin_port"], path),
                                     data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
            if r.headers.get("Content-Type") == "application/json":
                return json.loads(raw)
            return raw

    def tls(self):
        raw = socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=10)
        return self.ctx.wrap_socket(raw, server_hostname="localhost")

    def exchange_raw(self, frame):
        """Reply bytes after sending frame (b'' when the server closed without a reply)."""
        s = self.tls()
        try:
            s.sendall(frame)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLError, OSError):
                    break
                if not chunk:
                    break
                out += chunk
            return out
        finally:
            s.close()

    def request(self, text):
        z = zlib.compress(text.encode("latin-1"))
        frame = u32(csum(u32(len(z)) + z)) + u32(len(z)) + z
        reply = self.exchange_raw(frame)
        assert len(reply) >= 8, reply
        length = struct.unpack(">I", reply[4:8])[0]
        assert struct.unpack(">I", reply[:4])[0] == csum(reply[4:8 + length])
        return zlib.decompress(reply[8:8 + length]).decode("latin-1")


def lines_of(reply):
    out = {}
    for line in reply.split("\n")[1:]:
        k, _, v = line.partition(": ")
        out.setdefault(k, v)
    return out


def login_part(job_id, uindex, file_size):
    text = ("jobId: %s\nsenderAcct: a@x/PC\nsenderEmail: a@x\nnReceivers: 1\n"
            "receiverAcct: b@x/PC\nreceiverEmail: b@x\nchecksum: 0\nfileSize: %d\n"
            "dataRouterIp: 127.0.0.1\ndataRouterPort: 1\nissueTime: x\nexpireTime: y\n"
            "retryTimes: 0\nversion: 1.6\nuIndex: %d\n" % (job_id, file_size, uindex))
    z = zlib.compress(text.encode())
    return u32(csum(u32(len(z)) + z)) + u32(len(z)) + z


def pkt(offset, size, data=b""):
    body = u32(offset) + u32(size) + data
    return u32(csum(body)) + body


def read_reply(sock, with_data):
    head = recv_all(sock, 12)
    if len(head) < 12:
        return None
    c, off, size = struct.unpack(">III", head)
    data = recv_all(sock, size) if with_data else b""
    assert c == csum(head[4:] + data), "reply checksum"
    return off, size, data


class PeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def setUp(self):
        self.peer.admin("POST", "/reset", {})

    def register(self, email, pw="pw"):
        r = self.peer.request("1.6 Register\nFirstName: A\nPassword: %s\nEMAIL: %s\n"
                              "Account: %s/PC\n" % (pw, email, email))
        self.assertTrue(r.startswith("1000\n"), r)
        return lines_of(r)["UID"]

    def test_checksum_reference(self):
        sys.path.insert(0, HERE)
        from common import data_checksum
        self.assertEqual(csum(b"abc"), 328)
        for blob in (b"", b"\x07", b"abc", os.urandom(8192), os.urandom(76032)):
            self.assertEqual(data_checksum(blob), csum(blob))
        import aes
        rk = aes.expand_key(bytes(range(16)))
        self.assertEqual(aes.encrypt_block(rk, bytes.fromhex("00112233445566778899aabbccddeeff")),
                         bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a"))
        key, data = os.urandom(16), os.urandom(300)
        for off in (0, 48, 50):
            self.assertEqual(aes.ctr_crypt(key, data, off), aes.ctr_crypt_python(key, data, off))
        self.assertEqual(aes.file_checksum(bytes(8192) + b"abc"), "656")

    def test_register_codes(self):
        uid = self.register("a@x")
        again = self.peer.request("1.6 Register\nPassword: pw\nAccount: a@x/PC\n")
        self.assertEqual(again.split("\n")[0], "-1060")
        self.assertEqual(lines_of(again)["UID"], uid)
        wrong = self.peer.request("1.6 Register\nPassword: other\nAccount: a@x/PC\n")
        self.assertEqual(wrong, "-1030\n")
        self.assertEqual(self.peer.request("1.5 KeepAlive\nUID: %s\n" % uid), "-1010\n")
        self.assertEqual(self.peer.request("1.6 Bogus\nUID: %s\n" % uid), "-1\n")

    def test_bad_request_frames_get_no_reply(self):
        z = zlib.compress(b"1.6 KeepAlive\n")
        cases = {
            "length 0": u32(csum(u32(0))) + u32(0),
            "length 8193": u32(0) + u32(8193) + bytes(8193),
            "checksum over data only": u32(csum(z)) + u32(len(z)) + z,
        }
        for name, frame in cases.items():
            with self.subTest(name):
                self.assertEqual(self.peer.exchange_raw(frame), b"")
        kinds = [e["kind"] for e in self.peer.admin("GET", "/events?service=control")["events"]]
        self.assertEqual(kinds.count("bad_frame"), 3)

    def test_control_faults_and_refusals(self):
        uid = self.register("a@x")
        ka = "1.6 KeepAlive\nUID: %s\nPassword: pw\n" % uid
        self.peer.admin("POST", "/refuse", {"command": "KeepAlive", "code": -1050})
        self.assertEqual(self.peer.request(ka), "-1050\n")
        self.assertTrue(self.peer.request(ka).startswith("1000\n"))
        frame_of = lambda t: (lambda z: u32(csum(u32(len(z)) + z)) + u32(len(z)) + z)(
            zlib.compress(t.encode()))
        self.peer.admin("POST", "/fault", {"target": "control", "kind": "len0"})
        self.assertEqual(self.peer.exchange_raw(frame_of(ka))[4:8], u32(0))
        self.peer.admin("POST", "/fault", {"target": "control", "kind": "checksum_data_only"})
        r = self.peer.exchange_raw(frame_of(ka))
        self.assertEqual(struct.unpack(">I", r[:4])[0], csum(r[8:]))
        for size in (8192, 100):
            self.peer.admin("POST", "/fault", {"target": "control", "kind": "pad_compressed",
                                               "size": size})
            r = self.peer.exchange_raw(frame_of(ka))
            self.assertEqual(struct.unpack(">I", r[4:8])[0], size)
            self.assertLessEqual(len(zlib.decompress(r[8:])), 8192)
        self.peer.admin("POST", "/fault", {"target": "control", "kind": "pad_text"})
        self.assertEqual(len(self.peer.request(ka)), 8192)
        self.peer.admin("POST", "/fault", {"target": "control", "kind": "text",
                                           "text": "1000\nquota: 5\n"})
        self.assertEqual(self.peer.request(ka), "1000\nquota: 5\n")
        reqs = self.peer.admin("GET", "/requests?command=KeepAlive")["requests"]
        self.assertEqual(reqs[0]["lines"], [["UID", uid], ["Password", "pw"]])
        self.assertEqual(reqs[0]["code"], -1050)

    def test_foreign_certificate_does_not_verify(self):
        self.peer.admin("POST", "/fault", {"target": "control", "kind": "foreign_cert"})
        with self.assertRaises(ssl.SSLError):
            self.peer.tls().close()
        self.peer.tls().close()

    def send_file(self, uid, receivers, size, checksum="77"):
        text = ("1.6 SendFile\nUID: %s\nPassword: pw\nMachineID: m1\nFileSize: %d\n"
                "Checksum: %s\nEncryptAlg: 1\nnReceivers: %d\n" % (uid, size, checksum,
                                                                  len(receivers)))
        text += "".join("ReceiverAcct: %s\n" % r for r in receivers)
        r = self.peer.request(text)
        self.assertTrue(r.startswith("1000\n"), r)
        return lines_of(r)

    def test_transfer_round_trip(self):
        a = self.register("a@x")
        b = self.register("b@x")
        payload = os.urandom(20000)
        job = self.send_file(a, ["b@x/PC", "nobody@x/PC"], len(payload))
        self.assertEqual(job["newAcct"], "1")
        self.assertEqual(len(base64.b64decode(job["EncryptKey"])), 16)
        jid = job["JobId"]
        port = int(job["DataRouterPort"])
        ka_b = "1.6 KeepAlive\nUID: %s\nPassword: pw\nDiskSpace: 99\n" % b
        self.assertIn("nMail: 0\n", self.peer.request(ka_b))
        # upload: login, resume query, 8192-byte segments, each acknowledged
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(login_part(jid, -1, len(payload)) + pkt(0xFFFFFFFF, 0))
        self.assertEqual(read_reply(s, False)[:2], (0, 0))
        off = 0
        while off < len(payload):
            seg = payload[off:off + 8192]
            s.sendall(pkt(off, len(seg), seg))
            self.assertEqual(read_reply(s, False)[:2], (off, len(seg)))
            off += len(seg)
        s.close()
        self.assertIn("nMail: 0\n", self.peer.request(ka_b))
        r = self.peer.request("1.6 FileUploaded\nUID: %s\nPassword: pw\nJobId: %s\n"
                              "UserSubject: s\nUserMsg: m%%n\n" % (a, jid))
        self.assertEqual(r, "1000\n")
        listed = self.peer.request(ka_b)
        self.assertIn("nMail: 1\n", listed)
        self.assertTrue(listed.endswith("JobId: %s\n" % jid), listed)
        # download through the HTTP form on the HTTP-only port, keep-alive
        s = socket.create_connection(("127.0.0.1", self.peer.info["router_http_port"]),
                                     timeout=10)
        got = b""
        first = True
        while True:
            body = (login_part(jid, 1, len(payload)) if first else b"") + pkt(len(got), 0)
            first = False
            s.sendall(b"POST http://127.0.0.1/dr.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += s.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            off, size, data = read_reply(s, True)
            self.assertEqual(off, len(got))
            self.assertLessEqual(size, 76032)
            if size == 0:
                break
            got += data
        s.close()
        self.assertEqual(got, payload)
        self.assertEqual(self.peer.request("1.6 FileReceived\nUID: %s\nPassword: pw\nJobId: %s\n"
                                           "MachineID: m2\n" % (b, jid)), "1000\n")
        self.assertIn("nMail: 0\n", self.peer.request(ka_b))
        jobs = self.peer.admin("GET", "/jobs")["jobs"]
        self.assertEqual(jobs[0]["stored"], len(payload))
        self.assertTrue(jobs[0]["receivers"][0]["received"])
        self.assertEqual(self.peer.admin("GET", "/jobs/%s/data" % jid), payload)

    def test_http_10_upload_on_the_plain_port(self):
        a = self.register("a@x")
        job = self.send_file(a, ["b@x/PC"], 10)
        jid, port = job["JobId"], int(job["DataRouterPort"])

        def post(packet_bytes, version=b"HTTP/1.0"):
            body = login_part(jid, -1, 10) + packet_bytes
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"POST http://127.0.0.1:%d/dr.cgi %s\r\nContent-Type: application/"
                      b"octet-stream\r\nContent-Length: %d\r\n\r\n" % (port, version, len(body))
                      + body)
            reply = recv_all(s, 100000)   # the router closes after an HTTP/1.0 reply
            s.close()
            head, _, rest = reply.partition(b"\r\n\r\n")
            return head, rest

        head, rest = post(pkt(0xFFFFFFFF, 0))
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(rest, pkt(0, 0))
        head, rest = post(pkt(0, 10, b"0123456789"))
        self.assertEqual(rest, pkt(0, 10))
        self.peer.admin("POST", "/fault", {"target": "router", "kind": "http_close"})
        head, rest = post(pkt(0xFFFFFFFF, 0), b"HTTP/1.1")
        self.assertIn(b"Connection: close", head)
        self.assertEqual(rest, pkt(10, 0))

    def test_router_faults(self):
        a = self.register("a@x")
        job = self.send_file(a, ["b@x/PC"], 16384)
        jid, port = job["JobId"], int(job["DataRouterPort"])
        cases = [("ack_size", (0, 8191)), ("ack_offset", (8192, 8192)), ("drop", None)]
        for kind, expect in cases:
            with self.subTest(kind):
                self.peer.admin("POST", "/fault", {"target": "router", "kind": kind})
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(login_part(jid, -1, 16384) + pkt(0, 8192, bytes(8192)))
                r = read_reply(s, False)
                self.assertEqual(r[:2] if r else None, expect)
                s.close()
        self.peer.admin("POST", "/fault", {"target": "router", "kind": "resume_beyond"})
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(login_part(jid, -1, 16384) + pkt(0xFFFFFFFF, 0))
        self.assertEqual(read_reply(s, False)[0], 16385)
        s.close()
        # a login part for an unknown job ends the connection
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(login_part("999999", -1, 1) + pkt(0xFFFFFFFF, 0))
        self.assertIsNone(read_reply(s, False))
        s.close()

    def test_plain_delivery_is_encrypted_and_verifies(self):
        self.register("b@x")
        plain = os.urandom(10000)
        d = self.peer.admin("POST", "/deliver", {"to": "b@x",
                                                 "plain_b64": base64.b64encode(plain).decode()})
        jid = d["job_id"]
        stored = self.peer.admin("GET", "/jobs/%s/data" % jid)
        self.assertEqual(len(stored), len(plain))
        self.assertNotEqual(stored, plain)
        key = base64.b64decode(d["key"])
        # AES-128-CTR over the whole package, counter = block number, via the openssl command
        ref = subprocess.run(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key.hex(),
                              "-iv", "00" * 16], input=plain, capture_output=True,
                             check=True).stdout
        self.assertEqual(stored, ref)
        self.assertEqual(self.peer.admin("GET", "/jobs/%s/plain" % jid), plain)
        v = self.peer.admin("GET", "/jobs/%s/verify" % jid)
        self.assertTrue(v["match"], v)

    def test_download_faults(self):
        self.register("b@x")
        data = os.urandom(100000)
        jid = self.peer.admin("POST", "/deliver", {"to": "b@x", "data_b64":
                                                   base64.b64encode(data).decode()})["job_id"]
        port = self.peer.info["router_port"]

        def ask(offset):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(login_part(jid, 1, len(data)) + pkt(offset, 0))
            head = recv_all(s, 12)
            if len(head) < 12:
                s.close()
                return None
            c, off, size = struct.unpack(">III", head)
            body = recv_all(s, min(size, 200000))
            s.close()
            return off, size, len(body), c == csum(head[4:] + body)

        self.assertEqual(ask(0), (0, 76032, 76032, True))
        self.assertEqual(ask(76032), (76032, 100000 - 76032, 100000 - 76032, True))
        self.assertEqual(ask(100000), (100000, 0, 0, True))
        cases = [("oversize", (0, 76033, 76033, True)), ("other_offset", (16, 76032, 76032, True)),
                 ("bad_checksum", (0, 76032, 76032, False)), ("drop", None),
                 ("drop_mid", (0, 76032, 38016, False))]
        for kind, expect in cases:
            with self.subTest(kind):
                self.peer.admin("POST", "/fault", {"target": "router", "kind": kind})
                self.assertEqual(ask(0), expect)
        self.peer.admin("POST", "/config", {"download_chunk": 1000})
        self.assertEqual(ask(0), (0, 1000, 1000, True))

    def test_deliver_can_leave_lines_out_of_the_block(self):
        b = self.register("b@x")
        jid = self.peer.admin("POST", "/deliver", {"to": "b@x", "data_b64":
                                                   base64.b64encode(b"abc").decode(),
                                                   "omit": ["FileSize", "checksum"]})["job_id"]
        r = self.peer.request("1.6 KeepAlive\nUID: %s\nPassword: pw\n" % b)
        self.assertNotIn("FileSize:", r)
        self.assertNotIn("Checksum:", r)
        self.assertTrue(r.endswith("JobId: %s\n" % jid), r)
        jobs = {j["id"]: j for j in self.peer.admin("GET", "/jobs")["jobs"]}
        self.assertEqual(jobs[jid]["file_size"], 3)

    def test_deliver_hostile_block_and_web_echo(self):
        b = self.register("b@x")
        self.peer.admin("POST", "/deliver", {"to": "b@x", "block": [["SenderAcct", "x"],
                                                                    ["JobId", "../x"]],
                                             "once": True})
        r = self.peer.request("1.6 KeepAlive\nUID: %s\nPassword: pw\n" % b)
        self.assertTrue(r.endswith("nMail: 1\nSenderAcct: x\nJobId: ../x\n"), r)
        self.assertIn("nMail: 0\n", self.peer.request("1.6 KeepAlive\nUID: %s\nPassword: pw\n"
                                                      % b))
        self.peer.admin("POST", "/versions", {"new_num": "1.11", "min_url": None})
        s = socket.create_connection(("127.0.0.1", self.peer.info["web_port"]), timeout=10)
        s.sendall(b"GET http://localhost/versions.txt HTTP/1.0\nHost: localhost\n\n")
        reply = recv_all(s, 100000).decode()
        s.close()
        self.assertTrue(reply.startswith("HTTP/1.0 200"), reply)
        self.assertIn("MacNewVersionNum=1.11\n", reply)
        self.assertNotIn("MacMinVersionUrl=", reply)
        s = socket.create_connection(("127.0.0.1", self.peer.info["echo_port"]), timeout=10)
        s.sendall(b"QBOX")
        self.assertEqual(recv_all(s, 4), b"QBOX")
        s.close()


if __name__ == "__main__":
    unittest.main(verbosity=1)
