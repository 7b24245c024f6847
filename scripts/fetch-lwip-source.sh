#!/usr/bin/env bash
# Unpacks Debian's lwIP source package into build/third_party/lwip: the
# user-space TCP/IP stack of the Shadowsocks tunnel, built here for both
# targets with our own options (Debian's binary package has fixed options
# that do not fit). Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/third_party/lwip
[ -f "$dest/src/core/tcp_in.c" ] && exit 0

src_list=/etc/apt/sources.list.d/qirv-debian-src.sources
if ! apt-get source --print-uris -qq lwip >/dev/null 2>&1; then
  . /etc/os-release
  cat >"$src_list" <<EOS
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
  apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq lwip >/dev/null 2>&1)
orig=$(ls "$work"/lwip_*.orig.tar.* | head -1)
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1
[ -f "$dest/src/core/tcp_in.c" ] || { echo "fetch-lwip-source: unexpected layout in $orig" >&2; exit 1; }
echo "fetch-lwip-source: $(basename "$orig") unpacked into $dest"
