# Sourced by the scripts that drive the Windows edition under Wine, Xvfb and icewm. Builds on
# ../../support/xvfb-session.sh (the window manager, find_window, type_into, frame_geometry).
# Sourced with the script's arguments, PROGRAM WINDOW_READER OUTPUT: sets $program (absolute),
# $reader (window_reader.exe) and $out (made empty), and ends the session (the program, the
# window manager, the Wine prefix) when the script exits. Each script gets a Wine prefix of its
# own in $out: Wine's desktop belongs to the display its first program ran on.
[ $# -eq 3 ] || { echo "usage: ${0##*/} PROGRAM WINDOW_READER.exe OUTPUT-FOLDER" >&2; exit 2; }
program=$(realpath "$1")
reader=$2
out=$3
rm -rf "$out"
mkdir -p "$out"
# shellcheck source=../../support/xvfb-session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../../support/xvfb-session.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

export WINEPREFIX=$out/wine-prefix
"$root/scripts/wine-prefix" "$WINEPREFIX"
end_wine_session() {
  end_session
  "$root/scripts/wine-prefix" --stop "$WINEPREFIX"
  rm -rf "$WINEPREFIX"
}
trap end_wine_session EXIT
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || true)
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
[ -n "$wine" ] || wine=wine
export WINELOADER=$wine

# The Windows path of a Linux path, through Wine's drive Z:.
winpath() {
  local absolute
  absolute=$(realpath -m "$1")
  printf 'Z:%s' "${absolute//\//\\}"
}

# Starts the program $1 (a Linux path) as on a Japanese desktop; $app is its process.
start_program() {
  (cd "$(dirname "$1")" && exec env LANG=ja_JP.UTF-8 "$wine" "$1") >"$out/program.log" 2>&1 &
  app=$!
}

# The lines window_reader gives for the top-level window titled exactly $1 (empty when none).
describe() {
  "$wine" "$reader" describe "$1" 2>/dev/null | tr -d '\r' || true
}
# The value of field $2 on line $1 of a description.
field() {
  tr '\t' '\n' <<<"$1" | sed -n "s/^$2=//p" | head -n1
}
# The description's line of the control whose text is $2 in window $1.
control_line() {
  describe "$1" | awk -F'\t' -v t="text=$2" '$1 == "child" && $4 == t' | head -n1
}
# Waits up to $2 seconds until the window titled $1 describes itself; prints its description.
wait_described() {
  local lines
  for _ in $(seq $(($2 * 4))); do
    kill -0 "$app" 2>/dev/null || fail "the program ended early"
    lines=$(describe "$1")
    if [ -n "$lines" ]; then
      echo "$lines"
      return 0
    fi
    sleep 0.25
  done
  return 1
}
# Clicks at the centre of the control a description's line $1 is of.
click_at_centre() {
  local screen rect x y w h
  screen=$(field "$1" screen)
  rect=$(field "$1" rect)
  IFS=, read -r _ _ w h <<<"$rect"
  IFS=, read -r x y <<<"$screen"
  xdotool mousemove "$((x + w / 2))" "$((y + h / 2))" click 1
}
# Clicks, as a user does, the control whose text is $2 in the window titled $1.
click_control() {
  local line
  line=$(control_line "$1" "$2")
  [ -n "$line" ] || fail "no control '$2' in the window '$1'"
  click_at_centre "$line"
}
# The text of the focused control of the window titled $1.
focused_control() {
  describe "$1" | awk -F'\t' '$1 == "child" && /\tfocused=1/ {sub("^text=", "", $4); print $4}'
}
# Types $1 as a user does. Wine's keyboard mapping of a character outside the keyboard's layout
# takes a moment: with a shorter pause between keys the first of such characters can be lost.
type_text() {
  xdotool type --delay 80 "$1"
}
# Types $2 into the file-name field of the dialog titled $1 and checks, from inside Wine, that
# the field holds it: xdotool can lose a character outside the keyboard's layout, and such a
# loss is typed again, at most three times.
type_field() {
  local dialog typed line
  dialog=$(find_window "^$1\$" 30) || fail "no dialog titled $1 came up"
  xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
  for _ in 1 2 3; do
    # Into the field itself, emptied: a window Wine has just made may not have the keyboard yet.
    for _ in $(seq 20); do
      line=$(describe "$1" | awk -F'\t' '$1 == "child" && $2 == "class=Edit" && /\tvisible=1/' | head -n1)
      [ -n "$line" ] && break
      sleep 0.25
    done
    [ -n "$line" ] || fail "the dialog $1 has no file-name field"
    click_at_centre "$line"
    sleep 0.3
    xdotool key End shift+Home BackSpace
    type_text "$2"
    # Wine may take a moment for the keys on a busy machine.
    for _ in 1 2 3 4 5 6; do
      sleep 0.5
      line=$(describe "$1" | awk -F'\t' '$1 == "child" && $2 == "class=Edit" && /\tvisible=1/' | head -n1)
      typed=$(field "$line" text)
      [ "$typed" = "$2" ] && return 0
    done
    echo "typed '$typed' instead of '$2': again"
  done
  fail "could not type $2 into the dialog $1"
}
# Types $2 into the dialog titled $1 and presses Enter; keeps a screenshot of it as $3 when
# given.
type_into_dialog() {
  local dialog
  type_field "$1" "$2"
  dialog=$(find_window "^$1\$" 10) || fail "the dialog $1 went away"
  [ -n "${3:-}" ] && shot "$3" "$dialog"
  xdotool key Return
  window_gone "^$1\$" 20 || fail "the dialog $1 did not close after Enter"
}
# Wine gives a window the keyboard when it is clicked, not when the window manager activates it:
# the window is clicked first, at a corner of its client area that holds no control.
give_keys() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool mousemove --window "$1" 3 3 click 1
  sleep 0.2
}
# Presses key $2 in window $1 as a user does, through the X server's test extension (Wine
# ignores keys sent to a window as events).
press() {
  give_keys "$1"
  xdotool key "$2"
}
# Dismisses the box titled $1 with its button $2 (OK by default), clicked; the box must go.
dismiss() {
  click_control "$1" "${2:-OK}"
  window_gone "^$1\$" 20 || fail "the box $1 did not close when its ${2:-OK} was clicked"
}
