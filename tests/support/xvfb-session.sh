# Sourced by the scripts that run the real program under xvfb-run with icewm framing its
# windows. The sourcing script sets $out (its output folder), $app (the program's process) and
# $main (its main window, from find_window); a script with a simpler failure of its own defines
# fail() after sourcing this.

app=
wm=
throttler=

# A screenshot of window $2 with its frame, or of the whole screen.
shot() {
  local geometry
  if [ -n "${2:-}" ] && geometry=$(frame_geometry "$2"); then
    import -window root -crop "$geometry" +repage "$out/$1" 2>/dev/null || true
  else
    import -window root "$out/$1" 2>/dev/null || true
  fi
}
# Says why, keeps a screenshot of the screen and the program's log, and ends the script.
fail() {
  echo "FAIL: $*" >&2
  # Never leave the program stopped (see slow_down).
  [ -n "$throttler" ] && kill "$throttler" 2>/dev/null || true
  [ -n "$app" ] && kill -CONT "$app" 2>/dev/null || true
  shot failure.png
  echo "program log:" >&2
  cat "$out/program.log" >&2 || true
  exit 1
}

# A job shows its progress window after half a second, and a small one ends before that: the
# program runs slowed down, stopped nine tenths of the time as on a busy machine, until
# full_speed.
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

# Waits up to $2 seconds until the archive $1 in the work folder $work is complete: unzip tests
# it clean and nothing but the expected names stands beside it (a job writes beside the archive
# under a temporary name). A script may define box_instead, which prints what the program shows
# instead of going on (a box), to fail at once.
wait_archive() {
  local archive=$1 seconds=$2 box
  for _ in $(seq $((seconds * 10))); do
    if unzip -tq "$archive" >/dev/null 2>&1 &&
      [ -z "$(ls -A "$work" | grep -v -x -e TestA.ZIP -e TestB.ZIP -e 'TestBの解凍フォルダ')" ]; then
      return 0
    fi
    if declare -F box_instead >/dev/null && ((SECONDS % 5 == 0)) && box=$(box_instead) &&
      [ -n "$box" ]; then
      fail "a box came up instead: $box"
    fi
    sleep 0.1
  done
  ls -la "$work" >&2 || true
  fail "$archive was not complete after $seconds s"
}

# Waits up to $3 seconds until the extraction $2 equals the tree $1 (diff -r); its differences
# are kept in $out/diff.log.
wait_same_tree() {
  for _ in $(seq $(($3 * 10))); do
    diff -r "$1" "$2" >/dev/null 2>&1 && break
    sleep 0.1
  done
  diff -r "$1" "$2" >"$out/diff.log" 2>&1 ||
    fail "the extraction differs from the source: $(head -n 20 "$out/diff.log")"
}

# Gives window $1 the keyboard; the Wine scripts give it their own way.
give_keys() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
}

# Kills what is still running; for the EXIT trap.
end_session() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
}

# Starts icewm and waits until it has taken over the screen; its log is $out/icewm.log.
start_window_manager() {
  unset QT_QPA_PLATFORM QT_SCALE_FACTOR
  # Title bars in Japanese too: icewm's own font has no Japanese, Noto CJK stands in for it.
  export ICEWM_PRIVCFG=$out/icewm
  mkdir -p "$ICEWM_PRIVCFG"
  printf '%s\n' 'TitleFontNameXft="DejaVu Sans:size=12,Noto Sans CJK JP:size=12"' \
    'ActiveTitleFontNameXft="DejaVu Sans:size=12,Noto Sans CJK JP:size=12"' \
    >"$ICEWM_PRIVCFG/preferences"
  icewm >"$out/icewm.log" 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "icewm did not start"
}

# Prints the geometry of window $1 with its frame, as WIDTHxHEIGHT+X+Y (fails while the window
# manager has not framed it yet).
frame_geometry() {
  local info x y width height left right top bottom
  info=$(xwininfo -id "$1") || return 1
  x=$(awk '/Absolute upper-left X:/{print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y:/{print $4}' <<<"$info")
  width=$(awk '/^  Width:/{print $2}' <<<"$info")
  height=$(awk '/^  Height:/{print $2}' <<<"$info")
  read -r left right top bottom < <(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null |
    sed -n 's/.*= //; s/,/ /gp')
  [ -n "${bottom:-}" ] || return 1
  echo "$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))"
}

# Closes the window $1 with Alt+F4 as a user does; the program ($app) must end within 20 s
# with exit code 0.
close_and_expect_clean_exit() {
  give_keys "$1"
  xdotool key --clearmodifiers alt+F4
  for _ in $(seq 200); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app" 2>/dev/null && fail "the program did not end when its window was closed"
  local status=0
  wait "$app" || status=$?
  app=
  [ "$status" = 0 ] || fail "exit code $status"
}

# Waits up to $2 seconds for a visible window whose name matches $1; prints its id.
find_window() {
  local id
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$app" 2>/dev/null || fail "the program ended early"
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
window_gone() {
  for _ in $(seq $(($2 * 10))); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

# Clicks a button of the main window at its centre (client coordinates).
click_button() {
  xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
  xdotool mousemove --window "$main" "$1" "$2" click 1
}
# Types into the dialog named $1 (its file-name field has the focus), keeps a screenshot of it as
# $3 when given, runs $4 when given, and presses Enter; a second Enter if the completer's popup
# took the first.
type_into() {
  local dialog
  dialog=$(find_window "$1" 20) || fail "no dialog named $1 came up"
  xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
  sleep 0.5
  xdotool type --delay 15 "$2"
  sleep 0.3
  [ -n "${3:-}" ] && shot "$3" "$dialog"
  [ -n "${4:-}" ] && "$4"
  xdotool key Return
  # A program slowed down for a test may take a while to close it. A second Return goes to the
  # dialog itself: should the dialog close meanwhile, a Return at large would click the main
  # window's focused button.
  if ! window_gone "$1" 10; then
    xdotool key --window "$dialog" Return
    window_gone "$1" 10 || fail "the dialog $1 did not close after Enter"
  fi
}
