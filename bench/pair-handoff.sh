#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The argument sets are split into words on purpose.
# shellcheck disable=SC2086
#
# A/B comparison of two builds, or of two settings of one build, with the
# hand-off benchmark, for machines whose speed drifts from run to run.
# Every round runs A and B once each, back to back in a random order, and
# takes B/A of that round; the result is the geometric mean of those
# ratios with its 95 % interval. A drift of the machine moves both runs of
# a round alike, so it drops out of the ratio, and the interval tells
# whether a difference is there at all.
#
#   sh bench/pair-handoff.sh [-n ROUNDS] [-a "ARGS"] [-b "ARGS"] \
#       BUILD_A [BUILD_B] [-- COMMON ARGS]
#
#   -n  rounds (default 30)
#   -a  arguments only A's runs get (default none); -b the same for B
#   BUILD_B defaults to BUILD_A: then -a and -b make the difference.
#   COMMON ARGS go to every run, after the defaults
#   "--variant=cache --seconds=1 --no-syscalls".
#
# Environment: TASKSET="taskset -c 0-5" runs every case under this prefix.
#
# Example, the store's size in the one-reader flood:
#   sh bench/pair-handoff.sh -n 40 -a --max-size=20971520 \
#       -b --max-size=1048576 build -- --readers=1 --drop-method=none
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=30
args_a=""
args_b=""
while getopts n:a:b: opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    a) args_a=$OPTARG ;;
    b) args_b=$OPTARG ;;
    *) sed -n '/^# A\/B/,/^set -eu/p' "$0" | sed 's/^# \{0,1\}//;$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "pair-handoff: no build directory" >&2; exit 2; }
abs() { case "$1" in /*) echo "$1" ;; *) echo "$top/$1" ;; esac; }
build_a=$(abs "$1")
shift
build_b=$build_a
if [ $# -ge 1 ] && [ "$1" != "--" ]; then
  build_b=$(abs "$1")
  shift
fi
[ $# -ge 1 ] && [ "$1" = "--" ] && shift
for b in "$build_a" "$build_b"; do
  [ -x "$b/bench/bench_handoff" ] ||
    { echo "pair-handoff: no $b/bench/bench_handoff: build first" >&2; exit 1; }
done
taskset=${TASKSET:-}
common="--variant=cache --seconds=1 --no-syscalls $*"

# One run; prints buffers/s and CPU per buffer, or nothing when it failed.
one() {
  $taskset "$1/bench/bench_handoff" $common $2 2>/dev/null |
    awk -F, '$NF == "ok" { print $18, $26 }'
}

i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  if [ $(( $(od -An -N1 -tu1 /dev/urandom) % 2 )) -eq 0 ]; then
    a=$(one "$build_a" "$args_a")
    b=$(one "$build_b" "$args_b")
  else
    b=$(one "$build_b" "$args_b")
    a=$(one "$build_a" "$args_a")
  fi
  [ -n "$a" ] && [ -n "$b" ] && echo "$a $b"
done | python3 -c '
import math
import statistics
import sys

rounds = [[float(x) for x in line.split()] for line in sys.stdin if line.strip()]
if len(rounds) < 2:
    sys.exit("pair-handoff: fewer than two rounds ended cleanly")


def ratio(index_a, index_b, name):
    logs = [math.log(r[index_b] / r[index_a]) for r in rounds]
    mean = statistics.mean(logs)
    half = 2 * statistics.stdev(logs) / math.sqrt(len(logs))
    print("%s: B/A %.3f (95 %% interval %.3f to %.3f); medians A %.4g, B %.4g"
          % (name, math.exp(mean), math.exp(mean - half), math.exp(mean + half),
             statistics.median(r[index_a] for r in rounds),
             statistics.median(r[index_b] for r in rounds)))


print("%d rounds" % len(rounds))
ratio(0, 2, "buffers/s")
ratio(1, 3, "CPU us per buffer")
'
