#!/usr/bin/env bash
# scripts/fuzz around a stand-in fuzzer, in a copy of the repository's layout
# whose crash folder already holds a kept regression input: a run that finds
# nothing ends well and reports no fault; a run whose fuzzer writes a new
# input names that input alone and fails. The fuzzer's scratch folders go to
# memory (/dev/shm) and are removed afterwards.
set -euo pipefail
script=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/scripts" "$root/fuzz/crashes/time" "$root/fuzz/corpus/time" "$root/bin" "$root/build/fuzz"
cp "$script" "$root/scripts/fuzz"
touch "$root/fuzz/time.cpp" "$root/build/CMakeCache.txt"
echo kept >"$root/fuzz/crashes/time/offset_past_year_9999"
# Building is not what this test is about.
printf '#!/bin/sh\nexit 0\n' >"$root/bin/cmake"
printf '#!/bin/sh\nexit 0\n' >"$root/bin/clang++-19"
# The stand-in fuzzer: notes its scratch folder and, when FIND is set, writes
# an input that found a fault where libFuzzer writes it.
cat >"$root/build/fuzz/fuzz_time" <<'FUZZER'
#!/usr/bin/env bash
for arg; do case "$arg" in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac; done
echo "${TMPDIR:-}" >"$SCRATCH_NOTE"
mkdir -p "${TMPDIR:-/tmp}/kestrove-fuzz-test" || exit 3
if [ -n "${FIND:-}" ]; then echo crash >"${prefix}crash-$FIND"; exit 1; fi
exit 0
FUZZER
chmod +x "$root/bin/"* "$root/build/fuzz/fuzz_time"

run() {
  env -u TMPDIR PATH="$root/bin:$PATH" KESTROVE_FUZZ_BUILD_DIR="$root/build" SCRATCH_NOTE="$root/scratch" "$@" \
    "$root/scripts/fuzz" time 1 >"$root/out.log" 2>&1
}

fail() {
  echo "$1" >&2
  cat "$root/out.log" >&2
  exit 1
}

status=0
run || status=$?
[ "$status" = 0 ] || fail "a run that found nothing ended with status $status"
! grep -q 'found faults' "$root/out.log" || fail "a run that found nothing reported faults"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(cat "$root/scratch")
  case "$scratch" in /dev/shm/*) ;; *) fail "the scratch folder was '$scratch', not in /dev/shm" ;; esac
  [ ! -e "$scratch" ] || fail "the scratch folder $scratch was left behind"
fi

status=0
run FIND=1234abcd || status=$?
[ "$status" != 0 ] || fail "a run that found a fault ended with status 0"
grep -q 'found faults' "$root/out.log" || fail "a run that found a fault did not say so"
grep -qx '  crash-1234abcd' "$root/out.log" || fail "the new input was not named"
! grep -q 'offset_past_year_9999' "$root/out.log" || fail "the kept input was reported as found"
[ ! -e "$(cat "$root/scratch")" ] || fail "the scratch folder was left behind after a fault"
echo "1 passed, 0 failed"
