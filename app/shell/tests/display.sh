# Shared by the tests that start the real application: sourced with the
# test's own arguments, it runs the test again under a virtual X server and
# a private session bus, gives it a fresh home, configuration and data
# folder, and at the end ends what the test left running and removes the
# folders. It brings in fixtures.sh (waiting on conditions, among others).

if [ -z "${KESTROVE_TEST_DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1920x1200x24' env KESTROVE_TEST_DISPLAY=1 dbus-run-session -- "$0" "$@"
fi

# No accessibility bus: without this the first GTK program of the test has
# the private bus start an accessibility launcher, a second bus daemon and
# a registry, three more processes on a loaded machine, whose socket lies
# in the real home folder's cache under the display's number.
export NO_AT_BRIDGE=1
# Under AddressSanitizer, strict string checks make GTK's theme parser read
# the whole rest of its style sheet at every token: that was half of the
# processor time of each start of the application (about 2 of 4 s), which a
# machine loaded to 40 on 8 cores stretches sevenfold. The checks stay on
# for every other test.
case "${ASAN_OPTIONS:-}" in
  *strict_string_checks=1*) export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0" ;;
esac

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

source "$(dirname "${BASH_SOURCE[0]}")/fixtures.sh"

# Ends the test with a message and every log the test wrote.
show_and_fail() {
  echo "$1" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2; done
  exit 1
}

# lock_held LOCK: whether a process holds the library's lock, read from the
# kernel's table of locks. Trying the lock (flock -n) would hold it for a
# moment, and an application opening its library in that moment finds it
# "already open in another Kestrove process" and waits on the library
# dialog; on a loaded machine that moment is long enough to be met.
lock_held() {
  local inode device
  inode=$(stat -c %i "$1" 2>/dev/null) || return 1
  device=$(printf '%02x:%02x' $(stat -c '%Hd %Ld' "$1"))
  grep -qE "^[0-9]+: FLOCK +ADVISORY +WRITE +[0-9]+ $device:$inode " /proc/locks
}

# wait_for_lock NAME PID LOCK: until the process holds the library's lock;
# fails at once when the process ends first.
wait_for_lock() {
  wait_until "$patience" holds_lock "$@" || show_and_fail "$1: kestrove did not lock its library in $patience s"
}

holds_lock() {
  kill -0 "$2" 2>/dev/null || show_and_fail "$1: kestrove ended before opening its library"
  lock_held "$3"
}

lock_released() { ! lock_held "$1"; }

# wait_released LOCK: until nobody holds the lock any more.
wait_released() {
  wait_until "$patience" lock_released "$1"
}
