#!/usr/bin/env bash
# The window shows its dark background (#101211) from its first frame:
# screenshots of the window taken from the moment it maps until the page
# has painted never show the toolkit's light theme colour or white over the
# content area (below the menu bar). A light flash covers most of it; the
# page's own light text covers a small fraction.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"

"$app" >"$work/app.log" 2>&1 &
pid=$!
window=$(timeout "$patience" xdotool search --sync --onlyvisible --name '^Kestrove$' | head -n 1) ||
  show_and_fail "no window"
shots=0
end=$((SECONDS + 4))
while [ $SECONDS -lt $end ]; do
  shots=$((shots + 1))
  import -window "$window" -depth 8 "$work/shot-$shots.ppm" 2>/dev/null || true
done
wait_for_lock app "$pid" "$lock"

node "$(dirname "$0")/light_frames.mjs" "$work" "$shots" || show_and_fail "a light frame was shown before the page"
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
echo "1 passed, 0 failed"
