#!/usr/bin/env bash
# Runs under xvfb-run: starts icewm and the real program, then checks the main window as the
# window manager shows it (client size, no minimise or maximise, centred frame, the caption),
# keeps a screenshot, closes the window with Alt+F4 and expects exit code 0.
#   xvfb_window.sh <Project1> <output folder>
set -euo pipefail
program=$1
out=$2
mkdir -p "$out"
# shellcheck source=../support/xvfb-session.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb-session.sh"
trap end_session EXIT

start_window_manager


# The window is framed and then centred by its frame: give that up to 10 s on a busy machine.
measure() {
  info=$(xwininfo -id "$window")
  width=$(awk '/^  Width:/{print $2}' <<<"$info")
  height=$(awk '/^  Height:/{print $2}' <<<"$info")
  frame=$(frame_geometry "$window") || return 1
  IFS='x+' read -r fw fh fx fy <<<"$frame"
  dx=$(( (2 * fx + fw) - sw )); dy=$(( (2 * fy + fh) - sh ))
  [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ]
}
read -r sw sh < <(xwininfo -root | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w, h}')
# On a heavily loaded machine Qt 6.4 can take icewm's frame margins before icewm has settled
# them, and the window then stays a few pixels off centre: such a start is tried again, at most
# three times, and each try is logged.
for attempt in 1 2 3; do
  "$program" >"$out/program.log" 2>&1 &
  app=$!
  # A search can fail with BadWindow while another window goes away during it: ask again.
  window=
  for _ in 1 2 3 4 5; do
    window=$(xdotool search --sync --onlyvisible --name '^Form1$' 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "no window named Form1"
  for _ in $(seq 50); do
    measure && break
    sleep 0.2
  done
  measure && break
  echo "start $attempt: frame centre off by ${dx:-?}/2, ${dy:-?}/2"
  [ "$attempt" = 3 ] && break
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=
  # The next search must not find this start's window while the server still destroys it.
  for _ in $(seq 50); do
    xwininfo -id "$window" >/dev/null 2>&1 || break
    sleep 0.1
  done
done
measure || true
echo "client: ${width}x${height}; frame: ${fw:-?}x${fh:-?}+${fx:-?}+${fy:-?} on ${sw}x${sh}"
[ "$width" = 334 ] && [ "$height" = 132 ] || fail "client area is ${width}x${height}, not 334x132"
[ -n "${fh:-}" ] && [ "$fh" -gt "$height" ] || fail "the window has no frame: is icewm running?"
[ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] || fail "frame centre is off the screen centre by ${dx}/2, ${dy}/2"

# No minimise or maximise: neither among the actions icewm allows nor in the Motif hints.
actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)
echo "$actions"
grep -q '_NET_WM_ACTION_CLOSE' <<<"$actions" || fail "closing is not allowed"
grep -q '_NET_WM_ACTION_RESIZE' <<<"$actions" || fail "resizing is not allowed"
if grep -qE '_NET_WM_ACTION_(MAXIMIZE|MINIMIZE)' <<<"$actions"; then
  fail "minimise or maximise allowed"
fi

import -window root "$out/xvfb_window.png"
echo "screenshot: $out/xvfb_window.png"

close_and_expect_clean_exit "$window"
echo "PASS"
