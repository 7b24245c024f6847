#!/usr/bin/env bash
# Tests of the web user interface: clean install from the lock file, type
# check, unit tests (Vitest), production build, then the flows in Chromium
# against that build. Ends with "web: N passed, M failed"; exit 1 on failure.
set -uo pipefail
cd "$(dirname "$0")/../web"
logs=../build/logs
mkdir -p "$logs"
log="$logs/web-test.log"
: >"$log"

need_node() {
  if ! command -v node >/dev/null 2>&1; then
    echo "web: node is missing; Node.js 20.19 or newer is required" >&2
    return 1
  fi
  node scripts/check-node.cjs || return 1
  command -v npm >/dev/null 2>&1 || { echo "web: npm is missing" >&2; return 1; }
}

steps_failed=0
step() {
  local name=$1
  shift
  echo "== web: $name" | tee -a "$log"
  if "$@" >>"$log" 2>&1; then
    echo "   ok" | tee -a "$log"
  else
    steps_failed=$((steps_failed + 1))
    echo "   FAILED (see $log)" | tee -a "$log"
    tail -30 "$log"
    return 1
  fi
}

if need_node; then
  step "npm ci" npm ci --no-audit --no-fund &&
    step "typecheck" npm run --silent typecheck &&
    step "unit tests" env NO_COLOR=1 npx vitest run --reporter=default &&
    step "production build" npm run --silent build &&
    step "screen harness build" npx vite build -c vite.harness.config.ts &&
    step "flows in Chromium" node e2e/run-flows.mjs
  grep -E '^(ok|FAIL) ' "$log" | sed 's/^/   /'
else
  steps_failed=1
fi

# Count tests: Vitest's "Tests  N passed | M failed" and the flows' summary line.
unit_passed=$(grep -E '^ +Tests ' "$log" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' | tail -1)
unit_failed=$(grep -E '^ +Tests ' "$log" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' | tail -1)
flows_passed=$(grep -E '^flows: ' "$log" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' | tail -1)
flows_failed=$(grep -E '^flows: ' "$log" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' | tail -1)
passed=$((${unit_passed:-0} + ${flows_passed:-0}))
failed=$((${unit_failed:-0} + ${flows_failed:-0}))
# A failed step that ran no test (install, type check, build) counts as one failure.
if [ "$steps_failed" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "web: $passed passed, $failed failed" | tee -a "$log"
[ "$steps_failed" -eq 0 ] && [ "$failed" -eq 0 ]
