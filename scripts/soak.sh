#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Soak run: the stress test (tests/test_stress.cpp) for a long time, with the
# process sampled from outside: resident memory, open descriptors, memory
# mappings and the bytes allocated to the cache's backing files, one line per
# interval, and at the end the slope of the resident memory after warm-up.
#
#   sh scripts/soak.sh [-t seconds] [-i interval] [-w warm-up] [-b build-dir]
#                      [-r readers] [-R rate] [-a actions] [-s seed] [-l log]
#                      [-d directory] [-T trim] [-S] [-A arenas] [-F] [-h]
#
#   -t  how long the stress program runs (default 600 s)
#   -i  seconds between samples (default 10)
#   -w  seconds of warm-up left out of the slope (default: a fifth of the
#       run, at most 120)
#   -b  build directory that holds tests/test_stress (default: build)
#   -r  readers (default 64); -R buffers per second of each of the two
#       writers (default 500, so 1 kHz in all); -a random actions per second, 0 for
#       streaming only (default 40); -s seed (default 1)
#   -l  where the stress program's own output goes (default: a temporary
#       file, kept and named at the end)
#   -d  where the backing files are made (default: the temporary directory;
#       /dev/shm takes the disk's page-cache costs out of the writer's path)
#   -T  seconds between calls of malloc_trim in the program (default 0,
#       none): with it, growth that remains is memory in use, not freed
#       memory that glibc's malloc keeps
#   -S  run the program with G_SLICE=always-malloc: GLib (before 2.76)
#       then keeps no freed slices of its own, so with -T what is left of
#       the growth is memory in use
#   -A  run the program with MALLOC_ARENA_MAX set to this many arenas
#       (glibc's default is eight per core, and every thread that allocates
#       while the others hold theirs gets one)
#   -F  keep "max-size" at its first, highest value (the actions change
#       it by default): the cache then fills once, as a recorder's does
#   -h  this text
#
# What the figures mean: rss is anon + file + shmem. "file" (or "shmem"
# with -d /dev/shm) is the backing files' pages mapped in the process (and
# the program's libraries): the cache's own data, bounded by "max-size",
# rising and falling as the cache fills and prunes, so rss swings by
# megabytes between samples and its slope says little on its own. "anon" is
# the heap and the threads' stacks: a leak shows there. fds and maps must
# stay flat, with maps going up and down with the regions of backing file in
# use; backing is bounded by "max-size" and what readers hold. threads counts
# the process's threads: readers that restart end streaming threads and
# start new ones.
#
# The program itself reports at every interval what malloc has handed out
# and not had back ("heap in use", over all arenas, GLib's slices included)
# and what it keeps free: a leak raises the first. Each stored buffer keeps
# about a kilobyte of records on the heap (buffer, memory, list node), so
# the heap in use follows the number of buffers stored, and GLib's slices
# and glibc's arenas keep the pages of the highest number so far: anon
# grows in steps whenever the cache holds more buffers than ever before.
# Under the random "max-size" changes new highs come rarer and rarer, up to
# what a full cache at the highest "max-size" needs; with -F the cache
# fills once and the heap in use stays flat after that. What anon still
# gains then is free memory that malloc keeps in its arenas (one per thread
# that allocates at the same time as others): "heap kept free" grows by as
# much, and the summary gives the slope of anon beyond it. -S with -T shows
# the same with GLib's slices and the kept pages out of the way; a heap
# profiler such as heaptrack shows the live heap directly.
#
# The exit status is the stress program's: its checks run at the end of
# the soak as in the short run. The environment passes on to the program:
# G_SLICE=always-malloc shows what GLib's slice allocator (before GLib 2.76)
# adds to the growth, MALLOC_ARENA_MAX what glibc's per-thread arenas do.
set -eu

seconds=600
interval=10
warmup=
build=build
readers=64
rate=500
actions=40
seed=1
log=
dir=
trim=0
sizes=1

usage () {
  awk 'NR > 1 && /^set -eu/ { exit } NR > 1' "$0"
}

