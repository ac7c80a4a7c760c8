#!/usr/bin/env bash
# Tries the program without a reachable service: sets this machine up like scripts/run.sh, starts the
# test service (tests/peer/) on loopback, registers alice@demo.test and bob@demo.test there, and opens
# one window for each, every user with a home folder, D-Bus session and unlocked keyring of their own
# under one throw-away folder. Alice's window opens with a new message that has a sample folder attached.
# Closing either window, or Ctrl-C, stops both windows and the service and removes the folder.
#   scripts/demo.sh [--no-install] [--no-build] [--exit-when-ready]
# --no-build uses the program already built in QB_BUILD_DIR (default build/); --exit-when-ready ends
# the demo once both windows are up and both accounts have polled the service (exit status 0).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD install=1 build=1 ready_exit=0
for a in "$@"; do
  case "$a" in
    --no-install) install=0 ;;
    --no-build) install=0 build=0 ;;
    --exit-when-ready) ready_exit=1 ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done
if [ "$install" = 1 ]; then scripts/install-deps.sh; fi
dir="${QB_BUILD_DIR:-build}"
if [ "$build" = 1 ]; then
  cmake -S . -B "$dir" -G Ninja
  cmake --build "$dir" -j "$(nproc)" --target quarrybox
fi
app=$(cd "$dir" && pwd)/ui/quarrybox
[ -x "$app" ] || { echo "demo: $app is not built" >&2; exit 2; }

base=/tmp
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && [ -w "$TMPDIR" ]; then base=$TMPDIR; fi
demo=$(mktemp -d -p "$base" quarrybox-demo.XXXXXX)
chmod 700 "$demo"
# Every process the demo starts carries this, so the end can make sure none of them is left.
export QB_DEMO_DIR="$demo"
echo "demo: working in $demo"

pgroups=()   # process groups: the service and each user's session
demo_pids() {  # processes started for this demo, outside this script's own process group
  python3 - "$demo" <<'EOF'
import os, sys
mark = ("QB_DEMO_DIR=" + sys.argv[1]).encode()
own = os.getpgid(0)
for p in filter(str.isdigit, os.listdir("/proc")):
    try:
        if os.getpgid(int(p)) == own:
            continue
        with open("/proc/%s/environ" % p, "rb") as f:
            if mark in f.read().split(b"\0"):
                print(p)
    except OSError:
        pass
EOF
}
stop_all() {
  local g p i
  trap - INT TERM HUP
  for g in "${pgroups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  # The keyring daemons left their process groups; with-keyring.sh stops each on its way out. After a
  # bounded wait whatever of ours is left is killed.
  for ((i = 0; i < 100; i++)); do
    [ -z "$(demo_pids)" ] && break
    sleep 0.1
  done
  for p in $(demo_pids); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$demo"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The service ends by itself when its stdin closes, so it cannot outlive this script.
mkfifo "$demo/service.in"
mkdir -m 700 "$demo/service"
setsid python3 tests/peer/quarrypeer.py --state-dir "$demo/service" <"$demo/service.in" \
  >"$demo/service.out" 2>"$demo/service.err" &
pgroups+=($!)
exec {service_in}>"$demo/service.in"
for ((i = 0; i < 200; i++)); do
  [ -s "$demo/service.out" ] && break
  kill -0 "${pgroups[0]}" 2>/dev/null || break
  sleep 0.1
done
ready=$(head -1 "$demo/service.out" 2>/dev/null || true)
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }
if [ "$(field ready 2>/dev/null || true)" != True ]; then
  echo "demo: the test service did not start: $ready" >&2
  cat "$demo/service.err" >&2 || true
  exit 1
fi
admin_port=$(field admin_port)
# A request's body goes on standard input, never on a command line, where every local user could read it
# (it carries the accounts' passwords).
admin() {  # METHOD PATH, the body (may be empty) on stdin: the service's admin answer on stdout
  python3 -c '
import sys, urllib.request
port, method, path = sys.argv[1], sys.argv[2], sys.argv[3]
body = sys.stdin.buffer.read() or None
req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=body, method=method)
with urllib.request.urlopen(req, timeout=10) as r:
    sys.stdout.write(r.read().decode("latin-1"))' "$admin_port" "$@"
}

