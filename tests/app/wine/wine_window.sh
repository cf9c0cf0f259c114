#!/usr/bin/env bash
# Runs under xvfb-run: the Windows edition under Wine with icewm framing its windows. Checks the
# main window from inside Wine (caption, client size, frame style, the three buttons' places and
# captions, the focus at start and Tab's order, Enter clicking the focused button) and as the
# window manager shows it (centred on the screen), keeps a screenshot, and closes the window with
# Alt+F4, expecting exit code 0. Given the portable package instead of the program, it first
# checks the package (a sound archive of Project1/, Project1/Project1.exe and the empty
# Project1/TEMP/), unpacks it with unzip as a user would, and runs the program it holds, there.
#   wine_window.sh <Project1.exe | Project1-windows-x64.zip> <window_reader.exe> <output folder>
set -euo pipefail
# shellcheck source=wine_session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/wine_session.sh" "$@"
if [[ $program == *.zip ]]; then
  [ -f "$program" ] || fail "no package $program: build the target windows_package"
  unzip -tq "$program" >"$out/unzip-t.log" 2>&1 || fail "unzip -t: $(cat "$out/unzip-t.log")"
  listing=$(unzip -Z1 "$program" | sort | tr '\n' ' ')
  [ "$listing" = "Project1/ Project1/Project1.exe Project1/TEMP/ " ] || fail "the package holds $listing"
  (cd "$out" && unzip -q "$program")
  [ -d "$out/Project1/TEMP" ] && [ -z "$(ls -A "$out/Project1/TEMP")" ] || fail "the package's TEMP is not an empty folder"
  exe="$out/Project1/Project1.exe"
  temp="$out/Project1/TEMP"
else
  mkdir -p "$out/prog/TEMP"
  cp "$program" "$out/prog/Project1.exe"
  exe="$out/prog/Project1.exe"
  temp="$out/prog/TEMP"
fi

start_window_manager
start_program "$exe"
main=$(find_window '^Form1$' 60) || fail "no window named Form1"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 1 # the window manager settles the frame

lines=$(wait_described Form1 20) || fail "Form1 does not describe itself"
echo "$lines"
window=$(head -n1 <<<"$lines")
[ "$(field "$window" client)" = 334x132 ] || fail "client area is $(field "$window" client), not 334x132"
[ "$(field "$window" minimizebox)$(field "$window" maximizebox)" = 00 ] || fail "a minimise or maximise box"
[ "$(field "$window" sysmenu)" = 1 ] || fail "no system menu"
expected=$'Button\t選択ファイルZIP圧縮\t101,28,120,25\nButton\tフォルダZIP圧縮\t101,54,120,25\nButton\tZIP解凍\t101,80,120,25'
actual=$(awk -F'\t' '$1 == "child" {sub("^class=", "", $2); sub("^text=", "", $4); sub("^rect=", "", $5); print $2 "\t" $4 "\t" $5}' <<<"$lines")
[ "$actual" = "$expected" ] || fail "the controls are"$'\n'"$actual"$'\n'"not"$'\n'"$expected"

# Centred on the whole screen, as the window manager framed it.
read -r sw sh < <(xwininfo -root | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w, h}')
frame=$(frame_geometry "$main") || fail "the window has no frame: is icewm running?"
IFS='x+' read -r fw fh fx fy <<<"$frame"
dx=$(( (2 * fx + fw) - sw )); dy=$(( (2 * fy + fh) - sh ))
echo "frame: $frame on ${sw}x${sh}"
# Wine places the window from its own idea of the frame, which may differ from icewm's by a
# border: a few pixels.
[ "${dx#-}" -le 12 ] && [ "${dy#-}" -le 40 ] || fail "frame centre is off the screen centre by ${dx}/2, ${dy}/2"

# The focus: Button1 at first, then Tab through the three in order and round again.
[ "$(focused_control Form1)" = 選択ファイルZIP圧縮 ] || fail "the focus at start is on '$(focused_control Form1)'"
# Tab, and the focus must reach $1: on a busy machine Wine may take a while for the key, and a
# key that came before Wine gave the window the keyboard is lost (the focus stays): pressed again.
tab_to() {
  local before now
  before=$(focused_control Form1)
  for _ in 1 2; do
    press "$main" Tab
    for _ in $(seq 12); do
      sleep 0.25
      now=$(focused_control Form1)
      [ "$now" = "$1" ] && return 0
      [ "$now" != "$before" ] && fail "Tab moved the focus to '$now', not $1"
    done
  done
  fail "Tab left the focus on '$now', not $1"
}
for expected_focus in フォルダZIP圧縮 ZIP解凍 選択ファイルZIP圧縮 フォルダZIP圧縮; do
  tab_to "$expected_focus"
done
shot wine_window.png "$main"
echo "screenshot: $out/wine_window.png"
# Enter clicks the focused button (Button2: the folder picker), Esc cancels it.
press "$main" Return
picker=$(find_window '^フォルダーの選択$' 30) || fail "Enter on Button2 brought up no folder picker"
press "$picker" Escape
window_gone '^フォルダーの選択$' 10 || fail "Esc did not close the folder picker"
[ -z "$(ls -A "$temp")" ] || fail "a cancelled command left something in TEMP"

close_and_expect_clean_exit "$main"
echo "PASS"