while getopts t:i:w:b:r:R:a:s:l:d:T:SA:Fh opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    i) interval=$OPTARG ;;
    w) warmup=$OPTARG ;;
    b) build=$OPTARG ;;
    r) readers=$OPTARG ;;
    R) rate=$OPTARG ;;
    a) actions=$OPTARG ;;
    s) seed=$OPTARG ;;
    l) log=$OPTARG ;;
    d) dir=$OPTARG ;;
    T) trim=$OPTARG ;;
    S) G_SLICE=always-malloc; export G_SLICE ;;
    A) MALLOC_ARENA_MAX=$OPTARG; export MALLOC_ARENA_MAX ;;
    F) sizes=0 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

if [ -z "$warmup" ]; then
  warmup=$((seconds / 5))
  [ "$warmup" -gt 120 ] && warmup=120
fi

program=$build/tests/test_stress
if [ ! -x "$program" ]; then
  echo "soak: $program not found; build first (ninja -C $build)" >&2
  exit 2
fi
[ -n "$log" ] || log=$(mktemp "${TMPDIR:-/tmp}/soak-XXXXXX.log")
samples=$(mktemp "${TMPDIR:-/tmp}/soak-samples-XXXXXX")
# A copy of the program runs, so that a rebuild during the soak does not
# touch it.
copy=$(mktemp "${TMPDIR:-/tmp}/soak-test_stress-XXXXXX")
cp "$program" "$copy"
chmod 700 "$copy"

# The test binary's own environment (private registry, no plugin path, and
# for a sanitizer build the leak suppressions of what GLib keeps for the
# life of the process), as meson sets it for the test command. The
# suppressions match only on whole stacks, which GLib's frames need the
# slow unwinder for: a sanitizer build runs the soak several times slower.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=8} \
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/lsan.supp:print_suppressions=0} \
GST_REGISTRY_1_0=$build/tests/registry.bin \
GST_PLUGIN_PATH_1_0= \
CACHE_TEST_IN_PROCESS=1 \
CACHE_STRESS_SECONDS=$seconds \
CACHE_STRESS_READERS=$readers \
CACHE_STRESS_RATE=$rate \
CACHE_STRESS_ACTIONS=$actions \
CACHE_STRESS_SEED=$seed \
CACHE_STRESS_REPORT=$interval \
CACHE_STRESS_DIR=$dir \
CACHE_STRESS_TRIM=$trim \
CACHE_STRESS_SIZES=$sizes \
  "$copy" >"$log" 2>&1 &
pid=$!

stop_child () {
  kill "$pid" 2>/dev/null || true
}
trap stop_child INT TERM

status_kb () {
  awk -v k="$1:" '$1 == k { print $2; found = 1 } END { if (!found) print 0 }' \
    "/proc/$pid/status" 2>/dev/null || echo 0
}

# Bytes allocated on disk to the backing files: the unnamed (deleted) files
# the process holds open.
backing_kb () {
  total=0
  for fd in /proc/"$pid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in
      *"(deleted)")
        blocks=$(stat -L -c '%b %B' "$fd" 2>/dev/null) || continue
        set -- $blocks
        total=$((total + $1 * $2 / 1024)) ;;
    esac
  done
  echo $total
}

echo "soak: pid $pid, $seconds s, $readers readers, $rate Hz per writer," \
  "$actions actions/s, seed $seed, trim every ${trim} s," \
  "max-size $( [ "$sizes" = 1 ] && echo changing || echo fixed )," \
  "G_SLICE=${G_SLICE:-(unset)}, MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-(unset)};" \
  "program output in $log"
start=$(date +%s)
while kill -0 "$pid" 2>/dev/null; do
  sleep "$interval"
  [ -d "/proc/$pid" ] || break
  t=$(($(date +%s) - start))
  rss=$(status_kb VmRSS)
  anon=$(status_kb RssAnon)
  file=$(status_kb RssFile)
  shmem=$(status_kb RssShmem)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  maps=$(wc -l <"/proc/$pid/maps" 2>/dev/null || echo 0)
  backing=$(backing_kb)
  threads=$(status_kb Threads)
  [ "$rss" -gt 0 ] || break
  echo "$t $rss $anon $file $shmem $fds $maps $backing $threads" >>"$samples"
  printf 'soak: %5ss  rss %7s kB (anon %7s, file %6s, shmem %7s)  fds %4s  maps %5s  backing %7s kB  threads %3s\n' \
    "$t" "$rss" "$anon" "$file" "$shmem" "$fds" "$maps" "$backing" "$threads"
