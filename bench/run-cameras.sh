#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The argument sets are split into words on purpose.
# shellcheck disable=SC2086
#
# Runs the camera benchmark for the cache and for tee and queues, one after
# the other in every round (in a random order), and prints the CSV lines;
# bench/camera-ratios.py pairs the rounds (ratios against tee, 95 % interval).
#
#   sh bench/run-cameras.sh [BUILD_DIR] [-- ARGS]     (default: build)
#
# Environment:
#   CAMERAS="64 256"   the numbers of cameras
#   ROUNDS=3           rounds per number
#   TASKSET="taskset -c 0-6"   run every case under this prefix
#   BASE=DIR           another build (the commit before a change): its cache
#                      runs in the same rounds, its lines as variant cache-base
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
[ $# -ge 1 ] && shift
[ $# -ge 1 ] && [ "$1" = "--" ] && shift
bin="$build/bench/bench_cameras"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }
variants="cache tee"
if [ -n "${BASE:-}" ]; then
  case "$BASE" in /*) ;; *) BASE="$top/$BASE" ;; esac
  [ -x "$BASE/bench/bench_cameras" ] || { echo "no $BASE/bench/bench_cameras" >&2; exit 1; }
  variants="cache tee cache-base"
fi
taskset=${TASKSET:-}
header=--header
for n in ${CAMERAS:-64 256}; do
  r=0
  while [ "$r" -lt "${ROUNDS:-3}" ]; do
    r=$((r + 1))
    # The variants in a random order.
    order=$(for v in $variants; do
      echo "$(od -An -N2 -tu2 /dev/urandom) $v"
    done | sort -n | awk '{print $NF}')
    for v in $order; do
      if [ "$v" = cache-base ]; then
        out=$($taskset "$BASE/bench/bench_cameras" --variant=cache \
          --cameras="$n" $header "$@" 2>/dev/null) ||
          echo "# $v with $n cameras did not end cleanly" >&2
        printf '%s\n' "$out" | sed 's/^cache,/cache-base,/'
      else
        $taskset "$bin" --variant="$v" --cameras="$n" $header "$@" 2>/dev/null ||
          echo "# $v with $n cameras did not end cleanly" >&2
      fi
      header=
    done
  done
done
