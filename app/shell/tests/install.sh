#!/usr/bin/env bash
# Installs the build into a scratch folder as a package would (prefix /usr)
# and checks what lands there: the program, a launcher entry that passes
# desktop-file-validate and starts that program, and the launcher icon in
# the hicolor theme at 32, 128 and 128 at double scale (256) pixels, square.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
check() {
  if ! eval "$2"; then echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$root.log" 2>&1 || { cat "$root.log" >&2; exit 1; }
rm -f "$root.log"
usr=$root/usr

check "the program is installed and executable" '[ -x "$usr/bin/kestrove" ]'
entry=$usr/share/applications/kestrove.desktop
check "the launcher entry is installed" '[ -f "$entry" ]'
check "the launcher entry is valid" 'desktop-file-validate "$entry"'
check "the launcher starts the installed program" 'grep -qx "Exec=kestrove" "$entry" && grep -qx "Type=Application" "$entry"'
check "the launcher names the installed icon" 'grep -qx "Icon=kestrove" "$entry"'
for dir_size in 32x32:32 128x128:128 128x128@2:256; do
  dir=${dir_size%%:*} size=${dir_size##*:}
  icon=$usr/share/icons/hicolor/$dir/apps/kestrove.png
  check "icon $dir is installed" '[ -f "$icon" ]'
  check "icon $dir is ${size}x${size} pixels" '[ "$(identify -format "%wx%h %m" "$icon" 2>/dev/null)" = "${size}x${size} PNG" ]'
done
check "the copyright file is installed" '[ -s "$usr/share/doc/kestrove/copyright" ]'
check "the changelog is installed, compressed" 'gzip -t "$usr/share/doc/kestrove/changelog.gz"'
# Nothing else: no test tools, libraries or headers.
unexpected=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/kestrove$' -e '^./usr/share/applications/kestrove.desktop$' \
  -e '^./usr/share/icons/hicolor/[^/]*/apps/kestrove.png$' -e '^./usr/share/doc/kestrove/copyright$' -e '^./usr/share/doc/kestrove/changelog.gz$' || true)
check "nothing else is installed (found: $unexpected)" '[ -z "$unexpected" ]'

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
