# Shared by the tests that start the real application: sourced with the
# test's own arguments, it runs the test again under a virtual X server and
# a private session bus, gives it a fresh home, configuration and data
# folder, and at the end ends what the test left running and removes the
# folders.

if [ -z "${KESTROVE_TEST_DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1920x1200x24' env KESTROVE_TEST_DISPLAY=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
cleanup() {
  local pids
  pids=$(jobs -p)
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
  sleep 1
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export KESTROVE_DATA_DIR="$work/data"
mkdir -p "$HOME"
lock="$KESTROVE_DATA_DIR/engine.lock"

# Ends the test with a message and every log the test wrote.
show_and_fail() {
  echo "$1" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}

# wait_for_lock NAME PID LOCK: until the process holds the library's lock.
wait_for_lock() {
  for _ in $(seq 1 240); do
    kill -0 "$2" 2>/dev/null || show_and_fail "$1: kestrove ended before opening its library"
    if [ -f "$3" ] && ! flock -n "$3" true; then return 0; fi
    sleep 0.5
  done
  show_and_fail "$1: kestrove did not lock its library in time"
}

# wait_released LOCK: until nobody holds the lock any more.
wait_released() {
  for _ in $(seq 1 120); do
    if flock -n "$1" true; then return 0; fi
    sleep 0.5
  done
  return 1
}
