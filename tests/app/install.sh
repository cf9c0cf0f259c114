#!/usr/bin/env bash
# Installs the build as a packager does (DESTDIR staging folder, prefix /usr) and checks what
# lands there: the program, the desktop entry (desktop-file-validate) and the AppStream metainfo
# (appstreamcli) that name each other, the icon in each of its sizes, and no work folder.
#   install.sh <build folder> <output folder>
set -euo pipefail
build=$1
out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
stage=$out/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$out/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$out/install.log")"
usr=$stage/usr
id=io.github.project1.Project1
desktop=$usr/share/applications/$id.desktop
metainfo=$usr/share/metainfo/$id.metainfo.xml

[ -x "$usr/bin/Project1" ] || fail "no program at usr/bin/Project1"
[ ! -e "$usr/bin/TEMP" ] || fail "the work folder was installed"
[ -f "$desktop" ] || fail "no desktop entry $id.desktop"
[ -f "$metainfo" ] || fail "no metainfo $id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# The entry starts the installed program and shows the installed icon; the metainfo points at
# the entry.
[ "$(sed -n 's/^Exec=//p' "$desktop")" = Project1 ] || fail "Exec= is not the installed program"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$id" ] || fail "Icon= is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"
for size in 16 24 32 48 256; do
  icon=$usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "$icon is not ${size}x${size}"
done

# Nothing else: a packager ships exactly this.
(cd "$stage" && find . -type f | LC_ALL=C sort) >"$out/files.txt"
expected=$(printf '%s\n' ./usr/bin/Project1 "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/"{16x16,24x24,256x256,32x32,48x48}"/apps/$id.png" \
  "./usr/share/metainfo/$id.metainfo.xml")
[ "$(cat "$out/files.txt")" = "$expected" ] || fail "installed files: $(cat "$out/files.txt")"
echo "PASS"
