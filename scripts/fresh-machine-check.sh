#!/usr/bin/env bash
# The README's road on a fresh Debian machine, run by hand before a release (it
# takes an hour or more, so scripts/test.sh never runs it). As root:
#
#   scripts/fresh-machine-check.sh
#
# A minimal Debian root (debootstrap --variant=minbase, this machine's release,
# from the Debian archive in this machine's apt sources) gets this machine's
# Node.js, its local certificate authorities (/usr/local/share/ca-certificates)
# and a clone of the current commit (uncommitted changes are not in it). Inside it, as root: ./scripts/setup.sh with this machine's network (and
# the web packages into npm's cache), then ./scripts/test.sh under CI=true (a
# missing tool fails instead of skipping) and the run command's headless path
# (its end-to-end test driving ./scripts/run.sh on the optimised build,
# QIRV_RUN_PRESET=linux) in a network namespace of their own with loopback
# only: nothing in there reaches this machine's routes, firewall or
# /etc/resolv.conf. Every mount (proc, sys, dev, dev/pts, a private /run) is
# made in a private mount namespace whose own root the fresh root becomes
# (pivot_root, so no test can find its way back to this machine's), undone at
# the end, also on Ctrl-C; then the root is removed.
#
#   QIRV_FRESH_DIR    where the root goes (default /var/tmp; about 15 GiB free)
#   QIRV_FRESH_KEEP=1 keep the root (its path is printed) for a look inside
#
# Logs and the summary: build/logs/fresh-machine/ of this checkout.
set -uo pipefail

say() { printf 'fresh-machine-check: %s\n' "$*"; }
die() {
  printf 'fresh-machine-check: %s\n' "$*" >&2
  exit 1
}

