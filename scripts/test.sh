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
# One wineserver of our own for the whole run, every test program watched
# (scripts/wine-tests.py). Wine 8.0's wineserver now and then crashes (two
# faults of its own: a handle query over a process that is still starting,
# a timer freed while it wakes its waiters), and every program connected to
# it then waits for ever, or exits 0 if it was starting. Only the tests under
# way when it ended run again, with a new server (at most three runs in
# all); every other failure, a time-out included, fails the run. A program
# still running after its limit has where each of its threads waited
# recorded under build/logs/wine-hangs, as has every process of the prefix
# when the server ends by itself. Every test that ran more than once is
# named in the summary, with why.
wine_jobs=$(( jobs < 4 ? jobs : 4 ))
rm -rf "$logs/windows-reruns.log" "$logs/wine-hangs"
python3 scripts/wine-tests.py run --logs "$logs" --runs 3 --reruns-file "$logs/windows-reruns.log" -- \
  --preset windows -j"$wine_jobs" --timeout 200 --output-on-failure 2>&1 | tee "$logs/windows-ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1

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
  echo "windows: tests that ran more than once (cut by the wineserver's own end):"
  sed 's/^/  /' "$logs/windows-reruns.log"
fi
grep -E '^[0-9]+% tests passed' "$logs/linux-ctest.log" | tail -1
grep -E '^[0-9]+% tests passed' "$logs/windows-ctest.log" | tail -1
exit $status
