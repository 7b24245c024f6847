#!/usr/bin/env bash
# Prints the address of the Debian archive this machine already installs from:
# the first URI of an enabled `deb` entry for its release's own suite with the
# component main, in the apt sources (one-line sources.list and deb822
# .sources alike; apt's own parser reads them). Exit 1 with a message when
# there is none.
#
#   scripts/debian-mirror.sh [SUITE]      SUITE: default this machine's codename
set -euo pipefail

suite=${1:-}
if [ -z "$suite" ] && [ -r /etc/os-release ]; then
  suite=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
fi
if [ -z "$suite" ]; then
  echo "debian-mirror: this machine names no Debian release (VERSION_CODENAME in /etc/os-release)" >&2
  exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "debian-mirror: apt-get is missing: this is not a Debian machine" >&2
  exit 1
fi

# --no-release-info: the entries as configured, whether or not apt-get update
# has fetched their lists yet.
uri=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(REPO_URI)' 2>/dev/null |
  awk -v suite="$suite" '$1 == "deb" && $2 == suite && $3 == "main" && $4 ~ /^(https?|file):/ { print $4; exit }')
if [ -z "$uri" ]; then
  echo "debian-mirror: no Debian archive in the apt sources: no enabled \"deb\" entry for suite $suite with" \
    "component main (in /etc/apt/sources.list or /etc/apt/sources.list.d/*.list, *.sources);" \
    "add the one this machine should install from and run again" >&2
  exit 1
fi
printf '%s\n' "${uri%/}"
