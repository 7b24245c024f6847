#!/usr/bin/env bash
# Builds both programs for Linux and runs the client qirv in its window.
#
#   ./scripts/run.sh                 no service configured: the local road
#                                    (a stand-in service, a WireGuard server and
#                                    both programs in network namespaces of
#                                    their own); else qirvvpnd --console in the
#                                    background, then qirv
#   ./scripts/run.sh --service       the configured service even so (the
#                                    machine's own network)
#   QIRVVPN_BACKEND=in_process ./scripts/run.sh --service
#                                    qirv alone, with the engine inside it
#   ./scripts/run.sh --daemon        qirvvpnd --console in the foreground only
#
# A service is configured when an API base is set at configure time
# (cmake --preset linux -DQIRV_DEFAULT_API_BASE_URL=https://... or
# QIRV_MIRROR_API_BASE_URLS). Root is needed either way: the engine changes
# routes, DNS and the firewall and opens TUN devices. QIRVVPN_PIPE_NAME moves
# the daemon's socket (default /run/qirvvpnd.sock). Without a display, a
# virtual one (Xvfb) is started; screenshots of it go to build/logs/run/.
# QIRV_RUN_PRESET picks another Linux build tree (the tests use linux-asan).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
case "${1:-}" in
  --daemon) mode=daemon; shift ;;
  --service) mode=service; shift ;;
esac
preset=${QIRV_RUN_PRESET:-linux}
build=build/$preset
logs=build/logs/run

configured_service() {
  grep -Eq '^QIRV_(DEFAULT_API_BASE_URL|MIRROR_API_BASE_URLS):[A-Z]+=.+' "$build/CMakeCache.txt" 2>/dev/null
}
if [ "$mode" = auto ] && ! configured_service; then
  echo "run: no service is configured (the API bases are the placeholders): running the local road,"
  echo "run: a stand-in service and a WireGuard server on this machine, in network namespaces of their own"
  echo "run: (./scripts/run.sh --service runs against the configured service instead)"
fi

./scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
bin=$build/src

if [ "$(id -u)" -ne 0 ]; then
  echo "run: the VPN engine needs root; run this script as root or with sudo" >&2
  exit 1
fi
if [ "$mode" = daemon ]; then
  exec "$bin/qirvvpnd" --console "$@"
fi
if [ "$mode" = auto ] && configured_service; then
  mode=service
fi

# Everything started below goes in the end, also on Ctrl-C.
xvfb=
shots=
daemon=
cleanup() {
  [ -n "$daemon" ] && { kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
  [ -n "$shots" ] && { kill "$shots" 2>/dev/null || true; wait "$shots" 2>/dev/null || true; }
  [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  mkdir -p "$logs"
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY=":$n"
  # The web engine draws in software on a virtual display.
  export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  echo "run: no display: the window is on a virtual display, DISPLAY=:$n (Xvfb)"
  echo "run:   a screenshot every 3 s: $logs/window-latest.png (and the last 20 as window-HHMMSS.png)"
  echo "run:   to see it live: x11vnc -display :$n -localhost (apt-get install x11vnc), then a VNC viewer"
  echo "run:   on localhost:5900; or one picture now: DISPLAY=:$n import -window root shot.png"
  # The loop's commands must not be cut off half-way and left to the system
  # to collect: Ctrl-C (meant for the program) passes them by, and a stop
  # ends the loop only between rounds.
  (
    trap '' INT
    stop=
    trap 'stop=1' TERM
    while [ -z "$stop" ]; do
      sleep 3 &
      nap=$!
      wait "$nap" 2>/dev/null || kill "$nap" 2>/dev/null || true
      [ -z "$stop" ] || break
      stamp=$(date +%H%M%S)
      import -display ":$n" -window root "$logs/window-$stamp.png" 2>/dev/null || continue
      cp -f "$logs/window-$stamp.png" "$logs/window-latest.png"
      ls -1 "$logs"/window-[0-9]*.png 2>/dev/null | head -n -20 | xargs -r rm -f
    done
    wait
  ) &
  shots=$!
fi

if [ "$mode" = auto ]; then
  # Not exec: the traps above still have to end the virtual display.
  "$build/tests/e2e/program/qirv_local_road" --logs "$logs" && rc=0 || rc=$?
  exit "$rc"
fi

backend=$(printf '%s' "${QIRVVPN_BACKEND:-}" | tr 'A-Z' 'a-z')
case "$backend" in
  inprocess|in_process|in-process)
    "$bin/qirv" && rc=0 || rc=$?
    exit "$rc"
    ;;
esac
"$bin/qirvvpnd" --console &
daemon=$!
"$bin/qirv" && rc=0 || rc=$?
exit "$rc"