# --inside ROOT NET COMMAND [NAME=VALUE]...: runs in the private mount
# namespace (and, with NET=own, the network namespace) that unshare made for
# one phase; the assignments are its whole environment beside the basics.
if [ "${1:-}" = --inside ]; then
  root=$2 net=$3 cmd=$4
  shift 4
  mounted=()
  pivoted=
  undo() {
    local i m
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      m=${mounted[i]}
      if [ -n "$pivoted" ]; then
        m=${m#"$root"}
        [ -n "$m" ] || continue # the root itself goes with the namespace
      fi
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "fresh-machine-check: cannot unmount $m" >&2
    done
  }
  mnt() {
    mount "$@" || die "mount $* failed"
    mounted+=("${*: -1}")
  }
  trap undo EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The root a mount point of its own, as / is on a machine: `ip netns exec`
  # and the tests make / private or a slave, which fails on a plain folder.
  mnt --bind "$root" "$root"
  mnt --bind /proc "$root/proc"
  mnt --bind /sys "$root/sys"
  mnt --bind /dev "$root/dev"
  mnt --bind /dev/pts "$root/dev/pts"
  mnt -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  mnt -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
  mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
  if [ "$net" = own ]; then
    ip link set lo up || die "cannot bring up loopback in the check's network namespace"
  fi
  # The root becomes this mount namespace's own root and this machine's goes
  # out of it, rather than a chroot: a test that enters a mount namespace and
  # comes back (setns) lands at the namespace's root, which under chroot
  # would be this machine's.
  cd "$root" && pivot_root . . && umount -l . || die "cannot make $root the root of the check's namespace"
  pivoted=1
  cd /
  env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" \
    /bin/bash -c "$cmd"
  exit $?
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
self=$repo/scripts/fresh-machine-check.sh
logs=$repo/build/logs/fresh-machine
min_gib=15

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts, namespaces): run it as root or with sudo"
for tool in unshare chroot pivot_root mount ip git tar flock; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing on this machine"
done
commit=$(git -C "$repo" rev-parse HEAD) || die "$repo is not a git checkout"
suite=$(. /etc/os-release 2>/dev/null && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$suite" ] || die "this machine names no Debian release (VERSION_CODENAME in /etc/os-release)"
mirror=$("$repo/scripts/debian-mirror.sh" "$suite") ||
  die "no apt source to build the root from: add this machine's Debian archive to its apt sources, then run again"

node_bin=$(command -v node) || die "Node.js is missing: the check copies this machine's Node.js 20.19+ into the root"
node_bin=$(readlink -f "$node_bin")
node_version=$("$node_bin" -p 'process.versions.node') || die "$node_bin does not run"
command -v npm >/dev/null 2>&1 || die "npm is missing: the check copies this machine's Node.js and npm into the root"

parent=${QIRV_FRESH_DIR:-/var/tmp}
mkdir -p "$parent" || die "cannot make $parent"
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if [ -z "$free_kib" ] || ((free_kib < min_gib * 1024 * 1024)); then
  die "not enough free disk space in $parent: $((${free_kib:-0} / 1024 / 1024)) GiB free, about $min_gib GiB needed" \
    "(the root, three build trees, wine's prefix); free some or set QIRV_FRESH_DIR to a roomier folder"
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  say "debootstrap is missing: installing it (apt-get install debootstrap)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap; } ||
    die "debootstrap is missing and apt-get could not install it: install the package debootstrap, then run again"
fi

mkdir -p "$logs" || die "cannot make $logs"
# One check at a time per checkout: a second would write over the first's logs.
exec 9>"$logs/.lock"
flock -n 9 || die "another fresh-machine check of this checkout is running (lock $logs/.lock)"
rm -f "$logs"/*.log "$logs"/summary.txt
rm -rf "$logs/root-logs"
work=$(mktemp -d "$parent/qirv-fresh.XXXXXX") || die "cannot make a folder in $parent"
root=$work/root
mkdir "$root"

# Processes left inside the root (a test's daemon) would keep a namespace and
# its mounts alive: they go first, then the root, never through a mount.
cleanup() {
  local rc=$? p left
  trap - EXIT INT TERM
  case $rc in 130 | 143) say "stopped: ending what runs in the root, then removing it" ;; esac
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    left=
    for p in /proc/[0-9]*; do
      [ "$p/root" -ef "$root" ] 2>/dev/null && { kill -KILL "${p#/proc/}" 2>/dev/null; left=1; }
    done
    [ -z "$left" ] && break
    sleep 0.5
  done
  if awk -v r="$root" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    say "a mount under $root is left; unmounting it"
    umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null
  fi
  if awk -v r="$root" '$5 == r || index($5, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    say "mounts under $root remain: not removing $work" >&2
  elif [ -n "${QIRV_FRESH_KEEP:-}" ]; then
    say "the root stays in $root (QIRV_FRESH_KEEP)"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

phase_time() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS
say "commit $commit; Debian $suite from $mirror; Node.js $node_version; root in $root"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  say "note: this checkout has uncommitted changes; the check runs the commit only"

say "1/5 debootstrap --variant=minbase $suite (log: $logs/debootstrap.log)"
t=$SECONDS
# debootstrap mounts proc and sys in the root itself: in a mount namespace of
# its own they go with it, also when it is interrupted.
unshare --mount -- debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 || {
  tail -20 "$logs/debootstrap.log" >&2
  die "debootstrap failed (above; whole log $logs/debootstrap.log)"
}
debootstrap_time=$((SECONDS - t))

say "2/5 Node.js, the clone, no services started by packages"
# Packages must not start their services (dnsmasq, ocserv) in a root without an
# init; 101 is "action not allowed".
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
# Name resolution for apt and npm: a copy; this machine's file is only read.
rm -f "$root/etc/resolv.conf" && cp -L /etc/resolv.conf "$root/etc/resolv.conf" || die "cannot copy resolv.conf"
# This machine's own certificate authorities (a network that inspects TLS
# needs them for npm): ca-certificates takes them in when setup installs it.
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates" &&
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" ||
    die "cannot copy /usr/local/share/ca-certificates into the root"
fi
grep -qs localhost "$root/etc/hosts" || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# Node.js as installed here, by its layout rather than a package's file list
# (npm updates itself in place): the binary, the global modules (npm, corepack
# and any other), their commands beside node, the headers.
prefix=$(dirname "$(dirname "$node_bin")")
{
  printf '%s\n' "$node_bin"
  for f in "$prefix"/bin/*; do
    [ -L "$f" ] && [[ "$(readlink -f "$f")" == "$prefix/lib/node_modules/"* ]] && printf '%s\n' "$f"
  done
  for f in "$prefix/lib/node_modules" "$prefix/include/node"; do
    [ -e "$f" ] && printf '%s\n' "$f"
  done
} | tar -cf - -T - 2>/dev/null | tar -xpf - -C "$root" || die "cannot copy Node.js from $prefix into the root"
for f in "$root$prefix"/bin/*; do
  [ -e "$root/usr/local/bin/${f##*/}" ] || [ -e "$root/usr/bin/${f##*/}" ] || ln -s "${f#"$root"}" "$root/usr/local/bin/${f##*/}"
done
chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin node -p 'process.versions.node' >/dev/null ||
  die "the copied Node.js does not run inside the root"
git clone -q --no-hardlinks "$repo" "$root/root/qirv" && git -C "$root/root/qirv" checkout -q --detach "$commit" ||
  die "cannot clone $repo at $commit into the root"

say "3/5 ./scripts/setup.sh, then npm ci into npm's cache (this machine's network; log: $logs/setup.log)"
t=$SECONDS
# The way out this machine's programs use: its proxy settings, and the
# authorities Node.js is told of (it reads its own list, not the system's).
net_env=()
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY NODE_EXTRA_CA_CERTS; do
  [ -n "${!name:-}" ] && net_env+=("$name=${!name}")
done
unshare --mount -- "$self" --inside "$root" host \
  'cd /root/qirv && ./scripts/setup.sh && cd web && npm ci --no-audit --no-fund --loglevel=error' \
  "${net_env[@]}" 2>&1 | tee "$logs/setup.log"
setup_rc=${PIPESTATUS[0]}
setup_time=$((SECONDS - t))
installed=$(grep -oE '^setup: installing [0-9]+ packages' "$logs/setup.log" | grep -oE '[0-9]+')

test_rc=- test_time=0 run_rc=- run_time=0
if [ "$setup_rc" -eq 0 ]; then
  say "4/5 ./scripts/test.sh (CI=true, own network namespace; log: $logs/test.log)"
  t=$SECONDS
  unshare --mount --net -- "$self" --inside "$root" own \
    'cd /root/qirv && CI=true npm_config_offline=true ./scripts/test.sh' 2>&1 | tee "$logs/test.log"
  test_rc=${PIPESTATUS[0]}
  test_time=$((SECONDS - t))

  say "5/5 the run command's headless path: ./scripts/run.sh on build/linux, driven by its end-to-end test (log: $logs/run.log)"
  t=$SECONDS
  unshare --mount --net -- "$self" --inside "$root" own \
    'cd /root/qirv && CI=true QIRV_RUN_PRESET=linux ctest --preset linux-asan -R "^e2e_run\." --output-on-failure' \
    2>&1 | tee "$logs/run.log"
  run_rc=${PIPESTATUS[0]}
  run_time=$((SECONDS - t))
else
  say "setup failed: no build, no tests"
fi
cp -a "$root/root/qirv/build/logs" "$logs/root-logs" 2>/dev/null

summary_line() { grep -E "$1" "$2" 2>/dev/null | tail -1; }
{
  echo "commit $commit, Debian $suite, Node.js $node_version, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "debootstrap: $(phase_time "$debootstrap_time")"
  echo "setup: exit $setup_rc, ${installed:-0} packages installed, $(phase_time "$setup_time")"
  echo "test command: exit $test_rc, $(phase_time "$test_time")"
  echo "  linux:   $(summary_line '^[0-9]+% tests passed' "$logs/root-logs/linux-ctest.log")"
  echo "  windows: $(summary_line '^[0-9]+% tests passed' "$logs/root-logs/windows-ctest.log")"
  echo "  $(summary_line '^web: ' "$logs/root-logs/web-test.log")"
  echo "run command (headless, build/linux): exit $run_rc, $(phase_time "$run_time")"
  echo "  $(summary_line '^[0-9]+% tests passed' "$logs/run.log")"
  echo "total: $(phase_time $((SECONDS - started)))"
} >"$logs/summary.txt"
echo
say "summary ($logs/summary.txt):"
cat "$logs/summary.txt"
[ "$setup_rc" = 0 ] && [ "$test_rc" = 0 ] && [ "$run_rc" = 0 ]
