#!/usr/bin/env bash
# Unpacks Debian's c-ares source package, Debian's patches applied, into
# build/third_party/c-ares for the Windows cross build (Debian ships no mingw
# build of it; Linux links Debian's libc-ares). Idempotent.
exec "$(dirname "$0")/fetch-debian-source.sh" c-ares src/lib/ares_process.c --debian-patches
