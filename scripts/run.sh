#!/usr/bin/env bash
# Builds the programs for Linux and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)"
if [ -x build/linux/src/qirvvpnd ]; then
  exec build/linux/src/qirvvpnd --console "$@"
fi
echo "run: library built; the daemon and the client programs are not part of the build yet"
