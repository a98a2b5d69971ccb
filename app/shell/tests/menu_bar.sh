#!/usr/bin/env bash
# The window's menu bar and its menus are readable on the dark window:
# screenshots of the real window, measured by menu_contrast.mjs, show every
# menu title (and the selected one on its highlight) and, with the first
# menu open and its first item selected by the pointer, every item label
# and accelerator
# at 4.5:1 or better against what is painted behind it.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"
here=$(dirname "$0")
bar_height=${KESTROVE_MENU_BAR_HEIGHT:-24}

"$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Kestrove$' | head -n 1) || show_and_fail "no window"
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X wy=$Y ww=$WIDTH

# until_readable NAME REGIONS...: measures until readable, for at most two
# minutes (the window paints its bar on its own time).
until_readable() {
  local name=$1
  shift
  for _ in $(seq 1 120); do
    import -window root -depth 8 "$work/$name.ppm" 2>/dev/null &&
      node "$here/menu_contrast.mjs" "$work/$name.ppm" "$@" >"$work/$name.log" 2>&1 && return 0
    sleep 1
  done
  return 1
}

# The five titles on the bar.
until_readable bar bar "$wx" "$wy" "$ww" "$bar_height" 5 || show_and_fail "the menu bar is not readable"

# F10 opens the first menu with its title selected; Down selects its first
# item. The menu is the application's other visible window.
xdotool windowfocus --sync "$window" key F10
menu=
for _ in $(seq 1 240); do
  menu=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "$window" | head -n 1 || true)
  [ -n "$menu" ] && break
  sleep 0.5
done
[ -n "$menu" ] || show_and_fail "F10 opened no menu"
eval "$(xdotool getwindowgeometry --shell "$menu")"
# The pointer over the first item selects it.
xdotool mousemove $((X + WIDTH / 3)) $((Y + 12))
# About, Hide and Quit with the accelerators of the last two, the first on
# its highlight (a second colour behind text); the bar with its selected
# title.
highlighted() { [ "$(grep '^menu: ' "$work/open.log" | grep -o ' on #[0-9a-f]*' | sort -u | wc -l)" -ge 2 ]; }
for _ in $(seq 1 120); do
  until_readable open bar "$wx" "$wy" "$ww" "$bar_height" 5 menu "$X" "$Y" "$WIDTH" "$HEIGHT" 5 ||
    show_and_fail "the opened menu is not readable"
  highlighted && break
  sleep 1
done
highlighted || show_and_fail "the pointer never selected the first item"
cat "$work/bar.log" "$work/open.log"
# KESTROVE_MENU_SHOT=FILE.png keeps the screenshot with the menu open.
if [ -n "${KESTROVE_MENU_SHOT:-}" ]; then convert "$work/open.ppm" "$KESTROVE_MENU_SHOT"; fi
xdotool key Escape
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
echo "1 passed, 0 failed"
