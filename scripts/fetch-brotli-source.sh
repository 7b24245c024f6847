#!/usr/bin/env bash
# Unpacks Debian's brotli source package into build/third_party/brotli for the
# Windows cross build (Debian ships no mingw build of it). Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/third_party/brotli
[ -f "$dest/c/dec/decode.c" ] && exit 0

src_list=/etc/apt/sources.list.d/qirv-debian-src.sources
if ! apt-get source --print-uris -qq brotli >/dev/null 2>&1; then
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
(cd "$work" && apt-get source --download-only -qq brotli >/dev/null 2>&1)
orig=$(ls "$work"/brotli_*.orig.tar.* | head -1)
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1
[ -f "$dest/c/dec/decode.c" ] || { echo "fetch-brotli-source: unexpected layout in $orig" >&2; exit 1; }
echo "fetch-brotli-source: $(basename "$orig") unpacked into $dest"
