#!/usr/bin/env bash
# The global shortcuts, pressed as a player presses them, with panic and
# checkpoint notifications on so that each capture announces itself to a
# test notification service. Holding Control+Shift+F12 for two seconds (the
# X server auto-repeats the key meanwhile) stores exactly one panic snapshot;
# one press of Control+Shift+S stores one checkpoint; Caps Lock and Num Lock
# do not get in the way. With Control+Shift+S already grabbed by another
# client the application says so on standard error, and the other shortcuts
# still work.
set -euo pipefail
app=$1
cli=$2
grab=$3
service=$4
source "$(dirname "$0")/display.sh"
source "$(dirname "$0")/fixtures.sh"

add_game_with_notifications_on
start_notification_service "$service" --answer

# start NAME: the application, once it holds its library and has grabbed its
# shortcuts (Control+Shift+Space is grabbed last; a busy machine may take a
# while to get there).
start() {
  "$app" >"$work/$1.log" 2>&1 &
  pid=$!
  wait_for_lock "$1" "$pid" "$lock"
  wait_until "$patience" "$grab" --probe space || show_and_fail "$1: the shortcuts were not grabbed"
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || show_and_fail "$1: kestrove did not end normally"
  wait_released "$lock" || show_and_fail "$1: the library stayed locked"
}

# expect_snapshots KIND COUNT
expect_snapshots() {
  local found
  found=$(count_snapshots "$1")
  [ "$found" = "$2" ] || show_and_fail "$found $1 snapshots instead of $2"
}

start held
xdotool keydown ctrl+shift+F12
sleep 2
xdotool keyup ctrl+shift+F12
wait_notifications 1 || show_and_fail "held: no panic snapshot was announced"
# Captures of repeated presses would still be running: give them time to
# show up before counting.
sleep 3
held=$(grep -c '^notify: ' "$work/notifications.log")
[ "$held" = 1 ] || show_and_fail "held: holding Control+Shift+F12 made $held captures"
xdotool key ctrl+shift+s
wait_notifications 2 || show_and_fail "held: Control+Shift+S stored no checkpoint"
# With Caps Lock and Num Lock on the shortcuts still work.
xdotool key Caps_Lock key Num_Lock
xdotool key ctrl+shift+F12
wait_notifications 3 || show_and_fail "held: Control+Shift+F12 did not work with Caps Lock and Num Lock on"
xdotool key Caps_Lock key Num_Lock
sleep 1
stop held
expect_snapshots panic 2
expect_snapshots manual 1
grep -qxF 'notify: Kestrove|Panic snapshot created for Hades.' "$work/notifications.log" ||
  show_and_fail "the panic notification was not sent"
grep -qxF 'notify: Kestrove|Checkpoint created for Hades.' "$work/notifications.log" ||
  show_and_fail "the checkpoint notification was not sent"
! grep -q 'shortcut' "$work/held.log" || show_and_fail "held: a shortcut was reported as not registered"

# Another client holds Control+Shift+S: one line and one warning for it.
"$grab" s >"$work/grab.log" 2>&1 &
wait_until "$patience" grep -q '^grabbed$' "$work/grab.log" || show_and_fail "the test grab did not start"
start taken
xdotool key ctrl+shift+F12
wait_notifications 4 || show_and_fail "taken: Control+Shift+F12 stopped working"
stop taken
[ "$(grep 'shortcut' "$work/taken.log")" = "Could not register shortcut: shift+control+KeyS is taken by another application or cannot be grabbed" ] ||
  show_and_fail "taken: the taken shortcut was not reported as expected"
expect_snapshots panic 3
echo "1 passed, 0 failed"
