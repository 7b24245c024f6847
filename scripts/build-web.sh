#!/usr/bin/env bash
# Builds the web interface into the folder given (the dist that qirv embeds),
# installing its locked npm packages first when they are missing or stale.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-web.sh <out dir>}
command -v node >/dev/null || { echo "build-web: Node.js 20.19 or newer is needed (not found)" >&2; exit 1; }
node "$root/web/scripts/check-node.cjs"
cd "$root/web"
# The build trees share one dist: build it again only when a source is newer.
if [ -f "$out/index.html" ] && [ -z "$(find src public index.html vite.config.ts package-lock.json tsconfig.json \
     -newer "$out/index.html" -print -quit 2>/dev/null)" ]; then
  exit 0
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx --no-install vite build --outDir "$out" --emptyOutDir --logLevel warn
