#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that a desktop finds Dictra there: the
# program, its resources, the desktop entry and the icon in the hicolor theme.
#   check-install.sh <build-dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/dictra-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "check-install: $1" >&2; exit 1; }
[ -x "$prefix/bin/dictra" ] || fail "no bin/dictra"
[ ! -e "$prefix/bin/.dictra-build-tree" ] || fail "the installed program would count as a development run"
[ -f "$prefix/share/dictra/environment.json" ] || fail "no share/dictra/environment.json"
entry="$prefix/share/applications/dictra.desktop"
[ -f "$entry" ] || fail "no share/applications/dictra.desktop"
for line in '[Desktop Entry]' 'Type=Application' 'Name=Dictra' 'Exec=dictra' 'Icon=dictra' 'Terminal=false'; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks '$line'"
done
grep -q '^Categories=.*;$' "$entry" || fail "the desktop entry has no Categories list"
# A Chinese desktop names and describes it in Chinese, as the window does.
grep -qxF 'Name[zh_CN]=墨语匣' "$entry" || fail "the desktop entry has no Chinese name"
grep -q '^Comment\[zh_CN\]=.' "$entry" || fail "the desktop entry has no Chinese comment"
head -c 5 "$prefix/share/icons/hicolor/scalable/apps/dictra.svg" | grep -q '<' || fail "no scalable icon"
# A PNG's width and height, big-endian, follow its signature and the IHDR header.
png="$prefix/share/icons/hicolor/256x256/apps/dictra.png"
[ "$(od -An -tx1 -N4 "$png" 2>/dev/null | tr -d ' ')" = 89504e47 ] || fail "no 256x256 icon"
[ "$(od -An -tu1 -j16 -N8 "$png" | tr -s ' ' | sed 's/^ //')" = "0 0 1 0 0 0 1 0" ] \
  || fail "the hicolor icon is not 256x256"
echo "check-install: ok"
