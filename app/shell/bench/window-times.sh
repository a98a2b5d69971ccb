#!/usr/bin/env bash
# Window measurement: how long the page takes, in the real application's
# window, to answer a click on the libraries of libraries.mjs, made through
# the request driver, and the processor time it costs (window-times.mjs says what is
# measured and how). Runs under a virtual X server and a private session
# bus, with a fresh home folder. Libraries are made in a temporary folder,
# or kept in and taken again from --cache DIR (making L2 takes minutes).
#
#   app/shell/bench/window-times.sh BUILD_DIR [--libraries L1,L2,L3,H50,...] [--rounds 5]
#                                   [--cache DIR] [--fresh] [--cases a,b,...]
#                                   [--out FILE.json]
#
# Not a test: it prints figures and fails only when the page cannot be
# driven.
set -euo pipefail

if [ -z "${KESTROVE_BENCH_DISPLAY:-}" ]; then
  exec xvfb-run -a -s '-screen 0 1920x1200x24' env KESTROVE_BENCH_DISPLAY=1 dbus-run-session -- "$0" "$@"
fi

build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No accessibility bus (three more processes on the private bus).
export NO_AT_BRIDGE=1
export HOME="$work/home" XDG_DATA_HOME="$work/share" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME"
# KESTROVE_E2E_SHOT=FILE keeps the picture of a page that could not be driven.
node "$here/window-times.mjs" --build "$build" "$@"
