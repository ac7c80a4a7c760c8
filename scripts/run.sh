#!/usr/bin/env bash
# Sets this machine up (Debian 12), builds the desktop application and starts it.
#   scripts/run.sh [--no-install] [files or folders to attach to a new message ...]
# QB_BUILD_DIR names the build folder (default build/).
set -euo pipefail
# Paths given relative to the folder the script was started in are resolved there, before moving.
start=$PWD
cd "$(dirname "$0")/.."
install=1
if [ "${1:-}" = "--no-install" ]; then install=0; shift; fi
if [ "$install" = 1 ]; then scripts/install-deps.sh; fi
dir="${QB_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja
cmake --build "$dir" -j "$(nproc)" --target quarrybox
# Arguments that are absolute paths become the attachments of a new message.
args=()
for a in "$@"; do args+=("$(cd "$start" && realpath -- "$a")"); done
exec "$dir/ui/quarrybox" "${args[@]}"
