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
# Big enough that the job, slowed down, lasts well past the half second before its progress
# window, also on a loaded machine where the slowed-down program gets more than its tenth.
head -c $((192 * 1024 * 1024)) /dev/urandom >"$src/random.bin"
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

# Button1: two files from two folders, typed as full paths. The open dialog has no title of its
# own: Qt's default one comes from Qt's Japanese catalogue, which the program has mapped.
click_button 161 40
find_window '^開く$' 20 >/dev/null || fail "no open dialog titled 開く: Qt's catalogue not in use?"
grep -q '/qtbase_ja\.qm$' "/proc/$app/maps" || fail "Qt's Japanese catalogue qtbase_ja.qm is not loaded"
type_into '^開く$' "\"$src/readme.txt\" \"$other/notes.txt\"" open_dialog.png
wait_archive "$work/TestA.ZIP" 60
echo "TestA.ZIP complete"

# Button2: the modern picker; the folder's path typed. The program runs slowed down until its
# progress window has been seen.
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
wait_same_tree "$src" "$work/TestBの解凍フォルダ" 60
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