export QUARRYBOX_CAFile="$(field ca_file)" QUARRYBOX_ControlServerHost=localhost
export QUARRYBOX_ControlServerPort="$(field control_port)"
export QUARRYBOX_WebHost=127.0.0.1 QUARRYBOX_WebPort="$(field web_port)"
export QUARRYBOX_EchoHost2=127.0.0.1 QUARRYBOX_EchoPort="$(field echo_port)"
probe="127.0.0.1:$(field web_port)"
export QUARRYBOX_ProbeHosts="$probe,$probe,$probe,$probe,$probe,$probe"
# Mail arrives within seconds instead of at the next half-hourly poll.
export QUARRYBOX_PollInterval=5

sample="$demo/alice/home/Sample folder"
uids=()
for user in alice bob; do
  home=$demo/$user/home
  mkdir -p "$home/.local/share/Quarrybox" "$demo/$user/run"
  chmod 700 "$demo/$user" "$home" "$home/.local/share/Quarrybox" "$demo/$user/run"
  password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
  answer=$(admin POST /accounts <<<"{\"email\": \"$user@demo.test\", \"password\": \"$password\"}")
  uid=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["uid"])' <<<"$answer")
  uids+=("$uid")
  # A password in the third field of the accounts file moves into the user's keyring at the first load.
  (umask 077 && printf '%s\t%s\t%s\t%s\n' "$user@demo.test" "$user@demo.test/PC" \
    "$(printf '%s' "$password" | base64 -w0)" "$uid" >"$home/.local/share/Quarrybox/kxaccounts.info")
done
mkdir -p "$sample/inner"
printf 'Hello Bob,\nthis folder came through the local test service.\n' >"$sample/greeting.txt"
head -c 300000 /dev/urandom >"$sample/inner/random.bin"

declare -A session
for user in alice bob; do
  args=()
  [ "$user" = alice ] && args=("$sample")
  setsid env QB_TEST_HOME="$demo/$user/home" QB_TEST_RUNTIME_DIR="$demo/$user/run" \
    QUARRYBOX_StartedFile="$demo/$user/started" \
    dbus-run-session -- "$src/scripts/with-keyring.sh" "$app" "${args[@]}" \
    {service_in}>&- </dev/null >"$demo/$user/window.log" 2>&1 &
  session[$user]=$!
  pgroups+=($!)
done

polled() {  # true when the service has seen a poll from this user id
  admin GET /requests?command=KeepAlive </dev/null | python3 -c '
import json, sys
uid = sys.argv[1]
print(any(["UID", uid] in r["lines"] for r in json.load(sys.stdin)["requests"]))' "$1" | grep -qx True
}
up=0
for ((i = 0; i < 600; i++)); do
  for user in alice bob; do
    kill -0 "${session[$user]}" 2>/dev/null || { echo "demo: $user's window ended early:" >&2; tail -20 "$demo/$user/window.log" >&2; exit 1; }
  done
  if [ -e "$demo/alice/started" ] && [ -e "$demo/bob/started" ] && polled "${uids[0]}" && polled "${uids[1]}"; then
    up=1
    break
  fi
  sleep 0.2
done
if [ "$up" = 0 ]; then
  echo "demo: the windows did not come up and poll the service within two minutes" >&2
  for user in alice bob; do tail -20 "$demo/$user/window.log" >&2 || true; done
  exit 1
fi
echo "demo: both windows are up and both accounts have polled the test service"
if [ "$ready_exit" = 1 ]; then exit 0; fi

cat <<EOF

  Alice's window shows a new message with a sample folder attached:
    $sample
  Type bob@demo.test as the recipient and send it. Within seconds it arrives in the InBox of
  bob@demo.test in Bob's window; open it there and save the folder.
  Closing either window, or Ctrl-C here, ends the demo.

EOF
wait -n "${session[alice]}" "${session[bob]}" || true
echo "demo: a window was closed; stopping"
