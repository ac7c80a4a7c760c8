#!/usr/bin/env bash
# Runs every benchmark and prints its ratios against the reference it is measured with.
#   scripts/bench.sh            full sizes (20,000 files and 1 GiB against tar, transfers of 1000 exchanges,
#                               50 downloads of 1 and 16 MiB packages)
#   scripts/bench.sh --quick    small sizes, a few seconds each (CI uses this to show they run)
# Expects a build in build/ (QB_BUILD_DIR picks another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${QB_BUILD_DIR:-build}"
if [ "${1:-}" = "--quick" ]; then
  export QB_BENCH_PKG_FILES=1000 QB_BENCH_PKG_BIG_MB=32
  export QB_BENCH_EXCHANGES=100 QB_BENCH_REPEATS=3
  export QB_BENCH_MEM_JOBS=50 QB_BENCH_MEM_MIB=1
  min=(--benchmark_min_time=0.05)
else
  min=()
fi
for b in bench_crypto bench_package bench_transfer bench_transfer_memory; do
  echo "== $b"
  "$dir/bench/$b" --benchmark_color=false "${min[@]}"
done
# The mailbox benchmark is a plain program: it takes no benchmark flags and sizes itself from the environment.
# It pins itself to one core for its one-core figures and runs free for the others, so it is started unpinned.
if [ "${1:-}" = "--quick" ]; then export QB_BENCH_MAILBOX_MESSAGES=1000 QB_BENCH_MAILBOX_ROUNDS=3; fi
if [ -x "$dir/bench/bench_mailbox" ]; then echo "== bench_mailbox"; "$dir/bench/bench_mailbox"; fi
