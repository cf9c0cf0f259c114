#!/usr/bin/env bash
# Runs under xvfb-run: the real program, copied with a work folder TEMP into a program folder of
# its own, driven as a user drives it on a Japanese desktop (ja_JP.UTF-8) with icewm framing the
# windows: real clicks on the three buttons, paths typed into the dialogs. Checks that the open
# dialog speaks Japanese through Qt's own catalogue, checks TestA.ZIP and TestB.ZIP with unzip and
# 7-Zip, extracts TestB.ZIP through the third button and compares the extraction with the source
# tree, extracts an archive with two entries that would leave their folder and expects the report
# that names them, closes the window with Alt+F4 and expects exit code 0. Screenshots of each
# window stay in the output folder (the README's pictures in docs/ are these).
#   e2e_xvfb.sh <Project1> <output folder>
set -euo pipefail
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
# shellcheck source=../support/xvfb-session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb-session.sh"

# A screenshot of window $2 with its frame, or of the whole screen.
shot() {
  local geometry
  if [ -n "${2:-}" ] && geometry=$(frame_geometry "$2"); then
    import -window root -crop "$geometry" +repage "$out/$1" 2>/dev/null || true
  else
    import -window root "$out/$1" 2>/dev/null || true
  fi
}
fail() {
  echo "FAIL: $*" >&2
  # Never leave the program stopped (see slow_down below).
  [ -n "${throttler:-}" ] && kill "$throttler" 2>/dev/null || true
  [ -n "${app:-}" ] && kill -CONT "$app" 2>/dev/null || true
  shot failure.png
  echo "program log:" >&2
  cat "$out/program.log" >&2 || true
  exit 1
}
trap end_session EXIT

# The program folder and what the user compresses. Only ASCII is typed; Japanese names live
# inside the picked folder.
prog="$out/prog"
work="$prog/TEMP"
src="$out/source"
other="$out/other"
mkdir -p "$work" "$src/データ/深い" "$src/empty" "$other"
cp "$program" "$prog/Project1"
printf 'read me first\n' >"$src/readme.txt"
printf '日本語の報告書です。\n' >"$src/データ/報告書.txt"
printf '# メモ\n深いところのメモ\n' >"$src/データ/深い/メモ.md"
seq 1 200000 >"$src/numbers.txt"
head -c $((48 * 1024 * 1024)) /dev/urandom >"$src/random.bin"
printf 'notes from another folder\n' >"$other/notes.txt"
printf 'a namesake that was not picked\n' >"$src/notes.txt"

# An archive of which the extraction refuses two entries: one climbs out of its folder, one
# climbs out from inside a folder.
reports="$out/reports"
mkdir -p "$reports"
python3 - "$reports/mixed.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("報告書.txt", "日本語の報告書です。\n")
    z.writestr("../外に出る.txt", "outside\n")
    z.writestr("資料/../../上に出る.txt", "outside too\n")
PY

start_window_manager

# As on a Japanese desktop: the language comes from LANG alone.
env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=ja_JP.UTF-8 "$prog/Project1" >"$out/program.log" 2>&1 &
app=$!

main=$(find_window '^Form1$' 30) || fail "no window named Form1"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 1 # the window manager settles the frame

# The archive is complete when unzip tests it clean and nothing but the expected names stands
# beside it (the shell writes beside the archive under a temporary name).
wait_archive() {
  local archive=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    if unzip -tq "$archive" >/dev/null 2>&1 &&
      [ -z "$(ls -A "$work" | grep -v -x -e TestA.ZIP -e TestB.ZIP -e 'TestBの解凍フォルダ')" ]; then
      return 0
    fi
    sleep 0.1
  done
  ls -la "$work" >&2
  fail "$archive was not complete after $seconds s"
}

