#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/fuzz_*.cpp) with clang and runs each for a bounded time.
#   scripts/fuzz.sh                 about 60 seconds in all, shared between the targets
#   QB_FUZZ_SECONDS=600 scripts/fuzz.sh
# A target's corpus starts from fuzz/corpus/<target>/ (when present) and from the seeds that
# fuzz/seeds_<target>.py writes; new inputs stay in build-fuzz/corpus/<target>/. A crash stops the
# script with a non-zero status and leaves the input as build-fuzz/artifacts/<target>/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
total=${QB_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQB_BUILD_FUZZ=ON -DQB_BUILD_TESTS=OFF \
  -DQB_BUILD_BENCH=OFF -DQB_BUILD_GUI=OFF >/dev/null
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

# An even share each, but never under 8 seconds: less barely gets a target past its seeds.
per=$(( total / ${#targets[@]} ))
if [ "$per" -lt 8 ]; then per=8; fi
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t" artifacts="$dir/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true; fi
  if [ -f "fuzz/seeds_$t.py" ]; then python3 "fuzz/seeds_$t.py" "$corpus"; fi
  echo "== $t for ${per}s"
  "$dir/fuzz/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus"
done
echo "fuzzing finished clean"
