"""The control server: one TLS connection carries one request frame and one reply frame."""

import math
import os
import socketserver
import ssl
import threading
import time
import zlib

from common import (MAX_FRAME, be32, data_checksum, gmt_text, new_aes_key_text, parse_gmt_text,
                    read_be32, recv_exact)

PROTOCOL_VERSION = "1.6"

OK = 1000
INVALID = -1
NEED_UPGRADE = -1010
PASSWD_ERR = -1030
ACCOUNT_EXISTS = -1060
OUT_OF_QUOTA = -1070

# Every command word the protocol names; those without own handling are accepted and recorded.
COMMAND_WORDS = [
    "Register", "UpdateProfile", "KeepAlive", "SendFile", "FileUploaded", "CancelJob",
    "FileReceived", "VerifyEmail", "ChangePassword", "AddGroup", "UpdateGroup", "DeleteGroup",
    "AddFriend", "UpdateFriend", "DeleteFriend", "AddMember", "DeleteMember", "DownloadFriend",
    "DownloadGroup", "DownloadProfile", "DownloadAddressBook", "QueryTaskByTid", "QueryUserIP",
]

PROFILE_KEYS = ["FirstName", "LastName", "Password", "EMAIL", "Account", "WorkPhone",
                "HomePhone", "CellPhone", "Gender", "HomeAddr1", "HomeAddr2", "City", "State",
                "Zip", "Country"]


class FrameError(Exception):
    pass


def build_frame(payload, length_override=None, checksum_data_only=False, bad_checksum=False):
    """A frame around already compressed bytes."""
    length = len(payload) if length_override is None else length_override
    head = be32(length)
    if checksum_data_only:
        csum = data_checksum(payload)
    else:
        csum = data_checksum(head + payload)
    if bad_checksum:
        csum ^= 0x5A5A
    return be32(csum) + head + payload


def read_frame(sock):
    """The inflated text of one frame; FrameError on any fault of the frame."""
    head = recv_exact(sock, 8)
    if len(head) < 8:
        raise FrameError("short header (%d bytes)" % len(head))
    csum = read_be32(head, 0)
    length = read_be32(head, 4)
    if length == 0 or length > MAX_FRAME:
        raise FrameError("length %d out of range" % length)
    data = recv_exact(sock, length)
    if len(data) < length:
        raise FrameError("only %d of %d data bytes" % (len(data), length))
    if data_checksum(head[4:8] + data) != csum:
        raise FrameError("checksum mismatch")
    d = zlib.decompressobj()
    try:
        text = d.decompress(data, MAX_FRAME + 1)
    except zlib.error as e:
        raise FrameError("inflate failed: %s" % e)
    if len(text) > MAX_FRAME:
        raise FrameError("text longer than %d bytes" % MAX_FRAME)
    if not d.eof:
        raise FrameError("zlib stream incomplete")
    return text


def parse_request(text):
    """(version, command, [[key, value], ...]); a line without ': ' gives [line, None]."""
    s = text.decode("latin-1")
    parts = s.split("\n")
    first = parts[0]
    version, _, command = first.partition(" ")
    lines = []
    for line in parts[1:]:
        if line == "":
            continue
        key, sep, value = line.partition(": ")
        lines.append([key, value if sep else None])
    return version, command, lines


class Request:
    def __init__(self, lines):
        self.lines = lines

    def get(self, key, default=None):
        value = default
        k = key.lower()
        for lk, lv in self.lines:
            if lk.lower() == k and lv is not None:
                value = lv
        return value

    def all(self, key):
        k = key.lower()
        return [lv for lk, lv in self.lines if lk.lower() == k and lv is not None]

    def num(self, key, default=0):
        return leading_int(self.get(key), default)


def leading_int(text, default=0):
    if text is None:
        return default
    s = text.lstrip(" \t")
    sign = 1
    if s[:1] in ("+", "-"):
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    digits = ""
    for ch in s:
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0


def reply_text(code, pairs=()):
    out = ["%d\n" % code]
    for k, v in pairs:
        out.append("%s: %s\n" % (k, v))
    return "".join(out)


