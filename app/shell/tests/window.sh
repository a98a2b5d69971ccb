#!/usr/bin/env bash
# Closing the main window. With minimize-to-tray on (the default) Close
# Window only hides it, the application keeps running and Control+Shift+
# Space brings the window back; with it off, closing ends the application
# with status 0 and releases the library.
set -euo pipefail
app=$1
cli=$2
if [ -z "${KESTROVE_WINDOW_DISPLAY:-}" ]; then
  exec xvfb-run -a env KESTROVE_WINDOW_DISPLAY=1 "$0" "$@"
fi

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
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
  for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || show_and_fail "$1: kestrove ended early"
    if [ -f "$lock" ] && ! flock -n "$lock" true; then break; fi
    sleep 0.5
  done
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
wait "$pid" 2>/dev/null || true
pid=

# Minimize-to-tray off: closing ends the application normally.
for _ in $(seq 1 120); do flock -n "$lock" true && break; sleep 0.5; done
echo '{"action":"saveSettings","settings":{"minimizeToTray":false}}' | "$cli" >"$work/settings.log" 2>&1
grep -q '"ok":null' "$work/settings.log" || show_and_fail "could not store the settings"
start quit
close_window
status=0
for _ in $(seq 1 240); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || show_and_fail "quit: ended with status $status, not 0"
flock -n "$lock" true || show_and_fail "quit: the library stayed locked"
echo "1 passed, 0 failed"
