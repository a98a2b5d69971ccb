#!/usr/bin/env bash
# Builds the Debian package from the build folder as the README's
# `(cd build && cpack -G DEB)` does (into a scratch folder) and checks it
# from the outside: a maintainer with a name and a deliverable address, a
# machine-readable copyright file with the whole text of the fonts'
# licence, the program, launcher entry and icons, and dependencies on the
# shared libraries the program uses.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
check() {
  if ! eval "$2"; then echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/kestrove_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAILED: no package was built" >&2; cat "$out/cpack.log" >&2; exit 1; }

maintainer=$(dpkg-deb -f "$deb" Maintainer)
check "the maintainer is a name and an address ($maintainer)" \
  '[[ "$maintainer" =~ ^[A-Za-z][^\<\>]*\ \<[^@\<\>\ ]+@[a-z0-9.-]+\.[a-z]+\>$ ]]'
check "the maintainer's address is not a local one ($maintainer)" \
  '! [[ "$maintainer" =~ @(localhost|[^\>]*\.(local|localdomain|invalid|example|test))\> ]]'
check "the package depends on the libraries it uses" 'dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1'
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/kestrove ./usr/share/applications/kestrove.desktop ./usr/share/doc/kestrove/copyright \
  ./usr/share/icons/hicolor/32x32/apps/kestrove.png; do
  check "the package holds $file" 'grep -qx "$file" <<<"$contents"'
done
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
copyright=$out/root/usr/share/doc/kestrove/copyright
check "the copyright file is in the machine-readable format" \
  'head -n 1 "$copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"'
check "the copyright file covers every file" 'grep -qx "Files: \*" "$copyright"'
# The fonts' licence is not among Debian's common licences: its whole text
# stands in its own paragraph, from its title to its last sentence.
ofl=$(awk '/^License: OFL-1\.1$/ { inside = 1; next } inside && /^$/ { inside = 0 } inside' "$copyright")
check "the copyright file holds the font licence's title" \
  'grep -qx " SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007" <<<"$ofl"'
check "the copyright file holds the font licence's five conditions" \
  '[ "$(grep -cE "^ [1-5]\) " <<<"$ofl")" = 5 ]'
check "the copyright file holds the font licence up to its last sentence" \
  '[ "$(tail -n 1 <<<"$ofl")" = " OTHER DEALINGS IN THE FONT SOFTWARE." ]'

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
