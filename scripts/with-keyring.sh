#!/usr/bin/env bash
# Runs a command with a freshly unlocked gnome-keyring on the current session bus (use under dbus-run-session).
set -euo pipefail
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"
export HOME="${QB_TEST_HOME:-$(mktemp -d)}"
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL
exec "$@"
