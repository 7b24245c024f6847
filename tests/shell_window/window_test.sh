#!/usr/bin/env bash
# A real window under Xvfb: title, size and fixed size; a command through the
# bridge; a refused framework command; a close request the page cancels once;
# a screenshot kept beside the test log.
set -uo pipefail
fixture=$1
logs=$2
mkdir -p "$logs"
for tool in Xvfb xdotool xprop import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done
display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
data=$(mktemp -d)
out=$logs/window-fixture.out
cleanup() { kill "$app" 2>/dev/null; kill "$xvfb" 2>/dev/null; wait 2>/dev/null; rm -rf "$data"; }
trap cleanup EXIT
export DISPLAY=$display QIRV_FIXTURE_DATA_DIR=$data
sleep 0.5
"$fixture" >"$out" 2>"$logs/window-fixture.err" &
app=$!
fail() { echo "FAIL: $*"; echo "--- page output"; cat "$out"; echo "--- stderr"; tail -20 "$logs/window-fixture.err"; exit 1; }
wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(( $2 * 10 ))); do grep -q "$1" "$out" && return 0; sleep 0.1; done
  return 1
}
win=""
for _ in $(seq 1 100); do win=$(xdotool search --name '^Qirv$' 2>/dev/null | head -1); [ -n "$win" ] && break; sleep 0.1; done
[ -n "$win" ] || fail "no window titled Qirv"
geometry=$(xdotool getwindowgeometry "$win" | grep Geometry)
[[ "$geometry" == *"800x600"* ]] || fail "window geometry: $geometry"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
min=$(echo "$hints" | grep 'minimum size' | grep -o '[0-9]* by [0-9]*')
max=$(echo "$hints" | grep 'maximum size' | grep -o '[0-9]* by [0-9]*')
[ "$min" = "800 by 600" ] && [ "$max" = "800 by 600" ] || fail "window is resizable: $hints"
wait_for 'page: echo: {"text":"hello"}' 20 || fail "the page's command got no answer"
wait_for 'page: refused: Command plugin:window|close not allowed by ACL' 10 || fail "framework command not refused"
wait_for 'page: listening for close' 10 || fail "page did not listen for close requests"
sleep 1
grep -q 'frame call answered' "$out" && fail "a frame of another origin reached the program"
import -window root "$logs/window-fixture.png" || fail "screenshot"
kill -HUP "$app"
wait_for 'page: close requested 1' 10 || fail "close request did not reach the page"
sleep 0.5
kill -0 "$app" 2>/dev/null || fail "window closed although the page cancelled the close"
kill -HUP "$app"
wait_for 'exit 0' 10 || fail "second close request did not end the program"
wait "$app"; rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc"
echo "window test passed; screenshot $logs/window-fixture.png"
