#!/usr/bin/env bash
# Runs a command with a fresh, unlocked gnome-keyring on the current session bus (use under dbus-run-session),
# in a throw-away home folder so no test touches the user's own keyring or files.
# QB_TEST_HOME and QB_TEST_RUNTIME_DIR name the home and run-time folders to use instead (they are kept);
# the desktop's own XDG_RUNTIME_DIR is never used, since its keyring socket and the program's
# one-instance lock live there. Folders this script makes are removed when the command ends.
set -euo pipefail
# A TMPDIR naming a missing folder must not stop the run; the command still sees TMPDIR as it was.
base=/tmp
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && [ -w "$TMPDIR" ]; then
  base=$TMPDIR
elif [ -n "${QB_TEST_TMP:-}" ] && [ -d "$QB_TEST_TMP" ] && [ -w "$QB_TEST_TMP" ]; then
  base=$QB_TEST_TMP
fi
made=()
cleanup() { if [ ${#made[@]} -gt 0 ]; then rm -rf -- "${made[@]}"; fi; }
trap cleanup EXIT
if [ -n "${QB_TEST_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$QB_TEST_RUNTIME_DIR
else
  XDG_RUNTIME_DIR=$(mktemp -d -p "$base" qb-run.XXXXXX); made+=("$XDG_RUNTIME_DIR")
fi
export XDG_RUNTIME_DIR
chmod 700 "$XDG_RUNTIME_DIR"
if [ -n "${QB_TEST_HOME:-}" ]; then
  HOME=$QB_TEST_HOME
else
  HOME=$(mktemp -d -p "$base" qb-home.XXXXXX); made+=("$HOME")
fi
export HOME XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
# A non-empty password makes the daemon create and unlock the login collection.
printf 'quarrybox-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# The daemon leaves this process group and does not always notice its bus going away (a command that
# ends at once can outrun its start), so it is asked for by name, which also waits until the command
# can reach it, and stopped at the end.
keyring=""
for ((i = 0; i < 100; i++)); do
  keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $2}') || true
  [ -z "$keyring" ] || break
  sleep 0.05
done
[ -n "$keyring" ] || echo "with-keyring: the keyring did not appear on the session bus" >&2
stop_keyring() {
  [ -n "$keyring" ] || return 0
  kill "$keyring" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$keyring" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$keyring" 2>/dev/null || true
}
trap 'stop_keyring; cleanup' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# Not exec: the keyring and the folders above go once the command is done. Signals reach the command
# through the process group; its exit status is ours.
set +e
"$@"
rc=$?
set -e
exit "$rc"
