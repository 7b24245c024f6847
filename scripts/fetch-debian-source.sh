#!/usr/bin/env bash
# Unpacks the upstream tarball of a Debian source package into
# build/third_party/<package>, for libraries we build ourselves. Idempotent:
# nothing happens once <marker> (a file inside the tree) exists. When apt
# knows no source for it, a deb-src entry is added for the Debian archive this
# machine already installs from (its apt sources; see debian-mirror.sh).
# With --debian-patches the tree is Debian's own (dpkg-source -x, as apt-get
# source makes it): the upstream sources with Debian's patches applied, for a
# library whose Debian patches fix security faults.
#
#   scripts/fetch-debian-source.sh PACKAGE MARKER [--debian-patches]
set -euo pipefail
cd "$(dirname "$0")/.."
package=$1
marker=$2
patched=${3:-}
dest=build/third_party/$package
[ -f "$dest/$marker" ] && exit 0

fail() {
  echo "fetch-debian-source: $package: $*" >&2
  exit 1
}
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

src_list=/etc/apt/sources.list.d/qirv-debian-src.sources
if ! apt-get source --print-uris -qq "$package" >/dev/null 2>&1; then
  mirror=$(scripts/debian-mirror.sh) || fail "apt has no source for it and no Debian archive to add a deb-src entry for"
  suite=$(. /etc/os-release && printf '%s' "$VERSION_CODENAME")
  signed_by=
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
    signed_by="Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  echo "fetch-debian-source: adding a deb-src entry for $mirror $suite main ($src_list)"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n%s\n' "$mirror" "$suite" "$signed_by" |
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null || fail "cannot write $src_list (run as root)"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq || fail "apt-get update failed"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq "$package" >"$work/apt.log" 2>&1) || {
  cat "$work/apt.log" >&2
  fail "apt-get source --download-only failed (above)"
}
if [ "$patched" = --debian-patches ]; then
  dsc=$(ls "$work"/"${package}"_*.dsc 2>/dev/null | head -1)
  [ -n "$dsc" ] || fail "apt-get source gave no ${package}_*.dsc"
  # apt checked the files against the archive's signed index already.
  dpkg-source --no-check -x "$dsc" "$work/tree" >"$work/dpkg-source.log" 2>&1 || {
    cat "$work/dpkg-source.log" >&2
    fail "dpkg-source -x $(basename "$dsc") failed (above)"
  }
  [ -f "$work/tree/$marker" ] || fail "unexpected layout in $(basename "$dsc"): no $marker"
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$work/tree" "$dest"
  echo "fetch-debian-source: $(basename "$dsc") with Debian's patches unpacked into $dest"
  exit 0
fi
orig=$(ls "$work"/"${package}"_*.orig.tar.* 2>/dev/null | head -1)
[ -n "$orig" ] || fail "apt-get source gave no upstream tarball (${package}_*.orig.tar.*)"
mkdir -p "$dest"
tar -xf "$orig" -C "$dest" --strip-components=1 || fail "cannot unpack $orig"
[ -f "$dest/$marker" ] || fail "unexpected layout in $(basename "$orig"): no $marker"
echo "fetch-debian-source: $(basename "$orig") unpacked into $dest"
