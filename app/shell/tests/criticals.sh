#!/usr/bin/env bash
# Beside an XEmbed-only system tray (the tray icon then falls back to a GTK
# status icon embedded there) and with G_DEBUG=fatal-criticals, so that any
# critical line of GLib, GDK or GTK ends the application: it starts, its
# icon is embedded in the tray, the diagnostics report's save dialog opens
# in the home folder and then in the folder chosen in it before, and the
# folder chooser takes a folder typed at once and later closes on Escape,
# and a game's history archive is saved under the name its save dialog
# proposes and under a name typed without the extension, after which the
# recent-files list names both archives written and not the typed name;
# nothing critical or warned by GTK or GDK is written.
set -euo pipefail
app=$(realpath "$1")
tests=$(cd "$(dirname "$0")" && pwd)
source "$tests/display.sh"

make_save_folder "$HOME/saves/hades"
mkdir -p "$HOME/reports" "$work/started-here"
# Started from another folder than the home folder, as from a terminal.
cd "$work/started-here"
trayer >"$work/trayer.log" 2>&1 &
timeout "$patience" xdotool search --sync --classname '^trayer$' >/dev/null 2>&1 || show_and_fail "the tray did not start"
export G_DEBUG=fatal-criticals
status=0
timeout $((patience * 2)) node "$tests/chooser.mjs" "$app" >"$work/chooser.log" 2>&1 || status=$?
[ "$status" = 0 ] || show_and_fail "the save dialog and folder chooser rounds failed (status $status)"
! grep -E '(Gdk|Gtk|GLib-GObject|GLib)-(CRITICAL|WARNING)' "$work/chooser.log" || show_and_fail "a critical or warning line"
echo "1 passed, 0 failed"
