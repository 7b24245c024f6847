#!/usr/bin/env bash
# Unpacks Debian's lwIP source package into build/third_party/lwip: the
# user-space TCP/IP stack of the Shadowsocks tunnel, built here for both
# targets with our own options (Debian's binary package has fixed options
# that do not fit). Idempotent.
exec "$(dirname "$0")/fetch-debian-source.sh" lwip src/core/tcp_in.c
