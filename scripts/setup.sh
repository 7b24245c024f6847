#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # header-only libraries (both targets)
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libstb-dev
  # Linux libraries
  libgcrypt20-dev libcurl4-openssl-dev libsecret-1-dev libbrotli-dev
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
  # the host-side HTTPS server of the Windows tests under wine
  python3
  # web user interface: its flow tests drive Debian's Chromium; Node.js 20.19+
  # is required (Debian's own nodejs is older: see README)
  chromium
)

# One query for all (one per package takes seconds, and run.sh calls this each time).
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# Windows cross build: brotli's decoder from Debian's source package.
"$(dirname "$0")/fetch-brotli-source.sh"
# Both targets: lwIP, the Shadowsocks tunnel's TCP/IP stack, from Debian's source package.
"$(dirname "$0")/fetch-lwip-source.sh"
# The web build needs node and npm; Debian's packages serve when no newer
# Node.js is installed (scripts/test-web.sh then reports the version as too old).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends nodejs npm
fi