class ControlLogic:
    """What the server answers; state lives in PeerState."""

    def __init__(self, state):
        self.st = state

    # -- helpers -------------------------------------------------------
    def auth(self, req):
        acct = self.st.accounts.get(req.get("UID", ""))
        if acct is None or acct["password"] != req.get("Password"):
            return None
        return acct

    def job_is_live(self, job, now):
        if job.get("cancelled"):
            return False
        exp = parse_gmt_text(job.get("expire_time", ""))
        return exp is None or now <= exp

    def listed_jobs(self, acct, now):
        blocks = []
        for job in self.st.jobs.values():
            if job.get("delivered") or not job.get("uploaded") or not self.job_is_live(job, now):
                continue
            for r in job["receivers"]:
                if r["received"] or r["cancelled"]:
                    continue
                if self.st.receiver_matches(r["acct"], acct):
                    blocks.append([
                        ["SenderAcct", job["sender_acct"]],
                        ["DataRouterIP", job["router_ip"]],
                        ["DataRouterPort", str(job["router_port"])],
                        ["Checksum", job["checksum"]],
                        ["FileSize", str(job["file_size"])],
                        ["BeginTime", job["begin_time"]],
                        ["ExpireTime", job["expire_time"]],
                        ["EncryptAlg", str(job["encrypt_alg"])],
                        ["EncryptKey", job["encrypt_key"]],
                        ["JobId", job["id"]],
                    ])
                    break
        extra = 0
        keep = []
        for d in self.st.deliveries:
            if d["uid"] != acct["uid"]:
                keep.append(d)
                continue
            jid = d.get("job_id")
            job = self.st.jobs.get(jid) if jid else None
            done = False
            if job is not None:
                for r in job["receivers"]:
                    if r.get("uid") == acct["uid"] and (r["received"] or r["cancelled"]):
                        done = True
            if done:
                continue
            blocks.append(d["block"])
            extra += int(d.get("nmail_extra", 0))
            if not d.get("once"):
                keep.append(d)
        self.st.deliveries = keep
        return blocks, extra

    # -- the commands --------------------------------------------------
    def handle(self, version, command, req):
        st = self.st
        if version != PROTOCOL_VERSION:
            return reply_text(NEED_UPGRADE)
        code = st.take_refusal(command)
        if code is not None:
            return reply_text(code)
        handler = getattr(self, "cmd_" + command, None)
        if handler is not None:
            return handler(req)
        if command in COMMAND_WORDS:
            if self.auth(req) is None:
                return reply_text(PASSWD_ERR)
            return reply_text(OK)
        return reply_text(INVALID)

    def cmd_Register(self, req):
        st = self.st
        password = req.get("Password")
        email = req.get("EMAIL")
        account = req.get("Account")
        if account is None and email is not None:
            account = email + "/PC"
        if account is None or password is None:
            return reply_text(INVALID)
        if email is None:
            email = account.rsplit("/", 1)[0] if "/" in account else account
        existing = st.find_account_by_id(account)
        stamp = gmt_text()
        if existing is not None:
            if existing["password"] != password:
                return reply_text(PASSWD_ERR)
            return reply_text(ACCOUNT_EXISTS, [("UID", existing["uid"]), ("TimeStamp", stamp)])
        profile = {k: req.get(k) for k in PROFILE_KEYS if req.get(k) is not None}
        acct = st.add_account(account, email, password, profile=profile)
        return reply_text(OK, [("UID", acct["uid"]), ("TimeStamp", stamp)])

    def cmd_ChangePassword(self, req):
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        new = req.get("NewPassword")
        if new is None:
            return reply_text(INVALID)
        acct["password"] = new
        return reply_text(OK)

    def cmd_UpdateProfile(self, req):
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        for k in PROFILE_KEYS:
            if k != "Password" and req.get(k) is not None:
                acct["profile"][k] = req.get(k)
        return reply_text(OK)

    def cmd_KeepAlive(self, req):
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        if req.get("DiskSpace") is not None:
            acct["disk_space"] = req.get("DiskSpace")
        if req.get("MachineID") is not None:
            acct["machine_id"] = req.get("MachineID")
        if req.get("Start") is not None:
            acct["start_seen"] = True
        blocks, extra = self.listed_jobs(acct, time.time())
        out = [reply_text(OK, [("Quota", str(acct["quota_kb"])),
                               ("nMail", str(len(blocks) + extra))])]
        for block in blocks:
            for k, v in block:
                out.append("%s: %s\n" % (k, v) if v is not None else "%s\n" % k)
        return "".join(out)

    def cmd_SendFile(self, req):
        st = self.st
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        size = req.num("FileSize")
        need_kb = max(0, math.ceil(size / 1024))
        if need_kb > acct["quota_kb"]:
            return reply_text(OUT_OF_QUOTA)
        acct["quota_kb"] -= need_kb
        asked_alg = req.num("EncryptAlg", 1) if req.get("EncryptAlg") is not None else 1
        cfg = st.config
        alg = asked_alg if cfg["reply_encrypt_alg"] is None else int(cfg["reply_encrypt_alg"])
        now = time.time()
        receivers = []
        unmatched = 0
        for r in req.all("ReceiverAcct"):
            match = None
            for a in st.accounts.values():
                if st.receiver_matches(r, a):
                    match = a
                    break
            if match is None:
                unmatched += 1
            receivers.append({"acct": r, "uid": match["uid"] if match else None,
                              "received": False, "cancelled": False})
        jid = st.new_job_id()
        job = {
            "id": jid, "sender_uid": acct["uid"], "sender_acct": acct["account"],
            "receivers": receivers, "n_receivers": req.num("nReceivers"),
            "file_size": size, "checksum": req.get("Checksum", ""),
            "encrypt_alg": alg, "encrypt_key": new_aes_key_text(),
            "begin_time": gmt_text(now + int(cfg["begin_offset_seconds"])),
            "expire_time": gmt_text(now + int(cfg["expire_seconds"])),
            "router_ip": cfg["router_ip"], "router_port": int(cfg["router_port"] or 0),
            "machine_id": req.get("MachineID"),
            "uploaded": False, "subject": None, "message": None, "cancelled": False,
            "delivered": False, "reports": [], "data": bytearray(),
        }
        st.jobs[jid] = job
        new_acct = unmatched if cfg["new_acct"] is None else int(cfg["new_acct"])
        return reply_text(OK, [
            ("JobId", jid), ("DataRouterIP", job["router_ip"]),
            ("DataRouterPort", str(job["router_port"])), ("BeginTime", job["begin_time"]),
            ("ExpireTime", job["expire_time"]), ("EncryptAlg", str(alg)),
            ("EncryptKey", job["encrypt_key"]), ("newAcct", str(new_acct))])

    def _job_for(self, req, command):
        acct = self.auth(req)
        if acct is None:
            return None, None, reply_text(PASSWD_ERR)
        job = self.st.jobs.get(req.get("JobId", ""))
        if job is None:
            return acct, None, reply_text(INVALID)
        job["reports"].append({"command": command, "uid": acct["uid"], "time": time.time()})
        return acct, job, None

    def cmd_FileUploaded(self, req):
        acct, job, refusal = self._job_for(req, "FileUploaded")
        if refusal:
            return refusal
        if job["sender_uid"] != acct["uid"]:
            return reply_text(INVALID)
        job["uploaded"] = True
        job["subject"] = req.get("UserSubject")
        job["message"] = req.get("UserMsg")
        return reply_text(OK)

    def _receiver_entry(self, job, acct):
        for r in job["receivers"]:
            if r.get("uid") == acct["uid"] or self.st.receiver_matches(r["acct"], acct):
                return r
        return None

    def cmd_FileReceived(self, req):
        acct, job, refusal = self._job_for(req, "FileReceived")
        if refusal:
            return refusal
        r = self._receiver_entry(job, acct)
        if r is not None:
            r["received"] = True
            r["uid"] = acct["uid"]
        return reply_text(OK)

    def cmd_CancelJob(self, req):
        acct, job, refusal = self._job_for(req, "CancelJob")
        if refusal:
            return refusal
        if req.get("Upload") is not None and job["sender_uid"] == acct["uid"]:
            job["cancelled"] = True
        else:
            r = self._receiver_entry(job, acct)
            if r is not None:
                r["cancelled"] = True
                r["uid"] = acct["uid"]
        return reply_text(OK)

    def _friend_change(self, req, op):
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        fid = req.get("Account", "")
        friends = [f for f in acct["friends"] if f["Account"] != fid]
        if op != "delete":
            friends.append({"Account": fid, "FirstName": req.get("FirstName", ""),
                            "LastName": req.get("LastName", "")})
        acct["friends"] = friends
        return reply_text(OK)

    def cmd_AddFriend(self, req):
        return self._friend_change(req, "add")

    def cmd_UpdateFriend(self, req):
        return self._friend_change(req, "update")

    def cmd_DeleteFriend(self, req):
        return self._friend_change(req, "delete")

    def cmd_DownloadAddressBook(self, req):
        acct = self.auth(req)
        if acct is None:
            return reply_text(PASSWD_ERR)
        pairs = []
        for f in acct["friends"]:
            pairs += [("Account", f["Account"]), ("FirstName", f["FirstName"]),
                      ("LastName", f["LastName"])]
        return reply_text(OK, pairs)


