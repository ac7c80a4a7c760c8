"""Admin API for tests: JSON over HTTP on loopback."""

import base64
import http.server
import json
import socketserver
import time
import urllib.parse

import aes
from common import Fault, gmt_text, new_aes_key_text
from web import versions_text

FAULT_TARGETS = ("control", "router", "web", "echo")


class BadRequest(Exception):
    pass


def as_bytes_text(obj):
    """Strings whose characters are all below 256 stand for those bytes already; others are
    taken as Unicode text and turned into their UTF-8 bytes, one character per byte."""
    if isinstance(obj, str):
        if any(ord(c) > 255 for c in obj):
            return obj.encode("utf-8").decode("latin-1")
        return obj
    if isinstance(obj, list):
        return [as_bytes_text(x) for x in obj]
    if isinstance(obj, dict):
        return {as_bytes_text(k): as_bytes_text(v) for k, v in obj.items()}
    return obj


def job_key(job):
    try:
        key = base64.b64decode(job["encrypt_key"] + "=" * (-len(job["encrypt_key"]) % 4))
    except ValueError:
        return None
    return key[:16] if len(key) >= 16 else None


def plain_of(state, job):
    """The package bytes the router holds, decrypted; None when the key cannot do it."""
    data = bytes(job["data"])
    if job.get("_xor_per_reply") or job["encrypt_alg"] not in (0, 1):
        return data
    if job["encrypt_alg"] == 1:
        key = job_key(job)
        return None if key is None else aes.ctr_crypt(key, data)
    xk = state.config.get("xor_key")
    if not xk:
        return None
    # the uploader scrambles every 8192-byte segment from the start of the key
    return b"".join(aes.xor_scramble(data[i:i + 8192], xk) for i in range(0, len(data), 8192))


class AdminHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "quarrypeer-admin"

    def log_message(self, fmt, *args):
        self.server.state.log("admin: " + (fmt % args))

    # -- plumbing ------------------------------------------------------
    def send_json(self, obj, status=200):
        body = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_bytes(self, data):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 64 * 1024 * 1024:
            raise BadRequest("body too large")
        raw = self.rfile.read(n) if n else b""
        if not raw.strip():
            return {}
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            raise BadRequest("bad JSON: %s" % e)
        if not isinstance(obj, dict):
            raise BadRequest("body must be a JSON object")
        return as_bytes_text(obj)

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path.rstrip("/") or "/"
        try:
            body = self.read_body() if method == "POST" else {}
            name = method.lower() + "_" + path.strip("/").replace("/", "_").replace("-", "_")
            if path.startswith("/jobs/") and path.count("/") == 3 and method == "GET":
                return self.get_job_part(path.split("/")[2], path.split("/")[3])
            handler = getattr(self, name, None)
            if handler is None:
                return self.send_json({"error": "no such endpoint %s %s" % (method, path)}, 404)
            with self.server.state.lock:
                result = handler(body, query)
            if isinstance(result, bytes):
                return self.send_bytes(result)
            return self.send_json(result if result is not None else {"ok": True})
        except BadRequest as e:
            return self.send_json({"error": str(e)}, 400)
        except (KeyError, ValueError, TypeError) as e:
            return self.send_json({"error": "%s: %s" % (type(e).__name__, e)}, 400)

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    # -- endpoints -----------------------------------------------------
    def get_health(self, body, query):
        return {"ok": True}

    def get_requests(self, body, query):
        st = self.server.state
        cmd = query.get("command")
        reqs = [r for r in st.requests if cmd is None or r["command"] == cmd]
        evs = [e for e in st.events if query.get("service") in (None, e["service"])]
        return {"requests": reqs, "events": evs}

    def get_events(self, body, query):
        st = self.server.state
        return {"events": [e for e in st.events if query.get("service") in (None, e["service"])
                           and query.get("kind") in (None, e["kind"])]}

    def post_reset(self, body, query):
        self.server.state.reset(keep_accounts=bool(body.get("keep_accounts")))

    def post_shutdown(self, body, query):
        self.server.stop_event.set()

    def get_accounts(self, body, query):
        return {"accounts": list(self.server.state.accounts.values())}

    def post_accounts(self, body, query):
        st = self.server.state
        email = body.get("email")
        password = body.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            raise BadRequest("email and password (strings) are needed")
        account = body.get("account") or email + "/PC"
        uid = body.get("uid")
        if uid is not None:
            uid = str(uid)
            if uid in st.accounts:
                raise BadRequest("uid %s exists" % uid)
        if st.find_account_by_id(account) is not None:
            raise BadRequest("account %s exists" % account)
        acct = st.add_account(account, email, password, uid=uid, quota_kb=body.get("quota_kb"))
        return {"uid": acct["uid"], "account": acct["account"]}

    def post_accounts_update(self, body, query):
        acct = self.server.state.find_account(str(body.get("who", "")))
        if acct is None:
            raise BadRequest("no such account")
        for k in ("password", "quota_kb"):
            if k in body:
                acct[k] = body[k]

    def post_refuse(self, body, query):
        st = self.server.state
        if body.get("clear"):
            st.refusals = []
            return None
        if "command" not in body or "code" not in body:
            raise BadRequest("command and code are needed")
        st.refusals.append({"command": str(body["command"]), "code": int(body["code"]),
                            "count": int(body.get("count", 1)), "used": 0})

    def post_fault(self, body, query):
        st = self.server.state
        if body.get("clear"):
            target = body.get("target")
            st.faults = [f for f in st.faults if target is not None and f.target != target]
            return None
        if body.get("target") not in FAULT_TARGETS or not body.get("kind"):
            raise BadRequest("target (%s) and kind are needed" % ", ".join(FAULT_TARGETS))
        st.faults.append(Fault(body))

    def get_faults(self, body, query):
        return {"faults": [f.to_json() for f in self.server.state.faults],
                "refusals": self.server.state.refusals}

    def post_versions(self, body, query):
        st = self.server.state
        if "text" in body:
            st.versions_text = body["text"]
            return None
        keys = {"new_num": "MacNewVersionNum=", "new_url": "MacNewVersionUrl=",
                "min_num": "MacMinVersionNum=", "min_url": "MacMinVersionUrl="}
        st.versions_text = None
        for name, key in keys.items():
            if name not in body:
                continue
            value = body[name]
            if value is None:
                st.versions = [(k, v) for k, v in st.versions if k != key]
                continue
            for i, (k, _) in enumerate(st.versions):
                if k == key:
                    st.versions[i] = (key, str(value))
                    break
            else:
                st.versions.append((key, str(value)))

    def get_versions(self, body, query):
        return {"text": versions_text(self.server.state)}

    def get_config(self, body, query):
        return dict(self.server.state.config)

    def post_config(self, body, query):
        st = self.server.state
        for k, v in body.items():
            if k not in st.config:
                raise BadRequest("unknown config key %s" % k)
            st.config[k] = v

    def get_jobs(self, body, query):
        st = self.server.state
        return {"jobs": [st.job_json(j) for j in st.jobs.values()]}

    def get_job_part(self, jid, part):
        st = self.server.state
        with st.lock:
            job = st.jobs.get(jid)
            snapshot = dict(job, data=bytes(job["data"])) if job else None
        if snapshot is None or part not in ("data", "plain", "verify"):
            return self.send_json({"error": "no such job or part"}, 404)
        if part == "data":
            return self.send_bytes(snapshot["data"])
        plain = plain_of(st, snapshot)
        if part == "plain":
            if plain is None:
                return self.send_json({"error": "cannot decrypt"}, 400)
            return self.send_bytes(plain)
        csum = None if plain is None else aes.file_checksum(plain)
        return self.send_json({"stored": len(snapshot["data"]), "file_size": snapshot["file_size"],
                               "plain_checksum": csum, "checksum": snapshot["checksum"],
                               "match": csum is not None and csum == snapshot["checksum"]})

    def post_deliver(self, body, query):
        st = self.server.state
        acct = st.find_account(str(body.get("to", "")))
        if acct is None:
            raise BadRequest("no such account %r" % body.get("to"))
        entry = {"uid": acct["uid"], "once": bool(body.get("once")),
                 "nmail_extra": int(body.get("nmail_extra", 0)), "job_id": None}
        if "block" in body:
            block = []
            for pair in body["block"]:
                if not isinstance(pair, list) or len(pair) not in (1, 2):
                    raise BadRequest("block lines are [key, value] pairs")
                block.append([str(pair[0]), None if len(pair) == 1 or pair[1] is None
                              else str(pair[1])])
            entry["block"] = block
            for k, v in block:
                if k.lower() == "jobid":
                    entry["job_id"] = v
            st.deliveries.append(entry)
            return {"job_id": entry["job_id"], "key": None}
        fields = {str(k): str(v) for k, v in (body.get("job") or {}).items()}
        data = base64.b64decode(body.get("data_b64", "") or "")
        plain = None
        if body.get("plain_b64") is not None:
            plain = base64.b64decode(body["plain_b64"])
            data = plain
            fields.setdefault("Checksum", aes.file_checksum(plain))
        now = time.time()
        cfg = st.config
        jid = fields.get("JobId") or st.new_job_id()
        defaults = {
            "SenderAcct": "sender@example.com/PC", "DataRouterIP": cfg["router_ip"],
            "DataRouterPort": str(cfg["router_port"]), "Checksum": "",
            "FileSize": str(len(data)), "BeginTime": gmt_text(now),
            "ExpireTime": gmt_text(now + int(cfg["expire_seconds"])), "EncryptAlg": "1",
            "EncryptKey": new_aes_key_text(), "JobId": jid,
        }
        defaults.update(fields)
        order = ["SenderAcct", "DataRouterIP", "DataRouterPort", "Checksum", "FileSize",
                 "BeginTime", "ExpireTime", "EncryptAlg", "EncryptKey"]
        block = [[k, defaults[k]] for k in order]
        block += [[k, v] for k, v in defaults.items() if k not in order and k != "JobId"]
        # Lines a server may leave out of a block; the job itself (size, data) stays as it is.
        omit = body.get("omit") or []
        if not isinstance(omit, list):
            raise BadRequest("omit is a list of block keys")
        omit = {str(k).lower() for k in omit}
        if "jobid" in omit:
            raise BadRequest("JobId ends the block and cannot be left out")
        block = [pair for pair in block if pair[0].lower() not in omit]
        block.append(["JobId", jid])
        entry["block"] = block
        entry["job_id"] = jid
        if jid not in st.jobs:
            xor_per_reply = False
            if plain is not None:
                alg = defaults["EncryptAlg"].strip()
                if alg == "1":
                    key = job_key({"encrypt_key": defaults["EncryptKey"]})
                    if key is None:
                        raise BadRequest("EncryptKey does not decode to 16 bytes")
                    data = aes.ctr_crypt(key, plain)
                elif alg == "0":
                    if not st.config.get("xor_key"):
                        raise BadRequest("algorithm 0 needs config xor_key")
                    xor_per_reply = True

            def num(text):
                try:
                    return int(text)
                except ValueError:
                    return 0
            st.jobs[jid] = {
                "id": jid, "sender_uid": None, "sender_acct": defaults["SenderAcct"],
                "receivers": [{"acct": acct["account"], "uid": acct["uid"], "received": False,
                               "cancelled": False}],
                "n_receivers": 1, "file_size": num(defaults["FileSize"]),
                "checksum": defaults["Checksum"], "encrypt_alg": num(defaults["EncryptAlg"]),
                "encrypt_key": defaults["EncryptKey"], "begin_time": defaults["BeginTime"],
                "expire_time": defaults["ExpireTime"], "router_ip": defaults["DataRouterIP"],
                "router_port": num(defaults["DataRouterPort"]), "machine_id": None,
                "uploaded": True, "subject": None, "message": None, "cancelled": False,
                "delivered": True, "reports": [], "data": bytearray(data),
                "_xor_per_reply": xor_per_reply,
            }
        else:
            job = st.jobs[jid]
            if not any(r.get("uid") == acct["uid"] for r in job["receivers"]):
                job["receivers"].append({"acct": acct["account"], "uid": acct["uid"],
                                         "received": False, "cancelled": False})
        st.deliveries.append(entry)
        return {"job_id": jid, "key": defaults["EncryptKey"]}


class AdminServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, stop_event):
        self.state = state
        self.stop_event = stop_event
        super().__init__(addr, AdminHandler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]
