#!/usr/bin/env bash
# A status notifier watcher with no host registered shows no icon anywhere:
# closing the window then only minimises it (it stays on screen), and once
# a host registers with the watcher, closing hides the window to the tray.
set -euo pipefail
app=$1
tray_host=$2
source "$(dirname "$0")/display.sh"

visible_window() { xdotool search --onlyvisible --name '^Kestrove$' 2>/dev/null | head -n 1; }
# until COMMAND... succeeds.
until_true() { wait_until "$patience" "$@"; }
logged() { grep -q "$1" "$work/tray-host.log"; }
# Visible windows of the application: the main window, and a menu while
# one is open.
# GTK keeps helper windows of its own off screen: those do not count.
windows_of_app() {
  local w count=0
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    if [ "$X" -ge 0 ] && [ "$Y" -ge 0 ]; then count=$((count + 1)); fi
  done
  echo "$count"
}
menu_open() { [ "$(windows_of_app)" -ge 2 ]; }
menu_closed() { [ "$(windows_of_app)" -le 1 ]; }

"$tray_host" --no-host >"$work/tray-host.log" 2>&1 &
host=$!
until_true logged '^ready$' || show_and_fail "the watcher did not start"
"$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
window=$(timeout "$patience" xdotool search --sync --onlyvisible --name '^Kestrove$' | head -n 1) || show_and_fail "no window"
until_true logged '^item ' || show_and_fail "the icon never reached the watcher"

# Close Window, then open the first menu with F10: the window handles its
# keys in order, so once the menu is open the close has been handled.
xdotool windowfocus --sync "$window" key ctrl+w
xdotool key F10
until_true menu_open || show_and_fail "no host: the window did not take keys after Close Window (hidden?)"
xdotool key Escape
until_true menu_closed || show_and_fail "no host: the menu stayed open"
[ -n "$(visible_window)" ] || show_and_fail "no host: closing hid the window although no icon shows"
kill -0 "$pid" 2>/dev/null || show_and_fail "no host: closing ended the application"

# A host registers: the icon shows now, and closing hides the window.
kill -USR1 "$host"
until_true logged '^host$' || show_and_fail "the host did not register"
hidden() { [ -z "$(visible_window)" ]; }
opened_or_hidden() { menu_open || hidden; }
end=$((SECONDS + patience))
# The host's signal reaches the application on its own time: close until
# the window goes, each time after a round through the window's keys.
until hidden; do
  [ "$SECONDS" -lt "$end" ] || show_and_fail "with a host: closing never hid the window"
  xdotool windowfocus --sync "$window" key ctrl+w
  xdotool key F10
  until_true opened_or_hidden || show_and_fail "with a host: the window did not take keys"
  hidden || { xdotool key Escape; until_true menu_closed || show_and_fail "with a host: the menu stayed open"; }
done
kill -0 "$pid" 2>/dev/null || show_and_fail "with a host: closing ended the application"
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
echo "1 passed, 0 failed"
