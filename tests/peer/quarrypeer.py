#!/usr/bin/env python3
"""Test service: control server, data router, web host and echo host on 127.0.0.1.

See README.md next to this file for the command line and the admin API."""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import PeerState  # noqa: E402
import admin  # noqa: E402
import control  # noqa: E402
import router  # noqa: E402
import web  # noqa: E402

ALLOWED_HOSTS = ("127.0.0.1",)


def run_openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(state_dir, prefix="", ca_name="Quarrybox Test CA"):
    """A CA and a server certificate for localhost / 127.0.0.1 signed by it."""
    ca_key, ca_pem = prefix + "ca.key", prefix + "ca.pem"
    srv_key, srv_csr, srv_pem = prefix + "server.key", prefix + "server.csr", prefix + "server.pem"
    ext = prefix + "server.ext"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_pem, "-days", "3",
                                         "-subj", "/CN=" + ca_name,
                                         "-addext", "basicConstraints=critical,CA:TRUE",
                                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                state_dir)
    run_openssl(["req"] + ec + ["-keyout", srv_key, "-out", srv_csr, "-subj", "/CN=localhost"],
                state_dir)
    with open(os.path.join(state_dir, ext), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run_openssl(["x509", "-req", "-in", srv_csr, "-CA", ca_pem, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", srv_pem, "-days", "3", "-extfile", ext], state_dir)
    return (os.path.join(state_dir, ca_pem), os.path.join(state_dir, srv_pem),
            os.path.join(state_dir, srv_key))


def serve(server, name):
    t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         name=name, daemon=True)
    t.start()
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--router-port", type=int, default=0)
    ap.add_argument("--router-http-port", type=int, default=0)
    ap.add_argument("--web-port", type=int, default=0)
    ap.add_argument("--echo-port", type=int, default=0)
    ap.add_argument("--admin-port", type=int, default=0)
    ap.add_argument("--xor-key", default=None)
    ap.add_argument("--no-stdin-watch", action="store_true")
    args = ap.parse_args()

    stop = threading.Event()

    def fail(msg):
        print(json.dumps({"ready": False, "error": msg}), flush=True)
        sys.exit(1)

    if args.host not in ALLOWED_HOSTS:
        fail("only 127.0.0.1 may be bound")
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    try:
        ca_file, cert, key = make_certificates(state_dir)
    except (OSError, subprocess.SubprocessError) as e:
        fail("certificates: %s" % e)

    state = PeerState(state_dir)
    state.xor_key = args.xor_key
    host = args.host
    servers = []
    try:
        ctl = control.ControlServer((host, args.control_port), state,
                                    control.make_context(cert, key))
        rtr = router.RouterServer((host, args.router_port), state, http_only=False)
        rtr_http = router.RouterServer((host, args.router_http_port), state, http_only=True)
        www = web.WebServer((host, args.web_port), state)
        echo = web.EchoServer((host, args.echo_port), state)
        adm = admin.AdminServer((host, args.admin_port), state, stop)
    except OSError as e:
        fail("listen: %s" % e)
    servers = [ctl, rtr, rtr_http, www, echo, adm]
    state.ports = {
        "control_port": ctl.server_address[1], "router_port": rtr.server_address[1],
        "router_http_port": rtr_http.server_address[1], "web_port": www.server_address[1],
        "echo_port": echo.server_address[1], "admin_port": adm.server_address[1],
    }
    with state.lock:
        state.reset(keep_accounts=True)
    for s, name in zip(servers, ["control", "router", "router-http", "web", "echo", "admin"]):
        serve(s, name)

    info = {"ready": True, "pid": os.getpid(), "host": host}
    info.update(state.ports)
    info.update({"ca_file": ca_file, "state_dir": state_dir})
    line = json.dumps(info)
    with open(os.path.join(state_dir, "ports.json"), "w") as f:
        f.write(line + "\n")
    print(line, flush=True)

    def foreign_certificate():
        # a server certificate from another CA, for tests of certificate refusal
        try:
            _, fcert, fkey = make_certificates(state_dir, prefix="foreign-", ca_name="Other CA")
            ctl.foreign_context = control.make_context(fcert, fkey)
        except (OSError, subprocess.SubprocessError) as e:
            state.log("foreign certificate: %s" % e)
        ctl.foreign_ready.set()
    threading.Thread(target=foreign_certificate, name="foreign-cert", daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if not args.no_stdin_watch:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read1(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()

    while not stop.wait(0.5):
        pass
    for s in servers:
        s.shutdown_requested = True
    for s in servers:
        try:
            s.server_close()
        except OSError:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()
