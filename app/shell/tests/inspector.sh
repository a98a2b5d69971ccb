#!/usr/bin/env bash
# The web engine's inspector variables in the environment open no
# inspector: started with WEBKIT_INSPECTOR_HTTP_SERVER and
# WEBKIT_INSPECTOR_SERVER naming loopback ports, the application listens on
# neither, and its web process does not inherit them.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"

# Two free loopback ports.
ports=$(node -e '
  const net = require("node:net");
  const take = () => new Promise((done) => { const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => done(p)); }); });
  Promise.all([take(), take()]).then((p) => console.log(p.join(" ")));')
read -r http_port plain_port <<<"$ports"
listening() { ss -Hltn "sport = :$1" | grep -q .; }

WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$http_port WEBKIT_INSPECTOR_SERVER=127.0.0.1:$plain_port \
  "$app" >"$work/app.log" 2>&1 &
pid=$!
wait_for_lock app "$pid" "$lock"
timeout "$patience" xdotool search --sync --onlyvisible --name '^Kestrove$' >/dev/null || show_and_fail "no window"
# The page's web process: a child of the application's (directly or through
# the engine's sandbox helper).
web_process() {
  pgrep -f WebKitWebProcess | while read -r p; do
    ancestor=$p
    while [ "$ancestor" -gt 1 ]; do
      [ "$ancestor" = "$pid" ] && { echo "$p"; break; }
      ancestor=$(awk '{print $4}' "/proc/$ancestor/stat" 2>/dev/null || echo 1)
    done
  done | head -n 1
}
has_web_process() { [ -n "$(web_process)" ]; }
wait_until "$patience" has_web_process || show_and_fail "the page's web process did not start"
web=$(web_process)

! listening "$http_port" || show_and_fail "an inspector listens on the HTTP port $http_port"
! listening "$plain_port" || show_and_fail "an inspector listens on port $plain_port"
! tr '\0' '\n' <"/proc/$web/environ" | grep -q '^WEBKIT_INSPECTOR' ||
  show_and_fail "the web process inherited an inspector variable"
kill -TERM "$pid"
wait "$pid" || show_and_fail "kestrove did not end normally"
echo "1 passed, 0 failed"
