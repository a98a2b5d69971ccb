#!/usr/bin/env bash
# Closing, hiding and reopening the main window.
# - No tray host on the session: with minimize-to-tray on, Close Window and
#   Hide only minimise, so the window stays reachable, and the application
#   keeps running.
# - A tray host that shows the icon: Close Window hides the window; the
#   application keeps running, Control+Shift+Space brings the window back,
#   and so does launching Kestrove again for the same data folder: that
#   launch ends at once with status 0 while the first keeps its library.
# - Minimize-to-tray off: closing ends the application with status 0 and
#   releases the library.
set -euo pipefail
app=$1
cli=$2
tray_host=$3
source "$(dirname "$0")/display.sh"

visible_window() { xdotool search --onlyvisible --name '^Kestrove$' 2>/dev/null | head -n 1; }

# Waits until `visible_window` finds (want=yes) or misses (want=no) the window.
window_is() {
  if [ -n "$(visible_window)" ]; then [ "$1" = yes ]; else [ "$1" = no ]; fi
}
wait_window() {
  wait_until "$patience" window_is "$1"
}

start() {
  "$app" >"$work/$1.log" 2>&1 &
  pid=$!
  wait_for_lock "$1" "$pid" "$lock"
  wait_window yes || show_and_fail "$1: no window"
}

# press KEYS: sends the keys to the main window.
press() {
  local window
  window=$(visible_window)
  xdotool windowfocus --sync "$window" key "$1"
}

# No tray host: closing and hiding leave the window on screen (a virtual
# display without a window manager shows a minimised window as it was).
start no-tray
for keys in ctrl+w ctrl+h; do
  press "$keys"
  sleep 2
  kill -0 "$pid" 2>/dev/null || show_and_fail "no-tray: $keys ended the application"
  [ -n "$(visible_window)" ] || show_and_fail "no-tray: $keys hid the window although no tray can bring it back"
done
kill "$pid"
wait "$pid" || show_and_fail "no-tray: kestrove did not end normally"
wait_released "$lock" || show_and_fail "no-tray: the library stayed locked"

# A tray host shows the icon: closing hides.
"$tray_host" >"$work/tray-host.log" 2>&1 &
host=$!
wait_until "$patience" grep -q ready "$work/tray-host.log" || show_and_fail "the tray host did not start"
start tray
wait_until "$patience" grep -q '^item ' "$work/tray-host.log" || show_and_fail "tray: the icon never reached the tray host"
press ctrl+w
wait_window no || show_and_fail "tray: the window stayed visible"
sleep 1
kill -0 "$pid" 2>/dev/null || show_and_fail "tray: closing the window ended the application"
xdotool key ctrl+shift+space
wait_window yes || show_and_fail "tray: Control+Shift+Space did not bring the window back"

# Launching again for the same data folder brings the hidden window back
# and ends at once, successfully; the first instance keeps its library.
press ctrl+w
wait_window no || show_and_fail "again: the window stayed visible"
status=0
timeout "$patience" "$app" >"$work/again.log" 2>&1 || status=$?
[ "$status" = 0 ] || show_and_fail "again: the second launch ended with status $status, not 0"
wait_window yes || show_and_fail "again: the second launch did not bring the window back"
kill -0 "$pid" 2>/dev/null || show_and_fail "again: the first instance ended"
lock_held "$lock" || show_and_fail "again: the first instance lost its library"
[ "$(xdotool search --onlyvisible --name '^Kestrove$' | wc -l)" = 1 ] || show_and_fail "again: more than one main window"
kill "$pid"
wait "$pid" || show_and_fail "tray: kestrove did not end normally"
kill "$host"

# Minimize-to-tray off: closing ends the application normally.
wait_released "$lock" || show_and_fail "tray: the library stayed locked"
echo '{"action":"saveSettings","settings":{"minimizeToTray":false}}' | "$cli" >"$work/settings.log" 2>&1
grep -q '"ok":null' "$work/settings.log" || show_and_fail "could not store the settings"
start quit
press ctrl+w
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || show_and_fail "quit: ended with status $status, not 0"
lock_released "$lock" || show_and_fail "quit: the library stayed locked"
echo "1 passed, 0 failed"
