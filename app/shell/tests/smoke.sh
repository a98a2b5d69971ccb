#!/usr/bin/env bash
# Starts the real application under a virtual X server with a fresh data
# folder, waits until it holds the library's lock, then ends it and checks
# that the lock was released with the process.
set -euo pipefail
app=$1
work=$(mktemp -d)
group=
cleanup() {
  if [ -n "$group" ]; then kill -TERM -- "-$group" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export KESTROVE_DATA_DIR="$work/data"
mkdir -p "$HOME"
lock="$KESTROVE_DATA_DIR/engine.lock"

setsid xvfb-run -a "$app" >"$work/output.log" 2>&1 &
group=$!

held=no
for _ in $(seq 1 240); do
  if ! kill -0 "$group" 2>/dev/null; then
    echo "kestrove ended before opening its library:" >&2
    cat "$work/output.log" >&2
    exit 1
  fi
  if [ -f "$lock" ] && ! flock -n "$lock" true; then held=yes; break; fi
  sleep 0.5
done
if [ "$held" != yes ]; then
  echo "kestrove did not lock its library in time:" >&2
  cat "$work/output.log" >&2
  exit 1
fi
test -f "$KESTROVE_DATA_DIR/library.sqlite3"

kill -TERM -- "-$group"
wait "$group" 2>/dev/null || true
group=
if grep -q 'Failed to setup app' "$work/output.log"; then
  cat "$work/output.log" >&2
  exit 1
fi
# The lock goes with the process; the file stays.
test -f "$lock"
released=no
for _ in $(seq 1 120); do
  if flock -n "$lock" true; then released=yes; break; fi
  sleep 0.5
done
if [ "$released" != yes ]; then
  echo "the library lock was not released after the process ended" >&2
  exit 1
fi
echo "kestrove started, held its library and released it: 1 passed, 0 failed"
