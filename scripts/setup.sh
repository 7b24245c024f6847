#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and unpacks the
# Debian source packages we build ourselves. Safe to run again: apt-get runs
# only when a package is missing. Node.js 20.19 or newer must be installed
# already (Debian 12's own is older). Whatever fails ends with a line saying
# what failed and what to do.
set -euo pipefail
here=$(dirname "$0")

# The line every failure ends with; anything unforeseen still gets one.
reported=
fail() {
  reported=1
  echo "setup: FAILED: $1" >&2
  echo "setup: $2" >&2
  exit 1
}
trap 'rc=$?; [ "$rc" -eq 0 ] || [ -n "$reported" ] ||
  echo "setup: FAILED (exit $rc); see the messages above, then run ./scripts/setup.sh again" >&2' EXIT

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # header-only libraries (both targets)
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libstb-dev
  # Linux libraries
  libgcrypt20-dev libcurl4-openssl-dev libsecret-1-dev libbrotli-dev
  # the engine's name lookups (c-ares; the Windows build compiles its source package)
  libc-ares-dev
  # tests
  googletest libgtest-dev libgmock-dev libssl-dev openssl
  # the window host: GTK 3 and WebKitGTK 4.1
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests: a real window under Xvfb, read back and photographed
  xvfb xdotool x11-utils imagemagick
  # tests: a private Secret Service on its own session bus
  dbus-daemon python3-dbus python3-gi
  # tests: the kill switch inside network namespaces
  nftables iproute2 iputils-ping
  # the external VPN programs the engine runs, and ocserv as the test server
  # of OpenConnect (label netns)
  openvpn openconnect ocserv
  # micro-benchmarks
  libbenchmark-dev
  # tests and benchmark: a real WireGuard peer in network namespaces (label netns, bench)
  wireguard-go wireguard-tools iperf3
  # tests and benchmark: a real Shadowsocks server (loopback, namespaces; ss-local for the
  # benchmark's SOCKS path) and a DNS server behind it
  shadowsocks-libev dnsmasq curl
  # the run command's local road: the page behind the tunnel, fetched from the terminal
  curl
  # tests: the window end-to-end test asks the window to close as a window manager does
  libx11-6
  # tests: the scripted browser of the Google sign-in
  curl
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64 mingw-w64-tools libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  wine wine64 libwine
  # the Windows package: wixl builds it, msitools' msibuild and msiinfo edit and read it
  wixl msitools
  # the host-side HTTPS server of the Windows tests under wine
  python3
  # web user interface: its flow tests drive Debian's Chromium (Node.js is
  # checked below: Debian 12's own is too old)
  chromium
)

# Some packages serve several purposes above: each is asked for once.
declare -A listed=()
unique=()
for p in "${packages[@]}"; do
  [ -n "${listed[$p]:-}" ] || { listed[$p]=1; unique+=("$p"); }
done
packages=("${unique[@]}")

# Node.js first: without it nothing can be built, so say so before installing.
node_help="install Node.js 20.19 or newer (e.g. from nodejs.org or NodeSource; Debian 12's nodejs is 18) so that node and npm on PATH are that version, then run ./scripts/setup.sh again"
command -v node >/dev/null 2>&1 || fail "Node.js is missing (the web interface is built with it)" "$node_help"
node_version=$(node -p 'process.versions.node' 2>/dev/null) || node_version=unknown
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ! [[ "$node_major" =~ ^[0-9]+$ && "$node_minor" =~ ^[0-9]+$ ]] ||
   ((node_major < 20 || (node_major == 20 && node_minor < 19))); then
  fail "Node.js $node_version ($(command -v node)) is too old; 20.19 or newer is required" "$node_help"
fi
command -v npm >/dev/null 2>&1 || fail "npm is missing (Node.js $node_version has none on PATH)" "$node_help"

# One query for all (one per package takes seconds, and run.sh calls this each
# time). dpkg-query fails when it knows a name not at all: such a package is
# missing like any other, so its status is not an error here.
status=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null) || true
installed=" $(awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }' <<<"$status")"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || fail "installing needs root, and sudo is missing" \
      "run ./scripts/setup.sh as root"
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq ||
    fail "apt-get update (exit $?)" "check the machine's apt sources and its network (apt-get's messages above), then run ./scripts/setup.sh again"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" ||
    fail "apt-get install of ${missing[*]} (exit $?)" "see apt-get's messages above (a package unknown to the apt sources, a full disk, a held lock), then run ./scripts/setup.sh again"
else
  echo "setup: all ${#packages[@]} packages present"
fi

# Debian source packages we build ourselves: brotli's decoder and c-ares for
# the Windows cross build, and lwIP, the Shadowsocks tunnel's TCP/IP stack, for
# both targets.
for source in brotli c-ares lwip; do
  "$here/fetch-$source-source.sh" ||
    fail "Debian source package $source (scripts/fetch-$source-source.sh, exit $?)" "it needs apt-get source: a deb-src entry (added for the Debian archive in the apt sources) and the network; see its message above, then run ./scripts/setup.sh again"
done
