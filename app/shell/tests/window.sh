#!/usr/bin/env bash
# Closing the main window. With minimize-to-tray on (the default) Close
# Window only hides it, the application keeps running and Control+Shift+
# Space brings the window back; with it off, closing ends the application
# with status 0 and releases the library.
set -euo pipefail
app=$1
cli=$2
source "$(dirname "$0")/display.sh"

visible_window() { xdotool search --onlyvisible --name '^Kestrove$' 2>/dev/null | head -n 1; }

# Waits until `visible_window` finds (want=yes) or misses (want=no) the window.
wait_window() {
  local want=$1
  for _ in $(seq 1 240); do
    if [ -n "$(visible_window)" ]; then [ "$want" = yes ] && return 0; else [ "$want" = no ] && return 0; fi
    sleep 0.5
  done
  return 1
}

start() {
  "$app" >"$work/$1.log" 2>&1 &
  pid=$!
  wait_for_lock "$1" "$pid" "$lock"
  wait_window yes || show_and_fail "$1: no window"
}

close_window() {
  local window
  window=$(visible_window)
  xdotool windowfocus --sync "$window" key ctrl+w
}

# Minimize-to-tray on: closing hides, the shortcut shows again.
start hide
close_window
wait_window no || show_and_fail "hide: the window stayed visible"
sleep 1
kill -0 "$pid" 2>/dev/null || show_and_fail "hide: closing the window ended the application"
xdotool key ctrl+shift+space
wait_window yes || show_and_fail "hide: Control+Shift+Space did not bring the window back"
kill "$pid"
wait "$pid" || show_and_fail "hide: kestrove did not end normally"

# Minimize-to-tray off: closing ends the application normally.
wait_released "$lock" || show_and_fail "hide: the library stayed locked"
echo '{"action":"saveSettings","settings":{"minimizeToTray":false}}' | "$cli" >"$work/settings.log" 2>&1
grep -q '"ok":null' "$work/settings.log" || show_and_fail "could not store the settings"
start quit
close_window
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || show_and_fail "quit: ended with status $status, not 0"
flock -n "$lock" true || show_and_fail "quit: the library stayed locked"
echo "1 passed, 0 failed"
