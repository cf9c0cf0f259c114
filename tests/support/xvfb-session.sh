# Sourced by the scripts that run the real program under xvfb-run with icewm framing its
# windows. The sourcing script sets $out (its output folder) and defines fail().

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
