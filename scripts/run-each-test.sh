#!/usr/bin/env bash
# Runs every test program of a build whole, each as one process with all its cases, the way CTest does not
# (CTest starts one process per case, which hides cases that break the ones after them).
#   scripts/run-each-test.sh [--build DIR] [-j N] [REGEX]
# DIR defaults to build/, N to the number of processors (at most 8), REGEX picks programs by name.
# Each program gets its own D-Bus session, unlocked keyring and home folder, no display, and the
# environment tests/CMakeLists.txt gives the CTest cases. Exit status 0 when every program passed.
# Each program also gets a temporary folder of its own (as TMPDIR, or as QB_TEST_TMP when the caller's
# TMPDIR names no usable folder, which the programs must still see); a program that leaves anything in it
# fails, since a test that leaves folders behind fills the shared /tmp of every later run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD dir=build jobs=$(nproc) filter=.
[ "$jobs" -le 8 ] || jobs=8
while [ $# -gt 0 ]; do
  case "$1" in
    --build) dir=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) filter=$1; shift ;;
  esac
done
[ -d "$dir/tests" ] || { echo "run-each-test: no test programs in $dir/tests (build first)" >&2; exit 2; }
bdir=$(cd "$dir" && pwd)
# A TMPDIR that names no usable folder must not stop the runner; the tests themselves still see it.
base=/tmp
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && [ -w "$TMPDIR" ]; then base=$TMPDIR; fi
logs=$(mktemp -d -p "$base" qb-each-test.XXXXXX)
trap 'rm -rf "$logs"' EXIT

programs=()
for p in "$bdir"/tests/*_test_*; do
  [ -f "$p" ] && [ -x "$p" ] || continue
  [[ $(basename "$p") =~ $filter ]] && programs+=("$p")
done
[ ${#programs[@]} -gt 0 ] || { echo "run-each-test: no program matches '$filter'" >&2; exit 2; }

export QT_QPA_PLATFORM=offscreen QB_PEER_DIR="$src/tests/peer" QB_BUILD_DIR="$bdir"
export LSAN_OPTIONS="suppressions=$src/scripts/lsan.supp:print_suppressions=0"
own_tmpdir=1
if [ -n "${TMPDIR+set}" ] && [ "$base" != "${TMPDIR:-}" ]; then own_tmpdir=0; fi
export QB_EACH_LOGS="$logs" QB_EACH_SRC="$src" QB_EACH_OWN_TMPDIR="$own_tmpdir"
run_one() {
  local p=$1 name rc tmp left
  name=$(basename "$p")
  tmp="$QB_EACH_LOGS/tmp/$name"
  mkdir -p "$tmp"
  # The program's folder goes in as TMPDIR, or as QB_TEST_TMP where the caller's TMPDIR must stay.
  local var=TMPDIR
  [ "$QB_EACH_OWN_TMPDIR" = 1 ] || var=QB_TEST_TMP
  set +e
  # Listing the cases (as CTest does when it collects them) must leave nothing either.
  env "$var=$tmp" timeout -k 10 120 "$p" --gtest_list_tests </dev/null >/dev/null 2>&1
  env "$var=$tmp" timeout -k 10 1200 dbus-run-session -- "$QB_EACH_SRC/scripts/with-keyring.sh" "$p" \
    </dev/null >"$QB_EACH_LOGS/$name.log" 2>&1
  rc=$?
  set -e
  left=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort | head -20)
  if [ -n "$left" ]; then
    { echo "run-each-test: $name left these in its temporary folder:"; echo "$left"; } >>"$QB_EACH_LOGS/$name.log"
    [ "$rc" != 0 ] || rc=97
  fi
  chmod -R u+rwx "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
  if [ "$rc" = 0 ]; then echo "pass $name"; else echo "FAIL $name (exit $rc)"; fi
  echo "$rc" >"$QB_EACH_LOGS/$name.rc"
}
export -f run_one
# Folders a program makes in /tmp itself, past its temporary folder, are named at the end (other
# processes on the machine may add some, so they are a note and not a failure).
list_tmp() { find /tmp -mindepth 1 -maxdepth 1 -name 'qb-*' -printf '%f\n' 2>/dev/null | sort; }
tmp_before=$(list_tmp)
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  if [ "$(cat "$logs/$name.rc" 2>/dev/null || echo 1)" != 0 ]; then
    failed=$((failed + 1))
    echo "===== $name ====="
    grep -E '^\[  FAILED  \]|Failure|error|Error' "$logs/$name.log" | head -40 || true
    tail -20 "$logs/$name.log"
  fi
done
new_tmp=$(comm -13 <(echo "$tmp_before") <(list_tmp) | grep -v "^$(basename "$logs")\$" || true)
if [ -n "$new_tmp" ]; then
  echo "note: new in /tmp since the run began:"
  echo "$new_tmp" | head -20
fi
echo "programs: $((${#programs[@]} - failed)) passed, $failed failed"
[ "$failed" = 0 ]
