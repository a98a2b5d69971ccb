#!/usr/bin/env bash
# Desktop memory benchmark: starts the real application under a virtual X
# server with a private session bus on a library of one watched game with
# --snapshots snapshots, then for --minutes keeps using it as a player
# would: a save file changes every --change-seconds seconds (the watcher
# captures it, the page hears "library-changed" and reloads the library),
# and the page's own 30-second library poll runs throughout. Every
# --sample-seconds it prints the proportional set size (PSS) and the
# private memory of the application process and of each WebKit helper
# process, in MiB, and the share of one core each used since the last
# sample. With --idle nothing changes after the start (only the poll runs);
# --hide minimises the window first; --files adds that many small save
# files (sizes at and around 8 KiB multiples) to the game's folder.
#
#   app/shell/bench/desktop_memory.sh BUILD_DIR [--minutes 30] [--snapshots 100]
#                                     [--change-seconds 20] [--sample-seconds 60]
#                                     [--files N] [--idle] [--hide]
#
# Not a test: it prints figures and never fails on them.
set -euo pipefail

build=$(cd "$1" && pwd)
shift
minutes=30 snapshots=100 change_seconds=20 sample_seconds=60 files=0 idle=0 hide=0
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --idle) idle=1; shift ;;
    --hide) hide=1; shift ;;
    --minutes) minutes=$2; shift 2 ;;
    --snapshots) snapshots=$2; shift 2 ;;
    --change-seconds) change_seconds=$2; shift 2 ;;
    --sample-seconds) sample_seconds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "${KESTROVE_BENCH_DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1920x1080x24' env KESTROVE_BENCH_DISPLAY=1 \
    dbus-run-session -- "$0" "$build" --minutes "$minutes" --snapshots "$snapshots" \
    --change-seconds "$change_seconds" --sample-seconds "$sample_seconds" --files "$files" \
    $([ "$idle" = 1 ] && echo --idle) $([ "$hide" = 1 ] && echo --hide)
fi

app=$build/app/kestrove
cli=$build/app/kestrove-cli
work=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export KESTROVE_DATA_DIR="$work/data"
mkdir -p "$HOME" "$work/saves"

# A save folder like a real game's: text, zeros and random bytes, sizes at
# and around 8 KiB multiples, and a handful of small files.
saves=$work/saves
head -c 16384 /dev/zero >"$saves/zeros.sav"
head -c 24575 /dev/urandom >"$saves/slot1.sav"
head -c 8193 /dev/urandom >"$saves/slot2.sav"
for i in $(seq 1 40); do printf 'setting_%d=%d\n' "$i" "$RANDOM" >>"$saves/settings.ini"; done
for i in $(seq 1 30); do echo "profile $i" >"$saves/profile$i.txt"; done
sizes=(1024 8191 8192 8193 16384 4096)
for i in $(seq 1 "$files"); do
  mkdir -p "$saves/world/r$((i % 20))"
  if [ $((i % 7)) = 0 ]; then
    head -c "${sizes[$((i % 6))]}" /dev/urandom >"$saves/world/r$((i % 20))/chunk$i.dat"
  else
    (yes "chunk $i row" || true) | head -c "${sizes[$((i % 6))]}" >"$saves/world/r$((i % 20))/chunk$i.dat"
  fi
done

