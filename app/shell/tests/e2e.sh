#!/usr/bin/env bash
# Runs one end-to-end script of the real application (NAME.mjs beside this
# file) under a virtual X server and a private session bus, with fresh home
# and data folders and a save folder of its own, bounded in time: each wait
# of the script by the display tests' patience, the whole of it by twice
# that.
#
#   e2e.sh APP NAME
set -euo pipefail
app=$1
name=$2
source "$(dirname "$0")/display.sh"

mkdir -p "$work/games/save"
export KESTROVE_E2E_SHOT="$work/failure.png"
status=0
KESTROVE_TEST_PATIENCE=$patience timeout $((2 * patience)) node "$(dirname "$0")/$name.mjs" "$app" "$work/games/save" || status=$?
# The web view keeps nothing of its own on disk: no folder named after the
# program in the home, data, configuration or cache folders (the web
# engine's caches, storage, HSTS and media keys went there), only the data
# folder.
if [ "$status" = 0 ]; then
  kept=$(find "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" -iname '*kestrove*' 2>/dev/null || true)
  if [ -n "$kept" ]; then
    echo "FAILED: the application kept files outside its data folder:" $kept >&2
    status=1
  fi
fi
if [ "$status" != 0 ] && [ -f "$KESTROVE_E2E_SHOT" ] && [ -n "${KESTROVE_E2E_KEEP:-}" ]; then
  cp "$KESTROVE_E2E_SHOT" "$KESTROVE_E2E_KEEP"
fi
exit "$status"
