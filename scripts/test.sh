#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Builds the library and runs the whole test suite twice: a plain build with
# warnings as errors, and an AddressSanitizer + UndefinedBehaviorSanitizer
# build. Installs what is missing first. Safe to run again; fast the second
# time.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sh scripts/install-deps.sh

setup() {
  dir="$1"; shift
  if [ -f "$dir/build.ninja" ]; then
    meson configure "$dir" "$@" >/dev/null
  else
    meson setup "$dir" "$@"
  fi
}

# Test binaries run side by side, each running a few cases at a time.
cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores / 4))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 4 ] && jobs=4

status=0
run_suite() {
  dir="$1"
  ninja -C "$dir"
  if ! meson test -C "$dir" --print-errorlogs --num-processes "$jobs"; then
    status=1
  fi
}

setup build -Dwerror=true -Db_sanitize=none
run_suite build

setup build-asan -Dwerror=true -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debug
run_suite build-asan

python3 scripts/summarize-tests.py build build-asan
exit $status
