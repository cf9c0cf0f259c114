#!/usr/bin/env bash
# Runs under xvfb-run: the Windows edition under Wine, driven as a user drives it on a Japanese
# desktop, with icewm framing the windows: real clicks, paths typed into Wine's dialogs.
#  - without TEMP beside the program, compressing files ends in the error report, and the window
#    stays usable;
#  - files with Japanese names into TEMP\TestA.ZIP, a folder into TEMP\TestB.ZIP (both checked
#    with unzip and 7-Zip and their listings), TestB.ZIP extracted into its の解凍フォルダ and
#    compared with its source;
#  - a file that is no archive picked for extraction brings the failure notice, and the folder
#    made for it is removed again;
#  - an archive with a password asks for it, says so when the answer is wrong, and is extracted
#    with the right one;
#  - an archive whose names lead out of its folder has those entries refused, the rest extracted,
#    and the report's long list shown in a window of its own;
#  - a large compression shows the progress window, whose キャンセル ends the job;
#  - Alt+F4 ends the program with exit code 0.
# Screenshots stay in the output folder.
#   wine_commands.sh <Project1.exe> <window_reader.exe> <output folder>
set -euo pipefail
# shellcheck source=wine_session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/wine_session.sh" "$@"

prog="$out/prog"
work="$prog/TEMP"
src="$out/source"
mkdir -p "$prog" "$src/データ/深い" "$src/空のフォルダ"
cp "$program" "$prog/Project1.exe"
printf 'read me first\r\n' >"$src/readme.txt"
printf '日本語の報告書です。\r\n' >"$src/データ/報告書.txt"
printf '# メモ\r\n深いところのメモ\r\n' >"$src/データ/メモ.md"
printf '深い\r\n' >"$src/データ/深い/底.txt"
seq 1 100000 >"$src/numbers.txt"
mkdir -p "$out/bad" "$out/locked" "$out/locked-source/書類"
printf '秘密の計画\r\n' >"$out/locked-source/書類/計画.txt"
seq 1 20000 >"$out/locked-source/数字.txt"
(cd "$out/locked-source" && zip -qr -P 'himitsu7' "$out/locked/鍵付き.zip" .)
mkdir -p "$out/hostile/inside"
python3 - "$out/hostile/inside/逃げ道.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("残る.txt", "stays\n")
    for i in range(40):
        z.writestr(f"../escaped_{i:02d}.txt", "out\n")
PY
printf 'this is no archive\n' >"$out/bad/notzip.ZIP"
# Enough for the progress window to come up while the program runs slowed down (below).
mkdir -p "$out/big"
for i in 1 2 3 4; do head -c $((64 * 1024 * 1024)) /dev/urandom >"$out/big/part$i.bin"; done

start_window_manager
start_program "$prog/Project1.exe"
main=$(find_window '^Form1$' 60) || fail "no window named Form1"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 1

# What the program shows instead of finishing an archive: a box of its own.
box_instead() { describe Project1; }
# The entries of an archive, and the items of a folder as an archive of it lists them.
entries() { unzip -Z1 "$1" | sort; }
items() { (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) | sort; }

# No TEMP: the error report, captioned with the application title, names the archive.
click_control Form1 選択ファイルZIP圧縮
type_into_dialog 開く "$(winpath "$src/readme.txt")"
report=$(wait_described Project1 30) || fail "no error report without TEMP"
echo "$report"
grep -q 'TestA.ZIP' <<<"$report" || fail "the error report does not name TestA.ZIP"
shot error_report.png "$(find_window '^Project1$' 10)"
dismiss Project1
[ ! -e "$work" ] || fail "TEMP was made"
echo "error report without TEMP: ok"

# Files with Japanese names, picked together, each typed as a quoted full path.
mkdir -p "$work"
click_control Form1 選択ファイルZIP圧縮
type_into_dialog 開く "\"$(winpath "$src/データ/報告書.txt")\" \"$(winpath "$src/データ/メモ.md")\"" open_dialog.png
wait_archive "$work/TestA.ZIP" 60
[ "$(entries "$work/TestA.ZIP" | tr '\n' ' ')" = "メモ.md 報告書.txt " ] ||
  fail "TestA.ZIP holds $(entries "$work/TestA.ZIP" | tr '\n' ' ')"
[ "$(unzip -p "$work/TestA.ZIP" 報告書.txt)" = "$(cat "$src/データ/報告書.txt")" ] || fail "報告書.txt differs"
echo "TestA.ZIP complete"

# A folder through the folder picker.
click_control Form1 フォルダZIP圧縮
type_into_dialog フォルダーの選択 "$(winpath "$src")" folder_picker.png
wait_archive "$work/TestB.ZIP" 60
diff <(entries "$work/TestB.ZIP") <(items "$src") >"$out/listing.diff" ||
  fail "TestB.ZIP's entries differ from the folder: $(cat "$out/listing.diff")"
for archive in "$work/TestA.ZIP" "$work/TestB.ZIP"; do
  unzip -t "$archive" >"$out/unzip-$(basename "$archive").log" 2>&1 || fail "unzip -t $archive"
  7zz t "$archive" >"$out/7zz-$(basename "$archive").log" 2>&1 || fail "7zz t $archive"
done
echo "TestB.ZIP complete"

# TestB.ZIP extracted beside itself and compared with its source.
click_control Form1 ZIP解凍
type_into_dialog 開く "$(winpath "$work/TestB.ZIP")"
wait_same_tree "$src" "$work/TestBの解凍フォルダ" 60
echo "extraction matches the source tree"