# Button1: two files from two folders, typed as full paths. The open dialog has no title of its
# own: Qt's default one comes from Qt's Japanese catalogue, which the program has mapped.
click_button 161 40
find_window '^開く$' 20 >/dev/null || fail "no open dialog titled 開く: Qt's catalogue not in use?"
grep -q '/qtbase_ja\.qm$' "/proc/$app/maps" || fail "Qt's Japanese catalogue qtbase_ja.qm is not loaded"
type_into '^開く$' "\"$src/readme.txt\" \"$other/notes.txt\"" open_dialog.png
wait_archive "$work/TestA.ZIP" 60
echo "TestA.ZIP complete"

# Button2: the modern picker; the folder's path typed. A job shows its progress window after
# half a second, and here it would end before that: the program runs slowed down for it, stopped
# nine tenths of the time as on a busy machine, until the window has been seen.
throttler=
slow_down() {
  (while kill -STOP "$app" 2>/dev/null; do
    sleep 0.09
    kill -CONT "$app" 2>/dev/null || true
    sleep 0.01
  done) &
  throttler=$!
}
full_speed() {
  [ -n "$throttler" ] && kill "$throttler" 2>/dev/null && wait "$throttler" 2>/dev/null || true
  throttler=
  kill -CONT "$app" 2>/dev/null || true
}
click_button 161 66
type_into 'フォルダーの選択' "$src" folder_picker.png slow_down
progress=$(find_window '^TestB.ZIP$' 20) || fail "no progress window for TestB.ZIP"
sleep 0.3 # painted, at a tenth of the speed
full_speed
kill -STOP "$app"
shot progress_window.png "$progress"
kill -CONT "$app"
echo "screenshot: $out/progress_window.png"
wait_archive "$work/TestB.ZIP" 120
echo "TestB.ZIP complete"
shot main_window.png "$main"
echo "screenshot: $out/main_window.png"

for archive in "$work/TestA.ZIP" "$work/TestB.ZIP"; do
  unzip -t "$archive" >"$out/unzip-$(basename "$archive").log" 2>&1 || fail "unzip -t $archive"
  7zz t "$archive" >"$out/7zz-$(basename "$archive").log" 2>&1 || fail "7zz t $archive"
done
[ "$(unzip -Z1 "$work/TestA.ZIP" | sort | tr '\n' ' ')" = "notes.txt readme.txt " ] ||
  fail "TestA.ZIP holds $(unzip -Z1 "$work/TestA.ZIP" | tr '\n' ' ')"
[ "$(unzip -p "$work/TestA.ZIP" notes.txt)" = "notes from another folder" ] ||
  fail "TestA.ZIP's notes.txt is not the file picked in the other folder"

# Button3: TestB.ZIP extracted beside itself, then compared with the source tree.
click_button 161 92
type_into '^開く$' "$work/TestB.ZIP"
extracted="$work/TestBの解凍フォルダ"
for _ in $(seq 600); do
  diff -r "$src" "$extracted" >/dev/null 2>&1 && break
  sleep 0.1
done
diff -r "$src" "$extracted" >"$out/diff.log" 2>&1 || fail "the extraction differs from the source: $(head -n 20 "$out/diff.log")"
echo "extraction matches the source tree"

# Button3 on an archive with two entries that would leave their folder: the rest is extracted,
# nothing lands outside, and a report (captioned with the shell's own title) names the two.
click_button 161 92
type_into '^開く$' "$reports/mixed.zip"
report=$(find_window '^圧縮フォルダー?$' 30) || fail "no report for the refused entries of mixed.zip"
sleep 0.5
shot extraction_report.png "$report"
echo "screenshot: $out/extraction_report.png"
xdotool windowactivate --sync "$report" key Return
window_gone '^圧縮フォルダー?$' 10 || fail "the report did not close on Enter"
[ "$(cat "$reports/mixedの解凍フォルダ/報告書.txt")" = "日本語の報告書です。" ] ||
  fail "mixed.zip's 報告書.txt was not extracted"
[ -z "$(find "$out" -name '外に出る.txt' -o -name '上に出る.txt')" ] ||
  fail "an entry of mixed.zip landed outside its folder"

close_and_expect_clean_exit "$main"
# Keep the screenshots and logs, not the data.
rm -rf "$prog" "$src" "$other"
echo "PASS"
