#!/usr/bin/env bash
# The window's menu bar and its menus are readable on the dark window:
# screenshots of the real window, measured by menu_contrast.mjs, show every
# menu title (and the selected one on its highlight) and, with the first
# menu open and its first item selected by the pointer, every item label
# and accelerator, and the tray's menu with its disabled status line, at
# 4.5:1 or better against what is painted behind it.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"
here=$(dirname "$0")
bar_height=${KESTROVE_MENU_BAR_HEIGHT:-24}

"$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
window=$(timeout "$patience" xdotool search --sync --onlyvisible --name '^Kestrove$' | head -n 1) || show_and_fail "no window"
eval "$(xdotool getwindowgeometry --shell "$window")"
wx=$X wy=$Y ww=$WIDTH

# on_screen: the application's visible windows on the screen (GTK keeps
# helper windows of its own off screen), one "ID X Y WIDTH HEIGHT" a line.
on_screen() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && echo "$w $X $Y $WIDTH $HEIGHT"
  done
  return 0
}
# others [small|large]: those but the main window, tray-icon sized or not.
others() {
  on_screen | awk -v main="$window" -v size="${1:-}" \
    '$1 != main && (size == "" || (size == "small") == ($4 <= 64)) { print $1 }'
}

# readable NAME REGIONS...: a screenshot measured readable.
readable() {
  local name=$1
  shift
  import -window root -depth 8 "$work/$name.ppm" 2>/dev/null &&
    node "$here/menu_contrast.mjs" "$work/$name.ppm" "$@" >"$work/$name.log" 2>&1
}
# until_readable NAME REGIONS...: measures until readable (the window paints
# its bar on its own time).
until_readable() {
  wait_until "$patience" readable "$@"
}

# The five titles on the bar.
until_readable bar bar "$wx" "$wy" "$ww" "$bar_height" 5 || show_and_fail "the menu bar is not readable"

# F10 opens the first menu with its title selected; Down selects its first
# item. The menu is the application's other visible window.
xdotool windowfocus --sync "$window" key F10
# first_other [small|large]: succeeds once such a window shows.
first_other() { [ -n "$(others "$@" | head -n 1)" ]; }
wait_until "$patience" first_other || show_and_fail "F10 opened no menu"
menu=$(others | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$menu")"
# The pointer over the first item selects it.
xdotool mousemove $((X + WIDTH / 3)) $((Y + 12))
# About, Hide and Quit with the accelerators of the last two, the first on
# its highlight (a second colour behind text); the bar with its selected
# title.
highlighted() { [ "$(grep '^menu: ' "$work/open.log" | grep -o ' on #[0-9a-f]*' | sort -u | wc -l)" -ge 2 ]; }
readable_and_highlighted() {
  readable open bar "$wx" "$wy" "$ww" "$bar_height" 5 menu "$X" "$Y" "$WIDTH" "$HEIGHT" 5 && highlighted
}
wait_until "$patience" readable_and_highlighted ||
  show_and_fail "the opened menu is not readable with its first item selected"
cat "$work/bar.log" "$work/open.log"
# KESTROVE_MENU_SHOT=FILE.png keeps the screenshot with the menu open.
if [ -n "${KESTROVE_MENU_SHOT:-}" ]; then convert "$work/open.ppm" "$KESTROVE_MENU_SHOT"; fi
xdotool key Escape
no_menu() { [ -z "$(others)" ]; }
wait_until "$patience" no_menu || show_and_fail "Escape left the menu open"

# The tray's menu, with its disabled status line: an X system tray comes,
# the tray icon is embedded there, and a click on it opens the menu.
trayer >"$work/trayer.log" 2>&1 &
wait_until "$patience" first_other small || show_and_fail "the tray icon was never embedded"
icon=$(others small | head -n 1)
xdotool mousemove --window "$icon" --sync 4 4 click 1
wait_until "$patience" first_other large || show_and_fail "a click on the tray icon opened no menu"
tray_menu=$(others large | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$tray_menu")"
# The status line and the five actions.
until_readable tray tray "$X" "$Y" "$WIDTH" "$HEIGHT" 6 ||
  show_and_fail "the tray menu is not readable"
cat "$work/tray.log"
if [ -n "${KESTROVE_MENU_SHOT:-}" ]; then convert "$work/tray.ppm" "${KESTROVE_MENU_SHOT%.png}-tray.png"; fi
xdotool key Escape
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
echo "1 passed, 0 failed"