# The library: one game and its snapshots, made through the request driver.
{
  printf '{"action":"addGame","name":"Bench Game","path":"%s","steamAppId":null}\n' "$saves"
} | "$cli" >"$work/add.log"
game=$(grep -o '"id":"[^"]*"' "$work/add.log" | head -n 1 | cut -d'"' -f4)
[ -n "$game" ] || { echo "could not add the game: $(cat "$work/add.log")" >&2; exit 1; }
{
  printf '{"action":"saveSettings","settings":{"launchAtStartup":false,"minimizeToTray":true,"notifications":false,"panicNotifications":false,"compressionLevel":3,"debounceMs":1000,"ignoreTemporary":true,"defaultRetention":"100","storageLimitGb":10,"panicGameId":null}}\n'
  printf '{"action":"retention","gameId":"%s","policy":"100"}\n' "$game"
} | "$cli" >"$work/settings.log"
# One driver run per snapshot, so that no file changes during a capture.
for i in $(seq 1 "$snapshots"); do
  head -c 8192 /dev/urandom >"$saves/slot2.sav"
  printf 'turn=%d\n' "$i" >>"$saves/settings.ini"
  printf '{"action":"capture","gameId":"%s","kind":"manual","label":"Checkpoint %d"}\n' "$game" "$i" |
    "$cli" >>"$work/captures.log"
done
made=$(grep -c '"ok"' "$work/captures.log" || true)
echo "library: $made snapshots made by the request driver"

"$app" >"$work/app.log" 2>&1 &
app_pid=$!

# "PSS/private" in MiB of one process, from its memory map summary: the
# proportional set size, and the pages only this process has written
# (private dirty: heaps, script engines, caches). Clean library pages count
# as private too while no other process maps them, so the private figure
# leaves them out: it does not change when another program starts or ends.
memory() {
  awk '/^Pss:/ { p = $2 } /^Private_Dirty:/ { u = $2 } END { printf "%d/%d", p / 1024, u / 1024 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo 0/0
}
# The processor time of one process in clock ticks (user + system), and the
# share of one core it used since the last sample of it, in percent.
declare -A last_ticks
hz=$(getconf CLK_TCK)
last_time=$(date +%s.%N)
# Sets cpu_text (not in a subshell, so that the ticks are remembered).
cpu() {
  local ticks used
  ticks=$(awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0)
  used=$((ticks - ${last_ticks[$1]:-0}))
  last_ticks[$1]=$ticks
  cpu_text=$(awk -v t="$used" -v hz="$hz" -v span="$2" 'BEGIN { x = 0; if (span > 0) x = 100 * t / hz / span; printf "%.1f%%", x }')
}
sample() {
  local line pss_total=0 uss_total=0 v now span
  now=$(date +%s.%N)
  span=$(awk -v a="$now" -v b="$last_time" 'BEGIN { x = a - b; print x }')
  last_time=$now
  v=$(memory "$app_pid"); cpu "$app_pid" "$span"; line="minute $1: kestrove $v $cpu_text"
  pss_total=$((pss_total + ${v%/*})); uss_total=$((uss_total + ${v#*/}))
  for child in $(pgrep -P "$app_pid" 2>/dev/null); do
    name=$(cat "/proc/$child/comm" 2>/dev/null || echo '?')
    v=$(memory "$child"); cpu "$child" "$span"; line="$line, $name $v $cpu_text"
    pss_total=$((pss_total + ${v%/*})); uss_total=$((uss_total + ${v#*/}))
  done
  echo "$line; total $pss_total/$uss_total MiB (PSS/private), share of a core since the last sample"
}

sleep 15
if [ "$hide" = 1 ]; then
  xdotool search --sync --onlyvisible --name Kestrove windowminimize >/dev/null 2>&1 ||
    echo "could not minimise the window" >&2
fi
sample 0
start=$(date +%s)
next_sample=$((start + sample_seconds))
end=$((start + minutes * 60))
turn=0
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$app_pid" 2>/dev/null || { echo "kestrove ended early" >&2; cat "$work/app.log" >&2; exit 1; }
  if [ "$idle" = 0 ]; then
    turn=$((turn + 1))
    head -c 8192 /dev/urandom >"$saves/slot2.sav"
    printf 'live=%d\n' "$turn" >>"$saves/settings.ini"
  fi
  sleep "$change_seconds"
  now=$(date +%s)
  if [ "$now" -ge "$next_sample" ]; then
    sample $(((now - start) / 60))
    next_sample=$((next_sample + sample_seconds))
  fi
done
sample "$minutes"
echo "changes made while running: $turn"
