#!/usr/bin/env bash
# Runs under xvfb-run: makes the Debian package with CPack, as its README says, and checks it as
# an installation would meet it, without touching the machine's own system: its fields and its
# Depends (found by dpkg-shlibdeps, satisfiable by apt, simulated), its files, a stripped
# program whose debug symbols are in the -dbgsym package under its build id; then the package
# unpacked (dpkg -x) into a staging folder and its program run by an ordinary user on the
# virtual display (as root: nobody), whose folder it cannot write: button 1 makes TestA.ZIP in
# the user's own work folder, made for it, and nothing beside the program.
#   package.sh <build folder> <build type> <output folder>
set -euo pipefail
build=$1
type=$2
out=$3
# A staged program folder made read-only by an earlier run: writable again, so it can go.
if [ -d "$out" ]; then chmod -R u+w "$out"; fi
rm -rf "$out"
mkdir -p "$out"
# shellcheck source=../support/xvfb-session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb-session.sh"
trap end_session EXIT

(cd "$build" && cpack -G DEB -B "$out/packages") >"$out/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$out/cpack.log")"
shopt -s nullglob
debs=("$out"/packages/project1_*_amd64.deb)
ddebs=("$out"/packages/project1-dbgsym_*_amd64.ddeb)
[ ${#debs[@]} = 1 ] || fail "not one project1 package: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = project1 ] || fail "Package: $(field Package)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ -z "$version" ] || [ "$(field Version)" != "$version" ]; then
  fail "Version: $(field Version), the project's is $version"
fi
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description without a long part"
# Every library the program is linked against, by its Debian package, with a version.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libdeflate0 libisal2 \
  libarchive13 libssl3 libicu72 zlib1g libzstd1 liblzma5 libbz2-1.0; do
  grep -qxF "$library" <<<"$names" || fail "Depends lacks $library: $depends"
done
# apt, simulating: the Depends are met by this machine's packages.
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" >"$out/apt-simulate.log" 2>&1 ||
    fail "apt-get install -s: $(cat "$out/apt-simulate.log")"
  grep -q '^Inst project1 ' "$out/apt-simulate.log" || fail "apt would not install project1"
fi

# What the package holds: what cmake --install installs, under /usr.
id=io.github.project1.Project1
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort >"$out/files.txt"
expected=$(printf '%s\n' ./usr/bin/Project1 "./usr/share/applications/$id.desktop" \
  "./usr/share/icons/hicolor/"{16x16,24x24,256x256,32x32,48x48}"/apps/$id.png" \
  "./usr/share/metainfo/$id.metainfo.xml")
[ "$(cat "$out/files.txt")" = "$expected" ] || fail "packaged files: $(cat "$out/files.txt")"

stage=$out/stage
dpkg -x "$deb" "$stage"
program=$stage/usr/bin/Project1
sections=$(readelf -SW "$program")
grep -Eq ' \.(symtab|debug_info) ' <<<"$sections" && fail "the packaged program is not stripped"
echo "program: $(stat -c %s "$build/bin/Project1") bytes built, $(stat -c %s "$program") bytes packaged"
if [[ "$type" =~ ^(RelWithDebInfo|Debug)$ ]]; then
  [ ${#ddebs[@]} = 1 ] || fail "no -dbgsym package for a $type build"
  buildid=$(readelf -n "$program" | sed -n 's/.*Build ID: //p')
  [ -n "$buildid" ] || fail "the program has no build id"
  [ "$(dpkg-deb -f "${ddebs[0]}" Package)" = project1-dbgsym ] || fail "the symbols' package name"
  [ "$(dpkg-deb -f "${ddebs[0]}" Depends)" = "project1 (= $(field Version))" ] ||
    fail "the symbols' Depends: $(dpkg-deb -f "${ddebs[0]}" Depends)"
  dpkg -x "${ddebs[0]}" "$out/symbols"
  debug=$out/symbols/usr/lib/debug/.build-id/${buildid:0:2}/${buildid:2}.debug
  [ -f "$debug" ] || fail "no symbols at usr/lib/debug/.build-id for build id $buildid"
  readelf -SW "$debug" | grep -q ' \.debug_info ' || fail "the symbols hold no .debug_info"
fi

# The unpacked program as an ordinary user, whose own folders are in a home of their own; the
# program's folder is not theirs to write.
home=$out/home
mkdir -p "$home" "$out/files"
printf 'read me first\n' >"$out/files/readme.txt"
chmod -R a-w "$stage/usr"
runner=()
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  user=nobody
  chown nobody "$home"
  runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # The display's key, for that user to read.
  if [ -n "${XAUTHORITY:-}" ]; then
    cp "$XAUTHORITY" "$out/xauthority"
    chmod 0644 "$out/xauthority"
    export XAUTHORITY=$out/xauthority
  fi
fi
start_window_manager
"${runner[@]}" env -u XDG_DATA_HOME -u XDG_RUNTIME_DIR HOME="$home" LANG=C.UTF-8 \
  "$program" >"$out/program.log" 2>&1 &
app=$!
main=$(find_window '^Form1$' 30) || fail "no window named Form1"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 1
click_button 161 40
type_into 'Open|開く' "$out/files/readme.txt"
archive=$home/.local/share/$id/TEMP/TestA.ZIP
for _ in $(seq 300); do
  unzip -tq "$archive" >/dev/null 2>&1 && break
  sleep 0.1
done
unzip -tq "$archive" >/dev/null 2>&1 || fail "no complete $archive"
[ "$(unzip -Z1 "$archive")" = readme.txt ] || fail "TestA.ZIP holds $(unzip -Z1 "$archive")"
[ "$(unzip -p "$archive" readme.txt)" = "read me first" ] || fail "TestA.ZIP's readme.txt differs"
[ "$(stat -c %U "$archive")" = "$user" ] || fail "$archive is not $user's"
[ ! -e "$stage/usr/bin/TEMP" ] || fail "a work folder beside the installed program"
close_and_expect_clean_exit "$main"
chmod -R u+w "$stage/usr"
echo "PASS"
