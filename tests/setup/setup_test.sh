#!/usr/bin/env bash
# scripts/setup.sh's package logic against stand-ins put first on PATH:
# dpkg-query (packages installed, known but removed, or never heard of),
# apt-get (which may fail), node, npm, sudo, and the three source-package
# scripts beside a copy of setup.sh. The real apt is never called.
#
#   setup_test.sh <scripts/setup.sh> <case>
set -uo pipefail
setup=$1
case_name=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/scripts" "$tmp/state"
state=$tmp/state
cp "$setup" "$tmp/scripts/setup.sh"

# dpkg-query -W -f=... NAMES: each name is installed unless listed in
# state/never (unknown to dpkg: "no packages found", exit 1, as the real one)
# or state/removed (known, not installed); "all" in state/never: none known.
cat >"$tmp/bin/dpkg-query" <<'EOS'
#!/bin/bash
state=$STANDIN_STATE
never=" $(cat "$state/never" 2>/dev/null | tr '\n' ' ') "
removed=" $(cat "$state/removed" 2>/dev/null | tr '\n' ' ') "
rc=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  echo "$a" >>"$state/queried"
  if [[ "$never" == *" $a "* || "$never" == *" all "* ]]; then
    echo "dpkg-query: no packages found matching $a" >&2
    rc=1
  elif [[ "$removed" == *" $a "* ]]; then
    echo "$a deinstall ok config-files"
  else
    echo "$a install ok installed"
  fi
done
exit $rc
EOS
# apt-get [-o X]... [-y -qq ...] update|install NAMES: logged; fails when
# state/fail-<subcommand> exists.
cat >"$tmp/bin/apt-get" <<'EOS'
#!/bin/bash
state=$STANDIN_STATE
args=()
while (($#)); do
  case "$1" in
    -o) shift 2 ;;
    -*) shift ;;
    *) args+=("$1"); shift ;;
  esac
done
echo "${args[*]}" >>"$state/apt"
[ ! -e "$state/fail-${args[0]}" ] || { echo "E: stand-in apt-get ${args[0]} fails" >&2; exit 100; }
EOS
cat >"$tmp/bin/node" <<'EOS'
#!/bin/bash
cat "$STANDIN_STATE/node-version"
EOS
printf '#!/bin/bash\nexit 0\n' >"$tmp/bin/npm"
printf '#!/bin/bash\nexec "$@"\n' >"$tmp/bin/sudo"
for name in brotli c-ares lwip; do
  cat >"$tmp/scripts/fetch-$name-source.sh" <<EOS
#!/bin/bash
echo $name >>"\$STANDIN_STATE/fetched"
[ ! -e "\$STANDIN_STATE/fail-$name" ] || { echo "fetch-debian-source: $name: stand-in fails" >&2; exit 1; }
EOS
done
chmod +x "$tmp/bin"/* "$tmp/scripts"/*
echo 20.19.0 >"$state/node-version"
touch "$state/apt" "$state/fetched" "$state/queried"

failures=0
expect() {  # description, condition...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL [$case_name]: $what"
    failures=$((failures + 1))
  fi
}
has() { grep -qF -- "$1" "$2" 2>/dev/null; }
lacks() { ! grep -qF -- "$1" "$2" 2>/dev/null; }
lines() { [ "$(cat "$2" 2>/dev/null | wc -l)" -eq "$1" ]; }
# The words apt-get was asked to install, one call.
installed_words() { sed -n 's/^install //p' "$state/apt"; }

# Each case: the machine's state, then what setup.sh must do about it.
case "$case_name" in
  all_installed) ;;
  some_never_installed) printf 'wine\nchromium\n' >"$state/never" && echo ocserv >"$state/removed" ;;
  none_installed) echo all >"$state/never" ;;
  apt_update_failing) echo wine >"$state/never" && touch "$state/fail-update" ;;
  apt_install_failing) echo wine >"$state/never" && touch "$state/fail-install" ;;
  source_package_failing) touch "$state/fail-lwip" ;;
  node_too_old) echo 20.18.1 >"$state/node-version" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

STANDIN_STATE=$state PATH="$tmp/bin:$PATH" bash "$tmp/scripts/setup.sh" >"$tmp/out" 2>&1
rc=$?
out=$tmp/out

case "$case_name" in
  all_installed)
    expect "exit 0 (was $rc)" [ "$rc" -eq 0 ]
    expect "says all present" grep -qE '^setup: all [0-9]+ packages present$' "$out"
    expect "apt-get not called" lines 0 "$state/apt"
    expect "every source package fetched" lines 3 "$state/fetched"
    ;;
  some_never_installed)
    expect "exit 0 (was $rc)" [ "$rc" -eq 0 ]
    expect "says what it installs" has "setup: installing 3 packages: ocserv wine chromium" "$out"
    expect "apt-get update, then install of exactly the missing ones" \
      [ "$(cat "$state/apt")" = $'update\ninstall ocserv wine chromium' ]
    expect "every source package fetched" lines 3 "$state/fetched"
    ;;
  none_installed)
    expect "exit 0 (was $rc)" [ "$rc" -eq 0 ]
    asked=$(sort -u "$state/queried" | wc -l)
    expect "every package asked for installed once" \
      [ "$(installed_words | tr ' ' '\n' | sort | uniq | wc -l)" -eq "$asked" ]
    expect "no package named twice" [ "$(installed_words | wc -w)" -eq "$asked" ]
    expect "says how many" grep -qE "^setup: installing $asked packages: build-essential " "$out"
    ;;
  apt_update_failing)
    expect "exit 1 (was $rc)" [ "$rc" -eq 1 ]
    expect "names what failed" has "setup: FAILED: apt-get update" "$out"
    expect "says what to do" has "then run ./scripts/setup.sh again" "$out"
    expect "no install after a failed update" [ "$(cat "$state/apt")" = update ]
    expect "no source package fetched" lines 0 "$state/fetched"
    ;;
  apt_install_failing)
    expect "exit 1 (was $rc)" [ "$rc" -eq 1 ]
    expect "says what it installs" has "setup: installing 1 packages: wine" "$out"
    expect "apt-get's own message shown" has "E: stand-in apt-get install fails" "$out"
    expect "names what failed" has "setup: FAILED: apt-get install of wine" "$out"
    expect "says what to do" has "then run ./scripts/setup.sh again" "$out"
    expect "no source package fetched" lines 0 "$state/fetched"
    ;;
  source_package_failing)
    expect "exit 1 (was $rc)" [ "$rc" -eq 1 ]
    expect "its own message shown" has "fetch-debian-source: lwip: stand-in fails" "$out"
    expect "names what failed" has "setup: FAILED: Debian source package lwip (scripts/fetch-lwip-source.sh" "$out"
    expect "says what to do" has "then run ./scripts/setup.sh again" "$out"
    expect "one failure line only" [ "$(grep -c 'FAILED' "$out")" -eq 1 ]
    ;;
  node_too_old)
    expect "exit 1 (was $rc)" [ "$rc" -eq 1 ]
    expect "names the version and the need" has "setup: FAILED: Node.js 20.18.1" "$out"
    expect "names what is required" has "20.19 or newer is required" "$out"
    expect "says what to do" has "install Node.js 20.19 or newer" "$out"
    expect "stops before asking dpkg or apt" lines 0 "$state/queried"
    expect "apt-get not called" lines 0 "$state/apt"
    ;;
esac

if ((failures)); then
  echo "--- setup.sh said (exit $rc):"
  cat "$out"
  exit 1
fi
echo "ok [$case_name]"
