#!/usr/bin/env bash
# Runs a command with a fresh, unlocked gnome-keyring on the current session bus (use under dbus-run-session),
# in a throw-away home folder so no test touches the user's own keyring or files.
set -euo pipefail
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
export HOME="${QB_TEST_HOME:-$(mktemp -d)}"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
# A non-empty password makes the daemon create and unlock the login collection.
printf 'quarrybox-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
exec "$@"
