#!/usr/bin/env bash
# A notification service that takes notifications and never answers must not
# hold up the application: two panic saves pressed one after the other both
# complete and announce themselves at once, and each unanswered notification
# ends as a "Notification failed: " line on standard error.
set -euo pipefail
app=$1
cli=$2
service=$3
grab=$4
source "$(dirname "$0")/display.sh"
source "$(dirname "$0")/fixtures.sh"

add_game_with_notifications_on
start_notification_service "$service"

"$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
wait_until "$patience" "$grab" --probe space || show_and_fail "the shortcuts were not grabbed"
xdotool key ctrl+shift+F12
sleep 0.5
xdotool key ctrl+shift+F12
# Each notification is sent after its capture, and the stalled service fails
# a call only at its time-out (25 s): a second capture that waited for the
# first call would come after that call's "Notification failed: " line. The
# captures themselves take milliseconds, so the second notification arrives
# while the first call still waits.
wait_notifications 2 || show_and_fail "the two panic saves were not announced"
[ "$(grep -c '^Notification failed: ' "$work/app.log")" = 0 ] ||
  show_and_fail "the second panic save waited for the stalled notification service"
[ "$(grep -cxF 'notify: Kestrove|Panic snapshot created for Hades.' "$work/notifications.log")" = 2 ] ||
  show_and_fail "the panic notifications were not sent as expected"
failures() { [ "$(grep -c '^Notification failed: ' "$work/app.log")" -ge 2 ]; }
wait_until "$patience" failures || true
[ "$(grep -c '^Notification failed: ' "$work/app.log")" = 2 ] ||
  show_and_fail "the unanswered notifications were not reported as failed"
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
wait_released "$lock" || show_and_fail "the library stayed locked"
[ "$(count_snapshots panic)" = 2 ] || show_and_fail "the two panic snapshots were not stored"
echo "1 passed, 0 failed"
