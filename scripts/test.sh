#!/usr/bin/env bash
# Builds and runs every test: Linux natively (ASan + UBSan), then the Windows
# cross build under wine. Ends with both CTest summaries.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

./scripts/setup.sh || exit 1

# Compiler results are kept between runs (three builds of the same sources
# cost most of this command's time); a clone at any path finds them again
# (paths below the clone hashed as relative ones, and the build folder left
# out of the hash of a debug build). QIRV_NO_CCACHE=1 builds everything afresh.
if [ -z "${QIRV_NO_CCACHE:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

logs=build/logs
mkdir -p "$logs"
status=0

echo "== Linux: configure and build"
cmake --preset linux-asan >"$logs/linux-configure.log" 2>&1 || { cat "$logs/linux-configure.log"; exit 1; }
cmake --build --preset linux-asan -j"$jobs" || exit 1

echo "== Linux: tests"
ctest --preset linux-asan -j"$jobs" --timeout 300 -LE bench --output-on-failure 2>&1 | tee "$logs/linux-ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

echo "== Linux: optimised build of the programs (what scripts/run.sh builds)"
cmake --preset linux >"$logs/linux-release-configure.log" 2>&1 || { cat "$logs/linux-release-configure.log"; exit 1; }
cmake --build --preset linux -j"$jobs" || exit 1

echo "== Windows: configure and build"
cmake --preset windows >"$logs/windows-configure.log" 2>&1 || { cat "$logs/windows-configure.log"; exit 1; }
cmake --build --preset windows -j"$jobs" || exit 1

echo "== Windows: tests under wine"
# shellcheck source=scripts/wine-env.sh
. scripts/wine-env.sh "$root/build/windows"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 </dev/null
  # wineboot returns before the prefix is complete (time zones, certificate
  # stores): wait for its processes to end before anything else runs there.
  wineserver -w
  # The test authority goes into the new prefix before any test program opens
  # its certificate stores.
  python3 tests/http/wine/tls_fixture.py trust
  wineserver -w
fi
# One persistent, warmed wineserver: a server started inside ctest keeps its
# output pipe open and wine's service processes would hang the run.
setsid wineserver -p >/dev/null 2>&1 </dev/null &
wineserver_pid=$!
wine cmd /c exit >/dev/null 2>&1 </dev/null
stop_wine() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
  kill "$wineserver_pid" 2>/dev/null || true
  wait "$wineserver_pid" 2>/dev/null || true
}
trap stop_wine EXIT
# Wine now and then hangs a test program that runs threads and child
# processes when many start at once, and once failed to start one at all
# (0.01 s, no output): fewer at a time, a shorter limit, and only a test that
# timed out or printed nothing runs again, at most three times in all. A test
# that failed with output fails the run: an intermittent fault is the
# product's until shown otherwise. Every test that ran more than once is named
# in the summary, with why.
wine_jobs=$(( jobs < 4 ? jobs : 4 ))
rm -f "$logs/windows-reruns.log"
python3 scripts/ctest-reruns.py --runs 3 --reruns-file "$logs/windows-reruns.log" -- \
  --preset windows -j"$wine_jobs" --timeout 120 --output-on-failure 2>&1 | tee "$logs/windows-ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
stop_wine
trap - EXIT

echo "== Web user interface"
./scripts/test-web.sh || status=1

echo
echo "== Summary"
for t in linux windows; do
  printf '%s: ' "$t"
  grep -E '^[0-9]+% tests passed' "$logs/$t-ctest.log" | tail -1 || echo "no summary"
done
tail -1 "$logs/web-test.log" 2>/dev/null | grep -E '^web: ' || echo "web: no summary"
if [ -s "$logs/windows-reruns.log" ]; then
  echo "windows: tests that ran more than once (wine's own failures: no output, or a time-out):"
  sed 's/^/  /' "$logs/windows-reruns.log"
fi
grep -E '^[0-9]+% tests passed' "$logs/linux-ctest.log" | tail -1
grep -E '^[0-9]+% tests passed' "$logs/windows-ctest.log" | tail -1
exit $status