def compress_exactly(text, size):
    """(zlib bytes of exactly `size` bytes, text) where the text starts with `text`, or (None, None).

    Random filler does not compress, so the stored form grows one byte per filler byte."""
    filler = bytes(b for b in os.urandom(3 * MAX_FRAME) if b != 0x0A)
    start = max(0, size - len(text) - 80)
    for extra in range(start, MAX_FRAME - len(text)):
        body = text + filler[:extra] + b"\n"
        z = zlib.compress(body, 0)
        if len(z) == size:
            return z, body
        if len(z) > size:
            break
    return None, None


class ControlHandler(socketserver.BaseRequestHandler):
    def handle(self):
        st = self.server.state
        raw_sock = self.request
        raw_sock.settimeout(15)
        ctx = self.server.ssl_context
        fault_cert = st.take_fault("control", lambda f: f.kind == "foreign_cert")
        if fault_cert is not None:
            self.server.foreign_ready.wait(30)
        if fault_cert is not None and self.server.foreign_context is not None:
            ctx = self.server.foreign_context
        try:
            conn = ctx.wrap_socket(raw_sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            st.event("control", "tls_failed", error=str(e))
            return
        try:
            self.exchange(conn)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def exchange(self, conn):
        st = self.server.state
        try:
            text = read_frame(conn)
        except FrameError as e:
            st.event("control", "bad_frame", error=str(e))
            return
        version, command, lines = parse_request(text)
        with st.lock:
            reply = self.server.logic.handle(version, command, Request(lines))
            rec = {"seq": st.next_seq(), "time": time.time(), "command": command,
                   "version": version, "lines": lines, "raw": text.decode("latin-1"),
                   "code": leading_int(reply.split("\n", 1)[0]), "reply": reply, "fault": None}
            st.requests.append(rec)
            fault = st.take_fault(
                "control", lambda f: f.kind != "foreign_cert" and
                f.spec.get("command", command) in (command, "*"))
            if fault is not None:
                rec["fault"] = fault.kind
        self.send_reply(conn, reply.encode("latin-1"), fault, rec)

    def send_reply(self, conn, body, fault, rec):
        st = self.server.state
        kind = fault.kind if fault else None
        if kind == "text":
            body = fault.spec.get("text", "").encode("latin-1")
            rec["reply"] = body.decode("latin-1")
            rec["code"] = leading_int(rec["reply"].split("\n", 1)[0])
        elif kind == "pad_text":
            size = int(fault.spec.get("size", MAX_FRAME))
            pad = size - len(body) - 1
            if pad >= 0:
                body = body + b"x" * pad + b"\n"
        if kind == "delay":
            time.sleep(min(int(fault.spec.get("ms", 0)), 60000) / 1000.0)
        if kind == "close":
            st.event("control", "fault", fault=kind, command=rec["command"])
            return
        if kind == "bad_zlib":
            payload = b"\x00not zlib at all"
        elif kind == "pad_compressed":
            payload, padded = compress_exactly(body, int(fault.spec.get("size", MAX_FRAME)))
            if payload is None:
                payload = zlib.compress(body)
            else:
                rec["reply"] = padded.decode("latin-1")
        else:
            payload = zlib.compress(body)
        if kind == "len0":
            frame = build_frame(b"", length_override=0)
        elif kind == "len8193":
            frame = build_frame(os.urandom(8193))
        else:
            frame = build_frame(payload, checksum_data_only=(kind == "checksum_data_only"),
                                bad_checksum=(kind == "bad_checksum"))
        if kind == "short":
            frame = frame[:8 + max(1, (len(frame) - 8) // 2)]
        if kind:
            st.event("control", "fault", fault=kind, command=rec["command"])
        try:
            conn.sendall(frame)
        except OSError as e:
            st.event("control", "send_failed", error=str(e))


class ControlServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, state, ssl_context, foreign_context=None):
        self.state = state
        self.ssl_context = ssl_context
        self.foreign_context = foreign_context
        self.foreign_ready = threading.Event()
        self.logic = ControlLogic(state)
        super().__init__(addr, ControlHandler)


def make_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    try:
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    except ssl.SSLError:
        pass
    return ctx
