#!/usr/bin/env bash
# Beside an XEmbed-only system tray (the tray icon then falls back to a GTK
# status icon embedded there) and with G_DEBUG=fatal-criticals, so that any
# critical line of GLib, GDK or GTK ends the application: it starts, its
# icon is embedded in the tray, and the folder chooser takes a folder typed
# at once and later closes on Escape; nothing critical or warned by GTK or
# GDK is written.
set -euo pipefail
app=$1
source "$(dirname "$0")/display.sh"

make_save_folder "$HOME/saves/hades"
trayer >"$work/trayer.log" 2>&1 &
timeout "$patience" xdotool search --sync --classname '^trayer$' >/dev/null 2>&1 || show_and_fail "the tray did not start"
export G_DEBUG=fatal-criticals
status=0
timeout $((patience * 2)) node "$(dirname "$0")/chooser.mjs" "$app" >"$work/chooser.log" 2>&1 || status=$?
[ "$status" = 0 ] || show_and_fail "the folder chooser round failed (status $status)"
! grep -E '(Gdk|Gtk|GLib-GObject|GLib)-(CRITICAL|WARNING)' "$work/chooser.log" || show_and_fail "a critical or warning line"
echo "1 passed, 0 failed"
