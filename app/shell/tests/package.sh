#!/usr/bin/env bash
# Builds the Debian package from the build folder as the README's
# `(cd build && cpack -G DEB)` does (into a scratch folder) and checks it
# from the outside: a maintainer with a name and a deliverable address, a
# machine-readable copyright file with the whole text of the fonts'
# licence and the notices of the code built into the program, whose
# `Files:` patterns name real paths, the program, launcher entry, icons and
# changelog, and dependencies on the shared libraries the program uses.
# Where lintian is installed, it finds nothing but the missing manual page
# (and informational tags, which it does not show by default).
# Arguments: the build folder, the source tree.
set -euo pipefail
build=$(cd "$1" && pwd)
source_tree=$(cd "$2" && pwd)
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
  ./usr/share/doc/kestrove/changelog.gz ./usr/share/icons/hicolor/32x32/apps/kestrove.png; do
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

# The notices of the code built into the program: each paragraph's
# copyright holders and licence as its package states them.
paragraph() {  # the Files paragraph whose first pattern is $1
  awk -v first="Files: $1" '$0 == first || index($0, first " ") == 1 { inside = 1 } inside && /^$/ { exit } inside' "$copyright"
}
lucide=$(paragraph "ui/node_modules/lucide-react/*")
check "the copyright file credits Lucide's contributors" 'grep -q "Lucide Icons and Contributors" <<<"$lucide"'
check "the copyright file credits Feather's author for the icons derived from it" \
  'grep -qx " 2013-present Cole Bemis" <<<"$lucide" && grep -qx "License: ISC and Expat" <<<"$lucide"'
blake3=$(paragraph "usr/share/cargo/registry/blake3-*/c/*")
check "the copyright file credits BLAKE3's authors" \
  'grep -q "Jack O'"'"'Connor" <<<"$blake3" && grep -q "Samuel Neves" <<<"$blake3"'
check "the copyright file gives BLAKE3's licences" 'grep -qx "License: CC0-1.0 or Apache-2.0" <<<"$blake3"'
vite=$(paragraph "ui/node_modules/vite/*")
check "the copyright file credits Vite for its helper in the page" \
  'grep -q "VoidZero Inc. and Vite contributors" <<<"$vite" && grep -qx "License: Expat" <<<"$vite"'
# The page's script holds no module-preload polyfill: a page of one script
# has nothing to preload.
check "the page's script holds no module-preload polyfill" \
  '! grep -qE "querySelectorAll\(.link\[rel=\"modulepreload\"\].\)" "$source_tree"/ui/dist/assets/*.js'
# Every licence named stands in a paragraph of its own (or in the paragraph
# that names it alone, with its text).
for licence in $(grep -E "^License: " "$copyright" | sed -E "s/^License: //; s/ (and|or) /\n/g" | sort -u); do
  [ "$licence" = all-rights-reserved ] && continue
  check "the licence $licence has its text" \
    'grep -qx "License: $licence" "$copyright" && awk -v l="License: $licence" '"'"'$0 == l { getline; found = found || /^ / } END { exit !found }'"'"' "$copyright"'
done
# Each Files pattern names files that exist: in the source tree (with the
# web interface's packages installed), or, for BLAKE3, where Debian's
# package installs its sources.
while read -r pattern; do
  [ "$pattern" = "*" ] && continue
  check "the Files pattern $pattern names files that exist" \
    'compgen -G "$source_tree/$pattern" >/dev/null || compgen -G "/$pattern" >/dev/null'
done < <(awk '/^Files: / { sub(/^Files: /, ""); inside = 1; print; next } inside && /^ / { print; next } { inside = 0 }' \
  "$copyright" | tr ' ' '\n' | grep -v '^$')

version=$(dpkg-deb -f "$deb" Version)
check "the changelog is the package's, compressed at gzip's best" \
  '[ "$(zcat "$out/root/usr/share/doc/kestrove/changelog.gz" | head -n 1)" = "kestrove ($version) unstable; urgency=medium" ] &&
   [ "$(od -An -tu1 -j8 -N1 "$out/root/usr/share/doc/kestrove/changelog.gz" | tr -d " ")" = 2 ]'
check "the description's lines fit in 80 columns" \
  '! dpkg-deb -f "$deb" Description | awk "length > 80 { bad = 1 } END { exit !bad }"'

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || true
  findings=$(grep -E "^[EW]: " "$out/lintian.log" | grep -v -E "^W: kestrove: no-manual-page " || true)
  check "lintian finds nothing but the missing manual page: $findings" '[ -z "$findings" ]'
  check "lintian ran ($(head -n 3 "$out/lintian.log"))" '! grep -qE "^(internal error|fatal)" "$out/lintian.log"'
else
  echo "lintian is not installed: its check is skipped"
fi

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
