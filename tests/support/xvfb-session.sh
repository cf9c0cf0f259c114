# Sourced by the scripts that run the real program under xvfb-run with icewm framing its
# windows. The sourcing script sets $out (its output folder), $app (the program's process) and
# $main (its main window, from find_window) and defines fail() and shot NAME WINDOW (a
# screenshot).

app=
wm=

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

# Closes the window $1 with Alt+F4 as a user does; the program ($app) must end within 10 s
# with exit code 0.
close_and_expect_clean_exit() {
  xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4
  for _ in $(seq 100); do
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
