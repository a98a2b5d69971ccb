#!/usr/bin/env bash
# Starts the real application under a virtual X server with a fresh data
# folder and waits until it holds the library's lock. A second launch on the
# same folder hands over to the first and ends with status 0. A launch whose
# library another program holds (the request driver), one on the first's
# folder without a session bus, and one whose KESTROVE_DATA_DIR is empty,
# must show the library dialog and, once it is
# dismissed, end with status 101 while the holder keeps its lock. An
# instance on another library starts without the shortcuts the first holds.
# Ending the first releases the lock.
set -euo pipefail
app=$1
cli=$2
source "$(dirname "$0")/display.sh"

"$app" >"$work/first.log" 2>&1 &
first=$!
wait_for_lock first "$first" "$lock"
test -f "$KESTROVE_DATA_DIR/library.sqlite3"

# find_library_dialog: sets `dialog` to the library dialog's window, if shown.
find_library_dialog() {
  dialog=$(xdotool search --name 'Library unavailable' 2>/dev/null | head -n 1) || true
  [ -n "$dialog" ]
}

# Starts an instance that must fail to open its library: it shows the
# library dialog, ends with 101 once the dialog is dismissed and reports
# the cause on standard error.
expect_library_dialog() {
  local name=$1 report=$2
  shift 2
  env "$@" "$app" >"$work/$name.log" 2>&1 &
  local pid=$!
  local dialog
  # Searched again and again: a search that meets a window as it goes away
  # fails with an X error.
  dialog=
  wait_until "$patience" find_library_dialog || show_and_fail "$name: no library dialog"
  sleep 1
  xdotool windowfocus --sync "$dialog" key Return || show_and_fail "$name: could not dismiss the library dialog"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 101 ] || show_and_fail "$name: ended with status $status, not 101"
  grep -qF "Failed to setup app: error encountered during setup hook: $report" "$work/$name.log" ||
    show_and_fail "$name: the cause was not reported"
}

status=0
timeout "$patience" "$app" >"$work/second.log" 2>&1 || status=$?
[ "$status" = 0 ] || show_and_fail "second: ended with status $status, not 0"
kill -0 "$first" 2>/dev/null || show_and_fail "the first instance ended with the second"
lock_held "$lock" || show_and_fail "the first instance lost its lock"

if command -v xdotool >/dev/null 2>&1; then
  # The request driver holds a library of its own while it waits for input.
  holder_dir=$work/held
  mkfifo "$work/held.in"
  KESTROVE_DATA_DIR=$holder_dir "$cli" <"$work/held.in" >"$work/held.log" 2>&1 &
  holder=$!
  exec 3>"$work/held.in"
  echo '{"action":"library"}' >&3
  wait_until "$patience" grep -q '"ok"' "$work/held.log" || show_and_fail "the request driver did not open its library"
  expect_library_dialog held "This snapshot library is already open in another Kestrove process" \
    KESTROVE_DATA_DIR="$holder_dir"
  # Without a session bus there is no running instance to hand over to:
  # the library's lock tells.
  expect_library_dialog no-bus "This snapshot library is already open in another Kestrove process" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  kill -0 "$holder" 2>/dev/null || show_and_fail "the request driver ended with the launch"
  exec 3>&-
  wait "$holder" || show_and_fail "the request driver did not end normally"
  # A set but empty variable counts as set: the empty path cannot be used.
  expect_library_dialog empty-variable "Cannot create snapshot storage directory" KESTROVE_DATA_DIR=
fi

# Another instance on another library finds the three shortcuts taken by the
# first: one line each, in registration order, and it starts all the same.
KESTROVE_DATA_DIR="$work/other" "$app" >"$work/other.log" 2>&1 &
other=$!
wait_for_lock other "$other" "$work/other/engine.lock"
sleep 1
kill -TERM "$other"
wait "$other" || show_and_fail "the instance on another library did not end normally"
expected="Could not register shortcut: shift+control+F12 is taken by another application or cannot be grabbed
Could not register shortcut: shift+control+KeyS is taken by another application or cannot be grabbed
Could not register shortcut: shift+control+Space is taken by another application or cannot be grabbed"
[ "$(grep 'shortcut' "$work/other.log")" = "$expected" ] || show_and_fail "the taken shortcuts were not reported as expected"

kill -TERM "$first"
wait "$first" || show_and_fail "the first instance did not end normally"
! grep -q 'Failed to setup app' "$work/first.log" || show_and_fail "the first instance reported a failed setup"
# The lock goes with the process; the file stays.
test -f "$lock"
wait_released "$lock" || show_and_fail "the library lock was not released after the process ended"
echo "1 passed, 0 failed"
