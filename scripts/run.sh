#!/usr/bin/env bash
# Sets this machine up (Debian 12), builds the desktop application and starts it.
#   scripts/run.sh [--no-install] [files or folders to attach to a new message ...]
set -euo pipefail
cd "$(dirname "$0")/.."
install=1
if [ "${1:-}" = "--no-install" ]; then install=0; shift; fi
if [ "$install" = 1 ]; then scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target quarrybox
# Arguments that are absolute paths become the attachments of a new message.
args=()
for a in "$@"; do args+=("$(realpath -- "$a")"); done
exec build/ui/quarrybox "${args[@]}"
