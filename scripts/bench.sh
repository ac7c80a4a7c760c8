#!/usr/bin/env bash
# Runs every benchmark and prints its ratios against the reference it is measured with.
#   scripts/bench.sh            full sizes (20,000 files and 1 GiB against tar, 64 MiB transfers)
#   scripts/bench.sh --quick    small sizes, a few seconds in all (CI uses this to show they run)
# Expects a build in build/ (QB_BUILD_DIR picks another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${QB_BUILD_DIR:-build}"
if [ "${1:-}" = "--quick" ]; then
  export QB_BENCH_PKG_FILES=1000 QB_BENCH_PKG_BIG_MB=32 QB_BENCH_MIB=4
  min=(--benchmark_min_time=0.05)
else
  min=()
fi
for b in bench_crypto bench_package bench_transfer; do
  echo "== $b"
  "$dir/bench/$b" --benchmark_color=false "${min[@]}"
done
# The mailbox benchmark is a plain program: it takes no benchmark flags and sizes itself from the environment.
if [ "${1:-}" = "--quick" ]; then export QB_BENCH_MAILBOX_MESSAGES=1000 QB_BENCH_MAILBOX_ROUNDS=3; fi
if [ -x "$dir/bench/bench_mailbox" ]; then echo "== bench_mailbox"; "$dir/bench/bench_mailbox"; fi