done
trap - INT TERM
set +e
wait "$pid"
rc=$?
set -e

grep '^stress:' "$log" | tail -3 | sed 's/^/soak: /'
# The program's own figures of the heap: "stress: <t> s, ..., <b> buffers
# stored, heap <n> kB in use, <m> kB free".
heap=$(mktemp "${TMPDIR:-/tmp}/soak-heap-XXXXXX")
sed -n 's/^stress: \([0-9]*\) s, .* \([0-9]*\) buffers stored, heap \([0-9]*\) kB in use, \([0-9]*\) kB free$/\1 \3 \4 \2/p' \
  "$log" >"$heap"
# Least-squares slopes (MB per minute) of the samples after warm-up: the
# process's from outside, then the heap's from the program.
awk -v w="$warmup" '
  function slope(src, col,   i, n, sx, sy, sxx, sxy, d, t, v) {
    n = 0; sx = sy = sxx = sxy = 0
    for (i = 1; i <= N[src]; i++) if (T[src, i] >= w) {
      t = T[src, i]; v = V[src, col, i]
      n++; sx += t; sy += v; sxx += t * t; sxy += t * v
    }
    if (n < 2) return "n/a"
    d = n * sxx - sx * sx
    if (d == 0) return "n/a"
    return sprintf("%.3f", (n * sxy - sx * sy) / d * 60 / 1024)
  }
  # The lowest and highest value of a column after warm-up.
  function range(src, col,   i, lo, hi, v) {
    lo = ""; hi = ""
    for (i = 1; i <= N[src]; i++) if (T[src, i] >= w) {
      v = V[src, col, i] + 0
      if (lo == "" || v < lo) lo = v
      if (hi == "" || v > hi) hi = v
    }
    return lo == "" ? "n/a" : lo "-" hi
  }
  FNR == 1 { src++ }
  { n = ++N[src]; T[src, n] = $1; for (c = 2; c <= NF; c++) V[src, c, n] = $c }
  END {
    if (N[1] == 0) { print "soak: no samples"; exit }
    printf "soak: after %d s of warm-up: rss %s MB/min, anon %s MB/min, file %s MB/min, shmem %s MB/min\n",
      w, slope(1, 2), slope(1, 3), slope(1, 4), slope(1, 5)
    if (N[2] > 0) {
      printf "soak: after %d s of warm-up: heap in use %s MB/min, heap kept free %s MB/min (%s and %s kB), %s buffers stored\n",
        w, slope(2, 2), slope(2, 3), range(2, 2), range(2, 3), range(2, 4)
      # What anon gains beyond the free memory that malloc keeps: near 0
      # when glibc keeps the growth, as large as the slope of anon when it
      # is a leak.
      if (slope(1, 3) != "n/a" && slope(2, 3) != "n/a")
        printf "soak: anon beyond what malloc keeps free: %.3f MB/min\n",
          slope(1, 3) - slope(2, 3)
    }
    first = 0
    for (i = 1; i <= N[1]; i++) if (T[1, i] >= w) { first = i; break }
    if (first)
      printf "soak: from %d s to %d s: fds %d -> %d (%s), maps %d -> %d (%s), backing %d -> %d kB, threads %s\n",
        T[1, first], T[1, N[1]], V[1, 6, first], V[1, 6, N[1]], range(1, 6),
        V[1, 7, first], V[1, 7, N[1]], range(1, 7), V[1, 8, first], V[1, 8, N[1]],
        range(1, 9)
  }' "$samples" "$heap"
rm -f "$heap"
rm -f "$samples" "$copy"
echo "soak: stress program exited with $rc; its output is in $log"
exit $rc
