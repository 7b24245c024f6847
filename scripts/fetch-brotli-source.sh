#!/usr/bin/env bash
# Unpacks Debian's brotli source package into build/third_party/brotli for the
# Windows cross build (Debian ships no mingw build of it). Idempotent.
exec "$(dirname "$0")/fetch-debian-source.sh" brotli c/dec/decode.c