# A file that is no archive: the failure notice, then nothing left beside the file.
click_control Form1 ZIP解凍
type_into_dialog 開く "$(winpath "$out/bad/notzip.ZIP")"
notice=$(wait_described Project1 30) || fail "no failure notice for a file that is no archive"
echo "$notice"
grep -qF 'このシステムでは，この機能は使用できません．　' <<<"$notice" || fail "the notice's text is not the failure notice"
shot failure_notice.png "$(find_window '^Project1$' 10)"
dismiss Project1
for _ in $(seq 50); do [ -e "$out/bad/notzipの解凍フォルダ" ] || break; sleep 0.1; done
[ ! -e "$out/bad/notzipの解凍フォルダ" ] || fail "the extraction folder of a failed extraction stayed"
echo "failure notice: ok"

# An archive with a password. The question names the archive; a wrong answer is asked again,
# saying so, and the right one extracts it.
click_control Form1 ZIP解凍
type_into_dialog 開く "$(winpath "$out/locked/鍵付き.zip")"
question=$(wait_described パスワードの入力 30) || fail "no password question"
echo "$question"
grep -qF '「鍵付き.zip」はパスワードで保護されています。' <<<"$question" ||
  fail "the question does not name the archive"
type_field パスワードの入力 wrong-one
shot password_question.png "$(find_window '^パスワードの入力$' 10)"
xdotool key Return
again=
for _ in $(seq 60); do
  again=$(describe パスワードの入力)
  grep -qF 'パスワードが違います。' <<<"$again" && break
  again=
  sleep 0.25
done
[ -n "$again" ] || fail "a wrong password was not asked again"
type_field パスワードの入力 himitsu7
xdotool key Return
window_gone '^パスワードの入力$' 20 || fail "the password question stayed after the right answer"
wait_same_tree "$out/locked-source" "$out/locked/鍵付きの解凍フォルダ" 60
echo "password question: ok"

# Names that lead out of the archive's folder: refused, the rest extracted, and the report's
# list, too long for its box, in a window of its own.
click_control Form1 ZIP解凍
type_into_dialog 開く "$(winpath "$out/hostile/inside/逃げ道.zip")"
report=$(wait_described 圧縮フォルダー 60) || fail "no report after refused names"
echo "$report"
[ "$(cat "$out/hostile/inside/逃げ道の解凍フォルダ/残る.txt")" = stays ] || fail "the safe entry was not extracted"
[ -z "$(find "$out/hostile" -name 'escaped_*' | head -n1)" ] || fail "an entry got out: $(find "$out/hostile" -name 'escaped_*')"
click_control 圧縮フォルダー 詳細の一覧
list=
for _ in $(seq 40); do
  list=$(describe 圧縮フォルダー)
  grep -q 'class=Project1ShellList' <<<"$list" && break
  list=
  sleep 0.25
done
[ -n "$list" ] || fail "no list window for the long report"
for i in 00 39; do
  grep -qF "escaped_$i.txt" <<<"$list" || fail "the list does not name escaped_$i.txt"
done
shot report_list.png "$(find_window '^圧縮フォルダー$' 10)"
# The list's OK closes the list alone; the report's box, under it, is dismissed after.
click_control 圧縮フォルダー OK
for _ in $(seq 40); do
  describe 圧縮フォルダー | grep -q 'class=Project1ShellList' || break
  sleep 0.25
done
describe 圧縮フォルダー | grep -q 'class=#32770' || fail "the report's box went with its list"
dismiss 圧縮フォルダー
echo "refused names and the report's list: ok"

# A large compression: its progress window, and キャンセル. The program runs slowed down, so that
# the window is seen before the job ends.
click_control Form1 フォルダZIP圧縮
type_field フォルダーの選択 "$(winpath "$out/big")"
slow_down
xdotool key Return
progress_title=TestB.ZIP
progress=$(find_window "^$progress_title\$" 60) || fail "no progress window titled $progress_title"
# Still slowed down: the job must not end before キャンセル is clicked.
lines=$(wait_described "$progress_title" 30) || fail "the progress window does not describe itself"
echo "$lines"
grep -q 'text=圧縮しています' <<<"$lines" || fail "the progress window does not say it compresses"
kill -STOP "$app"
shot wine_progress_window.png "$progress"
kill -CONT "$app"
click_control "$progress_title" キャンセル
window_gone "^$progress_title\$" 60 || fail "キャンセル did not end the job"
full_speed
# The box that says so.
cancelled=$(find_window '^圧縮フォルダー?$' 30) || fail "no box after キャンセル"
box_title=$(xdotool getwindowname "$cancelled")
describe "$box_title" | grep -q 'キャンセルしました' || fail "the box does not say the job was cancelled: $(describe "$box_title")"
dismiss "$box_title"
[ -z "$(ls -A "$work" | grep -v -x -e TestA.ZIP -e TestB.ZIP -e 'TestBの解凍フォルダ')" ] ||
  fail "a cancelled job left $(ls -A "$work")"
unzip -tq "$work/TestB.ZIP" >/dev/null 2>&1 || [ "$(stat -c %s "$work/TestB.ZIP")" = 22 ] ||
  fail "a cancelled job left a broken TestB.ZIP"
echo "progress window and キャンセル: ok"

close_and_expect_clean_exit "$main"
rm -rf "$prog" "$src" "$out/big" "$out/locked" "$out/locked-source" "$out/hostile"
echo "PASS"
