#!/usr/bin/env bash
# Builds both programs for Linux and runs the client qirv in its window.
#
#   ./scripts/run.sh                 qirvvpnd --console in the background, then qirv
#   QIRVVPN_BACKEND=in_process ./scripts/run.sh
#                                    qirv alone, with the engine inside it
#   ./scripts/run.sh --daemon        qirvvpnd --console in the foreground only
#
# Root is needed either way: the engine changes routes, DNS and the firewall
# and opens TUN devices. QIRVVPN_PIPE_NAME moves the daemon's socket
# (default /run/qirvvpnd.sock). Without a display, a virtual one (Xvfb) is
# started and the window is not visible.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)"
bin=build/linux/src

if [ "$(id -u)" -ne 0 ]; then
  echo "run: the VPN engine needs root; run this script as root or with sudo" >&2
  exit 1
fi
if [ "${1:-}" = "--daemon" ]; then
  shift
  exec "$bin/qirvvpnd" --console "$@"
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display; starting a virtual one (Xvfb :99), the window will not be visible"
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  export DISPLAY=:99
  sleep 1
fi

backend=$(printf '%s' "${QIRVVPN_BACKEND:-}" | tr 'A-Z' 'a-z')
case "$backend" in
  inprocess|in_process|in-process)
    exec "$bin/qirv"
    ;;
esac
"$bin/qirvvpnd" --console &
daemon=$!
trap 'kill $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true; [ -n "${xvfb:-}" ] && kill $xvfb 2>/dev/null || true' EXIT
"$bin/qirv"
