#!/usr/bin/env bash
# Unpacks the upstream tarball of a Debian source package into
# build/third_party/<package>, for libraries we build ourselves. Idempotent:
# nothing happens once <marker> (a file inside the tree) exists.
#
#   scripts/fetch-debian-source.sh PACKAGE MARKER
set -euo pipefail
cd "$(dirname "$0")/.."
package=$1
marker=$2
dest=build/third_party/$package
[ -f "$dest/$marker" ] && exit 0

src_list=/etc/apt/sources.list.d/qirv-debian-src.sources
if ! apt-get source --print-uris -qq "$package" >/dev/null 2>&1; then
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
(cd "$work" && apt-get source --download-only -qq "$package" >/dev/null 2>&1)
orig=$(ls "$work"/"${package}"_*.orig.tar.* | head -1)
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1
[ -f "$dest/$marker" ] || { echo "fetch-debian-source: unexpected layout in $orig" >&2; exit 1; }
echo "fetch-debian-source: $(basename "$orig") unpacked into $dest"
