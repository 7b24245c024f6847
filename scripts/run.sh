#!/usr/bin/env bash
# Builds the programs for Linux and starts the daemon in console mode (as root:
# it changes routes, DNS and the firewall). QIRVVPN_PIPE_NAME moves its socket.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)"
if [ -x build/linux/src/qirvvpnd ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run: qirvvpnd needs root; run this script as root or with sudo" >&2
    exit 1
  fi
  exec build/linux/src/qirvvpnd --console "$@"
fi
echo "run: library built; the daemon and the client programs are not part of the build yet"
