#!/usr/bin/env bash
# Sets up this machine (Debian 12) and runs every test: each case by CTest, then each test program whole.
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/
#   scripts/test.sh --no-install skip the apt-get step
set -euo pipefail
cd "$(dirname "$0")/.."
install=1 dir=build flags=() run=()
for a in "$@"; do
  case "$a" in
    --sanitize) dir=build-asan flags+=(-DQB_SANITIZE=ON -DQB_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    --tsan)
      dir=build-tsan flags+=(-DQB_SANITIZE_THREAD=ON -DQB_BUILD_BENCH=OFF -DQB_BUILD_FUZZ=OFF -DCMAKE_BUILD_TYPE=Debug)
      # A report does not stop the program, so one run shows every race; any report still fails it.
      export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:second_deadlock_stack=1:history_size=4"
      # Kernels with more address-space randomisation than the sanitizer's fixed layout allows make it stop
      # at start ("unexpected memory mapping"); without randomisation every layout fits.
      run=(setarch "$(uname -m)" -R) ;;
    --no-install) install=0 ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done
if [ "$install" = 1 ]; then scripts/install-deps.sh; fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$(nproc)"
# The tests need a session bus with an unlocked keyring and no display.
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
"${run[@]}" dbus-run-session -- scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 900
# CTest runs each case in a process of its own. Each program once more whole, with TMPDIR naming a
# missing folder: no case may depend on what an earlier one left behind, nor on its surroundings.
TMPDIR=/nonexistent "${run[@]}" scripts/run-each-test.sh --build "$dir"
