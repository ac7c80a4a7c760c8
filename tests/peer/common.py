"""State and wire helpers shared by the services of the test peer."""

import base64
import functools
import itertools
import operator
import os
import struct
import threading
import time

MAX_FRAME = 8192
MAX_SEGMENT = 8192
MAX_DOWNLOAD = 76032
RESUME_QUERY = 0xFFFFFFFF

DEFAULT_CONFIG = {
    "router_ip": "127.0.0.1",
    "router_port": None,          # filled in with the router's own port at start
    "expire_seconds": 7 * 24 * 3600,
    "begin_offset_seconds": 0,
    "reply_encrypt_alg": None,    # None: answer the algorithm the client asked for
    "new_acct": None,             # None: count the receivers that match no account
    "download_chunk": MAX_DOWNLOAD,
    "default_quota_kb": 10 * 1024 * 1024,
    "xor_key": None,              # 7 characters; needed only for algorithm-0 plain deliveries
}

DEFAULT_VERSIONS = [
    ("MacNewVersionNum=", "1.10"),
    ("MacNewVersionUrl=", "{web}/download.htm"),  # {web}: this web host
    ("MacMinVersionNum=", "1.0"),
    ("MacMinVersionUrl=", "{web}/download.htm"),
]


def data_checksum(data):
    """XOR of all bytes, XORed with the sum of byte*index, modulo 2^32."""
    if not data:
        return 0
    x = functools.reduce(operator.xor, data, 0)
    # sum(c_i * i) == sum of all suffix sums minus the plain sum
    total = sum(data)
    weighted = sum(itertools.accumulate(reversed(data))) - total
    return (x ^ weighted) & 0xFFFFFFFF


def be32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def read_be32(buf, pos=0):
    return struct.unpack_from(">I", buf, pos)[0]


def gmt_text(when=None):
    t = time.gmtime(time.time() if when is None else when)
    return "%02d-%02d-%04d %02d:%02d:%02d" % (t.tm_mday, t.tm_mon, t.tm_year,
                                              t.tm_hour, t.tm_min, t.tm_sec)


def parse_gmt_text(text):
    """Seconds since the epoch for a time text, or None when it cannot be read."""
    import calendar
    try:
        day, mon, rest = text.strip().split("-", 2)
        year, clock = rest.split(" ", 1)
        hh, mm, ss = clock.split(":")
        return calendar.timegm((int(year), int(mon), int(day), int(hh), int(mm), int(ss), 0, 0, 0))
    except (ValueError, OverflowError):
        return None


def new_aes_key_text():
    return base64.b64encode(os.urandom(16)).decode("ascii")


def recv_exact(sock, n):
    """Up to n bytes; fewer only when the peer closed or the time-out struck."""
    chunks = []
    got = 0
    while got < n:
        try:
            chunk = sock.recv(min(n - got, 65536))
        except (OSError, ValueError):
            break
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


class Fault:
    """One armed fault: fires on matching occasions once `after` of them have passed."""

    def __init__(self, spec):
        self.spec = dict(spec)
        self.target = spec.get("target")
        self.kind = spec.get("kind")
        self.after = int(spec.get("after", 0))
        self.count = int(spec.get("count", 1))
        self.seen = 0
        self.fired = 0

    def to_json(self):
        d = dict(self.spec)
        d["seen"] = self.seen
        d["fired"] = self.fired
        return d


class PeerState:
    """Everything the services share; every access holds `lock`."""

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.lock = threading.RLock()
        self.ports = {}
        self.xor_key = None
        self.log_path = os.path.join(state_dir, "peer.log")
        self.reset(keep_accounts=False)

    # ---- bookkeeping -------------------------------------------------
    def reset(self, keep_accounts=False):
        with self.lock:
            if not keep_accounts or not hasattr(self, "accounts"):
                self.accounts = {}        # uid -> account dict
                self.next_uid = 7001
            self.jobs = {}                # job id -> job dict
            self.deliveries = []          # queued KeepAlive entries
            self.next_job = 1001
            self.requests = []
            self.events = []
            self.seq = 0
            self.refusals = []
            self.faults = []
            self.config = dict(DEFAULT_CONFIG)
            self.config["xor_key"] = getattr(self, "xor_key", None)
            if self.ports.get("router_port"):
                self.config["router_port"] = self.ports["router_port"]
            self.versions = list(DEFAULT_VERSIONS)
            self.versions_text = None     # whole body override

    def next_seq(self):
        self.seq += 1
        return self.seq

    def log(self, text):
        try:
            with open(self.log_path, "a", encoding="utf-8", errors="replace") as f:
                f.write("%s %s\n" % (gmt_text(), text))
        except OSError:
            pass

    def event(self, service, kind, **fields):
        with self.lock:
            ev = {"seq": self.next_seq(), "time": time.time(), "service": service, "kind": kind}
            ev.update(fields)
            if len(self.events) < 100000:
                self.events.append(ev)
            return ev

    # ---- faults and refusals -----------------------------------------
    def take_fault(self, target, match):
        """The first armed fault of target that accepts this occasion and is due, or None.

        match(fault) says whether the occasion is one the fault counts."""
        with self.lock:
            for f in self.faults:
                if f.target != target or (f.count >= 0 and f.fired >= f.count):
                    continue
                if not match(f):
                    continue
                f.seen += 1
                if f.seen <= f.after:
                    continue
                f.fired += 1
                return f
            return None

    def take_refusal(self, command):
        with self.lock:
            for r in self.refusals:
                if r["command"] not in (command, "*"):
                    continue
                if r["count"] >= 0 and r["used"] >= r["count"]:
                    continue
                r["used"] += 1
                return r["code"]
            return None

    # ---- accounts ----------------------------------------------------
    def new_uid(self):
        while str(self.next_uid) in self.accounts:
            self.next_uid += 1
        uid = str(self.next_uid)
        self.next_uid += 1
        return uid

    def add_account(self, account, email, password, uid=None, quota_kb=None, profile=None):
        with self.lock:
            if uid is None:
                uid = self.new_uid()
            acct = {
                "uid": uid, "account": account, "email": email, "password": password,
                "quota_kb": self.config["default_quota_kb"] if quota_kb is None else int(quota_kb),
                "disk_space": None, "machine_id": None, "start_seen": False,
                "profile": dict(profile or {}), "friends": [],
            }
            self.accounts[uid] = acct
            return acct

    def find_account_by_id(self, account):
        for a in self.accounts.values():
            if a["account"] == account:
                return a
        return None

    def find_account(self, who):
        """By uid, account id or e-mail (case-insensitive for the latter two)."""
        with self.lock:
            if who in self.accounts:
                return self.accounts[who]
            low = who.lower()
            for a in self.accounts.values():
                if a["account"].lower() == low or a["email"].lower() == low:
                    return a
            return None

    @staticmethod
    def receiver_matches(receiver_acct, acct):
        r = receiver_acct.lower()
        if r == acct["account"].lower():
            return True
        email = receiver_acct.rsplit("/", 1)[0] if "/" in receiver_acct else receiver_acct
        return email.lower() == acct["email"].lower()

    # ---- jobs --------------------------------------------------------
    def new_job_id(self):
        while str(self.next_job) in self.jobs:
            self.next_job += 1
        jid = str(self.next_job)
        self.next_job += 1
        return jid

    def job_json(self, job):
        d = {k: v for k, v in job.items() if k != "data" and not k.startswith("_")}
        d["stored"] = len(job["data"])
        d["receivers"] = [dict(r) for r in job["receivers"]]
        d["reports"] = [dict(r) for r in job["reports"]]
        return d
