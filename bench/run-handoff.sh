#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The argument sets ($big, $paced, $args...) are split into words on purpose.
# shellcheck disable=SC2086
#
# Runs the hand-off benchmark's matrix and prints ratios against tee ! queue
# measured in the same run (bench/handoff-ratios.py does the tables).
#
#   sh bench/run-handoff.sh [BUILD_DIR]       (default: build)
#
# Environment:
#   SECS=2        measured seconds per run (after the warm-up)
#   RUNS=1        repetitions of the whole matrix; the tables take medians
#   QUICK=1       only the rows that decide the goals (about a third)
#   TASKSET="taskset -c 0-7"   run every case under this prefix
#   OUT=FILE      where the CSV goes (default BUILD_DIR/handoff.csv)
#
# Every case is one process: the cache is one object per process, and its
# "max-size" and "directory" are set before the first buffer. The variants
# of one scenario run back to back, so that they see the same machine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
bin="$build/bench/bench_handoff"
secs=${SECS:-2}
runs=${RUNS:-1}
out=${OUT:-$build/handoff.csv}
log="${out%.csv}.log"
taskset=${TASKSET:-}

if [ ! -x "$bin" ]; then
  echo "no $bin: build first (ninja -C $build)" >&2
  exit 1
fi

peers="tee app"
if gst-inspect-1.0 proxysink >/dev/null 2>&1; then
  peers="tee proxy app"
else
  echo "proxysink is missing (Debian package gstreamer1.0-plugins-bad):" \
    "the proxy column stays empty" >&2
fi

# Machine facts for the README: the numbers only mean something as ratios.
tmpdev=$(df -P /tmp | awk 'NR == 2 { print $1 }')
ra=""
if [ -b "$tmpdev" ]; then
  ra=$(cat "/sys/class/block/$(basename "$(readlink -f "$tmpdev")")/queue/read_ahead_kb" 2>/dev/null || true)
fi
echo "# $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load $(cut -d' ' -f1-3 /proc/loadavg)"
fstype() { { findmnt -n -o FSTYPE --target "$1" 2>/dev/null || stat -f -c %T "$1"; } | head -1; }
echo "# /tmp on $(fstype /tmp) ($tmpdev${ra:+, read_ahead_kb $ra}), /dev/shm on $(fstype /dev/shm), kernel $(uname -r)"
echo "# $secs s measured per case, $runs run(s), CSV in $out, messages in $log"

: >"$log"
"$bin" --header-only >"$out"

# one case: the variants to run ("all", or a list of peers and cache
# columns), its label, then the arguments of the scenario. Throughput,
# latency and CPU come from runs without the system-call counters (they slow
# every context switch down); a second, shorter pass counts the calls.
run_case() {
  which=$1; label=$2; shift 2
  case "$which" in
    all) list="$peers cache:proposal: cache:proposal:/dev/shm cache:pool: cache:pool:/dev/shm" ;;
    *) list=$which ;;
  esac
  for v in $list; do
    case "$v" in
      cache:*)
        alloc=$(echo "$v" | cut -d: -f2); dir=$(echo "$v" | cut -d: -f3)
        args="--variant=cache --alloc=$alloc ${dir:+--directory=$dir}" ;;
      proxy)
        case " $peers " in *" proxy "*) ;; *) continue ;; esac
        args="--variant=proxy --alloc=pool" ;;
      *) args="--variant=$v --alloc=pool" ;;
    esac
    $taskset "$bin" --label="$label" --seconds="$secs" $counting $args "$@" \
      >>"$out" 2>>"$log" || echo "# $label $v did not end cleanly (see $log)" >&2
  done
}

big="--size=3145728 --touch=pages --drop-method=none --max-size=201326592"
paced="--mode=paced --rate=1000 --warmup-seconds=1"
sweep="tee app cache:proposal: cache:proposal:/dev/shm"
counted="tee cache:proposal: cache:proposal:/dev/shm cache:pool:"

r=0
while [ "$r" -lt "$runs" ]; do
  r=$((r + 1))
  echo "# run $r of $runs" >&2
  counting=--no-syscalls
  run_case all flood-4k-1r --readers=1
  run_case all flood-4k-8r --readers=8
  run_case all flood-3m-8r-pages-none --readers=8 $big
  run_case all paced-4k-8r --readers=8 $paced
  if [ "${QUICK:-0}" != 1 ]; then
    for n in 2 4 16 32; do
      run_case "$sweep" "flood-4k-${n}r" --readers="$n"
    done
    run_case all flood-3m-1r-pages-none --readers=1 $big
    run_case "$sweep" paced-4k-1r --readers=1 $paced
    run_case "$sweep" paced-4k-32r --readers=32 $paced
  fi
  counting=
  run_case "$counted" flood-4k-1r --readers=1
  run_case "$counted" flood-4k-8r --readers=8
  run_case "$counted" flood-3m-8r-pages-none --readers=8 $big
  run_case "$counted" paced-4k-8r --readers=8 $paced
done

python3 "$top/bench/handoff-ratios.py" "$out"
