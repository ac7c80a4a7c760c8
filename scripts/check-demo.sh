#!/usr/bin/env bash
# Test of scripts/demo.sh (run by CTest): starts the demo on Qt's offscreen platform with the program
# already built in QB_BUILD_DIR, lets it end once both windows are up and both accounts have polled the
# test service, and checks that it succeeded, removed its folder and left no process of its own running.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every process the demo starts inherits this mark; none may carry it once the demo has ended.
mark="qb-check-demo-$$-$RANDOM$RANDOM"
export QB_CHECK_DEMO_MARK="$mark" QT_QPA_PLATFORM=offscreen
out=$(mktemp -p /tmp qb-check-demo.XXXXXX)
# Every python3 the demo starts logs its command line first: no password may be on one, since every
# local user can read command lines from /proc.
shim=$(mktemp -d -p /tmp qb-check-demo-shim.XXXXXX)
trap 'rm -rf "$out" "$shim"' EXIT
real_python=$(command -v python3)
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/command-lines"\nexec "%s" "$@"\n' "$shim" "$real_python" >"$shim/python3"
chmod 755 "$shim/python3"
set +e
PATH="$shim:$PATH" timeout -k 10 240 scripts/demo.sh --no-build --exit-when-ready </dev/null >"$out" 2>&1
rc=$?
set -e
cat "$out"
fail=0
if [ ! -s "$shim/command-lines" ]; then echo "check-demo: the demo started no python3 through the shim" >&2; fail=1; fi
if grep -qi 'password' "$shim/command-lines" 2>/dev/null; then
  echo "check-demo: a password was passed on a command line:" >&2
  grep -i 'password' "$shim/command-lines" >&2
  fail=1
fi
if [ "$rc" != 0 ]; then echo "check-demo: the demo exited $rc" >&2; fail=1; fi
grep -q 'both windows are up and both accounts have polled' "$out" || { echo "check-demo: no ready line" >&2; fail=1; }
folder=$(sed -n 's/^demo: working in //p' "$out" | head -1)
if [ -z "$folder" ]; then echo "check-demo: the demo named no folder" >&2; fail=1
elif [ -e "$folder" ]; then echo "check-demo: $folder is left" >&2; fail=1; fi
stray=$(python3 - "$mark" "$$" <<'EOF'
import os, sys
mark = ("QB_CHECK_DEMO_MARK=" + sys.argv[1]).encode()
# This script and the processes between it and this one carry the mark too.
ours, p = {os.getpid()}, os.getpid()
while p > 1 and p != int(sys.argv[2]):
    with open("/proc/%d/stat" % p) as f:
        p = int(f.read().rsplit(")", 1)[1].split()[1])
    ours.add(p)
for p in filter(str.isdigit, os.listdir("/proc")):
    if int(p) in ours:
        continue
    try:
        with open("/proc/%s/environ" % p, "rb") as f:
            if mark not in f.read().split(b"\0"):
                continue
        with open("/proc/%s/stat" % p) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                continue  # ended, waiting for its parent
        with open("/proc/%s/cmdline" % p, "rb") as f:
            print(p, f.read().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
        pass
EOF
)
if [ -n "$stray" ]; then echo "check-demo: still running after the demo:"$'\n'"$stray" >&2; fail=1; fi
[ "$fail" = 0 ] && echo "check-demo: passed"
exit "$fail"
