#!/usr/bin/env bash
# Starts the real application under a virtual X server with a fresh data
# folder and waits until it holds the library's lock. A second instance on
# the same folder, and one whose KESTROVE_DATA_DIR is empty, must show the
# library dialog and, once it is dismissed, end with status 101 while the
# first keeps its lock. An instance on another library starts without the
# shortcuts the first holds. Ending the first releases the lock.
set -euo pipefail
app=$1
if [ -z "${KESTROVE_SMOKE_DISPLAY:-}" ]; then
  exec xvfb-run -a env KESTROVE_SMOKE_DISPLAY=1 "$0" "$@"
fi

work=$(mktemp -d)
first=
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; fi
  sleep 1; rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export KESTROVE_DATA_DIR="$work/data"
mkdir -p "$HOME"
lock="$KESTROVE_DATA_DIR/engine.lock"

show_and_fail() {
  echo "$1" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}

"$app" >"$work/first.log" 2>&1 &
first=$!
held=no
for _ in $(seq 1 240); do
  kill -0 "$first" 2>/dev/null || show_and_fail "kestrove ended before opening its library"
  if [ -f "$lock" ] && ! flock -n "$lock" true; then held=yes; break; fi
  sleep 0.5
done
[ "$held" = yes ] || show_and_fail "kestrove did not lock its library in time"
test -f "$KESTROVE_DATA_DIR/library.sqlite3"

# Starts an instance that must fail to open its library: it shows the
# library dialog, ends with 101 once the dialog is dismissed and reports
# the cause on standard error.
expect_library_dialog() {
  local name=$1 report=$2
  shift 2
  env "$@" "$app" >"$work/$name.log" 2>&1 &
  local pid=$!
  local dialog
  dialog=$(timeout 120 xdotool search --sync --name 'Library unavailable' | head -n 1) ||
    show_and_fail "$name: no library dialog"
  sleep 1
  xdotool windowfocus --sync "$dialog" key Return || show_and_fail "$name: could not dismiss the library dialog"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 101 ] || show_and_fail "$name: ended with status $status, not 101"
  grep -qF "Failed to setup app: error encountered during setup hook: $report" "$work/$name.log" ||
    show_and_fail "$name: the cause was not reported"
}

if command -v xdotool >/dev/null 2>&1; then
  expect_library_dialog second "This snapshot library is already open in another Kestrove process"
  kill -0 "$first" 2>/dev/null || show_and_fail "the first instance ended with the second"
  ! flock -n "$lock" true || show_and_fail "the first instance lost its lock"
  # A set but empty variable counts as set: the empty path cannot be used.
  expect_library_dialog empty-variable "Cannot create snapshot storage directory" KESTROVE_DATA_DIR=
fi

# Another instance on another library finds the three shortcuts taken by the
# first: one line each, in registration order, and it starts all the same.
KESTROVE_DATA_DIR="$work/other" "$app" >"$work/other.log" 2>&1 &
other=$!
for _ in $(seq 1 240); do
  kill -0 "$other" 2>/dev/null || show_and_fail "an instance on another library ended early"
  if [ -f "$work/other/engine.lock" ] && ! flock -n "$work/other/engine.lock" true; then break; fi
  sleep 0.5
done
sleep 1
kill -TERM "$other"
wait "$other" || show_and_fail "the instance on another library did not end normally"
expected="Could not register shortcut: shift+control+F12 is taken by another application or cannot be grabbed
Could not register shortcut: shift+control+KeyS is taken by another application or cannot be grabbed
Could not register shortcut: shift+control+Space is taken by another application or cannot be grabbed"
[ "$(grep 'shortcut' "$work/other.log")" = "$expected" ] || show_and_fail "the taken shortcuts were not reported as expected"

kill -TERM "$first"
wait "$first" 2>/dev/null || true
first=
! grep -q 'Failed to setup app' "$work/first.log" || show_and_fail "the first instance reported a failed setup"
# The lock goes with the process; the file stays.
test -f "$lock"
released=no
for _ in $(seq 1 120); do
  if flock -n "$lock" true; then released=yes; break; fi
  sleep 0.5
done
[ "$released" = yes ] || show_and_fail "the library lock was not released after the process ended"
echo "1 passed, 0 failed"
