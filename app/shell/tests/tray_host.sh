#!/usr/bin/env bash
# Starting beside an XEmbed-only tray (the indicator then falls back to a
# GTK status icon embedded in it): the application starts, holds its library
# and writes no critical or warning line of GTK or GDK.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"

trayer >"$work/trayer.log" 2>&1 &
sleep 1
"$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
# The tray icon is embedded once the event loop runs after setup.
sleep 3
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
! grep -E '(Gdk|Gtk)-(CRITICAL|WARNING)' "$work/app.log" || show_and_fail "GTK reported a problem at start"
echo "1 passed, 0 failed"
