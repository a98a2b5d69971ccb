# Shared by the tests that drive the real application (display.sh brings it
# in): waiting on conditions, and for the tests with a library and a
# notification service, with the command-line driver's path in $cli, save
# folders, requests and the service. The driver opens the library itself,
# so its requests run while no application holds the library.

# How long a test waits for something that a busy machine is slow to bring
# about (a start, a window, a key grab, a capture, a notification), in
# seconds. It is no measure of speed: under AddressSanitizer on a machine
# loaded to 40 on 8 cores one start took over two minutes, so the limit
# only ends a wait for what never comes. KESTROVE_TEST_PATIENCE changes it.
patience=${KESTROVE_TEST_PATIENCE:-600}

# wait_until SECONDS COMMAND...: runs COMMAND every fifth of a second until
# it succeeds; fails when it has not after SECONDS of wall-clock time. The
# limit is time, not a count of tries: on a loaded machine each try itself
# takes long.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# make_save_folder DIR: a save folder as games write them: a text save, files
# of zeros at and around 8 KiB multiples, random bytes and many small files.
make_save_folder() {
  local dir=$1 i
  mkdir -p "$dir/profiles" "$dir/slots"
  for i in $(seq 1 300); do echo "chapter=$((i % 7)) gold=$((i * 37)) flags=0x$((i * 13))"; done >"$dir/save.txt"
  head -c 8192 /dev/zero >"$dir/slots/slot1.sav"
  head -c 8193 /dev/zero >"$dir/slots/slot2.sav"
  head -c 16383 /dev/zero >"$dir/slots/slot3.sav"
  head -c 24576 /dev/urandom >"$dir/slots/thumbnail.bin"
  for i in $(seq 1 40); do echo "{\"profile\":$i,\"volume\":0.$i}" >"$dir/profiles/p$i.json"; done
}

# library_request JSON: runs one request through the driver and prints its
# answer line.
library_request() {
  echo "$1" | "$cli" 2>>"$work/cli.log"
}

# add_game NAME DIR: adds a monitored game over DIR.
add_game() {
  local answer
  answer=$(library_request "{\"action\":\"addGame\",\"name\":\"$1\",\"path\":\"$2\",\"steamAppId\":null}")
  case "$answer" in '{"ok":'*) ;; *) show_and_fail "could not add $1: $answer" ;; esac
}

# count_snapshots KIND: how many snapshots of that kind the library holds.
count_snapshots() {
  library_request '{"action":"library"}' | grep -o "\"kind\":\"$1\"" | wc -l
}

# add_game_with_notifications_on: the game "Hades" over a save folder in
# $work/saves, with checkpoint notifications on (panic ones are on already).
add_game_with_notifications_on() {
  make_save_folder "$work/saves/hades"
  add_game Hades "$work/saves/hades"
  local answer
  answer=$(library_request '{"action":"saveSettings","settings":{"notifications":true}}')
  [ "$answer" = '{"ok":null}' ] || show_and_fail "could not switch notifications on: $answer"
}

# start_notification_service PROGRAM [--answer]: a private session bus for
# this test with PROGRAM (notification_service) owning the notification
# service on it, stalled or, with --answer, answering; what it receives goes
# to $work/notifications.log.
start_notification_service() {
  dbus-daemon --session --nofork --print-address=3 3>"$work/bus.address" 2>"$work/bus.txt" &
  wait_until "$patience" test -s "$work/bus.address" || show_and_fail "the session bus did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  "$@" >"$work/notifications.log" 2>&1 &
  wait_until "$patience" grep -q '^ready$' "$work/notifications.log" ||
    show_and_fail "the notification service did not start"
}

# notified COUNT: whether the service has received COUNT notifications.
notified() {
  [ "$(grep -c '^notify: ' "$work/notifications.log")" -ge "$1" ]
}

# wait_notifications COUNT: until the service has received COUNT
# notifications.
wait_notifications() {
  wait_until "$patience" notified "$1"
}
