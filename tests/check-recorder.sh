#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# End-to-end test of cache-recorder. Its recordings are checked with
# GStreamer's own tools: gst-discoverer-1.0 for the duration, and
# matroskademux into a verbose fakesink for every frame's timestamp and key
# frame flag (first frame a key frame, no gap at the trigger).
#
# Usage: check-recorder.sh PATH-TO-cache-recorder
set -u
prog="$1"
. "$(dirname "$0")/recorder-common.sh"

# Key frames of the test streams come every 15 frames at 30 fps.
KI=0.5
# A small test stream, fast to encode even in a sanitizer build.
small="video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15"

# ----- bad usage: a clear message naming the problem, exit status 2 -----

expect_usage "unknown option" "Unknown option --bogus" --bogus
expect_usage "bad --pre" "invalid value 'abc' for --pre" --pre abc
expect_usage "negative --post" "invalid value '-1' for --post" --post -1
expect_usage "zero --post" "for --post: must be more than 0" --post 0
expect_usage "bad --trigger list" "invalid value '2,x' for --trigger" --trigger 2,x
expect_usage "key 0" "for --key: the cache key 0 is reserved" --key 0
expect_usage "bad --max-size" "invalid value '12Q' for --max-size" --max-size 12Q
expect_usage "too large --max-size" "invalid value '4G' for --max-size" --max-size 4G
expect_usage "missing --directory" "'$tmp/none' for --directory: no such directory" \
  --directory "$tmp/none"
expect_usage "stray argument" "unexpected argument 'videotestsrc'" videotestsrc
expect_usage "empty --source" "the description is empty" --source " "
expect_usage "unparsable --source" "cannot use the source description .*syntax error" \
  --source "videotestsrc ! ! vp8enc"
expect_usage "unknown element in --source" 'no element "nosuchelement"' \
  --source "videotestsrc ! nosuchelement"
expect_usage "--source without a free output" "no free output" \
  --source "videotestsrc ! fakesink"

timeout -s KILL 30 "$prog" --help >"$tmp/help.out" 2>&1
rc=$?
if [ $rc -eq 0 ] && grep -q -- "--pre=SECONDS" "$tmp/help.out" \
    && grep -q -- "--source=\[NAME=\]DESCRIPTION" "$tmp/help.out" \
    && grep -q -- "--audio" "$tmp/help.out" \
    && grep -q -- "--format=mkv|mp4" "$tmp/help.out" \
    && grep -q -- "--rtsp-port=PORT" "$tmp/help.out" \
    && grep -q -- "--trigger=\[SOURCE@\]SECONDS" "$tmp/help.out"; then
  pass "--help lists the options"
else
  fail "--help: exit status $rc"; cat "$tmp/help.out"
fi

# A source that parses but cannot start: a runtime failure, not a crash.
timeout -s KILL 30 "$prog" --output "$tmp/nostart" \
  --source "filesrc location=$tmp/no-such-file" >"$tmp/nostart.out" 2>"$tmp/nostart.err" < /dev/null
rc=$?
if [ $rc -eq 1 ] && grep -q "^cache-recorder: the source cam1 cannot start" "$tmp/nostart.err"; then
  pass "source that cannot start: $(head -n 1 "$tmp/nostart.err")"
else
  fail "source that cannot start: exit status $rc"; show nostart
fi

# ----- recordings, run side by side -----

# The defaults: pre 3 s, post 3 s, one trigger at 5 s, the built-in stream.
run default --output "$tmp/default" -q
# Two overlapping recordings and a live viewer.
run overlap --output "$tmp/overlap" -q --pre 1 --post 1.5 --trigger 2,2.6 \
  --viewer --source "videotestsrc is-live=true ! $small"
# A source that ends 0.5 s after the trigger, before post is over.
run early --output "$tmp/early" -q --pre 0.5 --post 3 --trigger 1 \
  --source "videotestsrc is-live=true num-buffers=45 ! $small"
# Triggered by a signal, with a cache small enough that it must prune.
run signal --output "$tmp/signal" -q --interactive --pre 1 --post 1 \
  --max-size 400k --source "videotestsrc is-live=true ! $small"

# The program is a child of the subshell that run() started.
if wait_for signal "^running:" 30; then
  sleep 2
  ppid=$(grep -o 'kill -USR1 [0-9]*' "$tmp/signal.out" | awk '{ print $3 }')
  kill -USR1 "$ppid"
  if wait_for signal "^recording 1 finished" 20; then
    kill -INT "$ppid"
  else
    fail "signal: no recording finished after SIGUSR1"
    kill -INT "$ppid"
  fi
else
  fail "signal: the program did not start"
fi
wait
pids=""

# Prints "PATH FRAMES BEFORE" for every recording in a summary, BEFORE being
# how long before the trigger the first frame is.
recordings() {
  awk '/^recording [0-9]+ \(.*\): / { path = $NF }
       /^  frames / { frames = $2 }
       /^  first frame / { before = $(NF - 4); print path, frames, before }' "$1"
}

# check_file NAME FILE FRAMES BEFORE PRE POST [early]
check_file() {
  name="$1"; file="$2"; frames="$3"; before="$4"; pre="$5"; post="$6"
  early="${7:-}"
  if [ ! -s "$file" ]; then
    fail "$name: $file missing"; return
  fi
  duration=$(gst-discoverer-1.0 "$file" 2>&1 | awk '/Duration:/ {
      split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }')
  if [ -z "$duration" ]; then
    fail "$name: gst-discoverer-1.0 finds no duration"
    gst-discoverer-1.0 "$file"; return
  fi
  # Every frame as matroskademux reads it back: pts and flags.
  gst-launch-1.0 -v filesrc location="$file" ! matroskademux \
    ! fakesink silent=false 2>&1 | grep 'chain   \*' >"$tmp/frames" || true
  facts=$(awk -v at="$before" '
      { match($0, /pts: [0-9:.]+/); split(substr($0, RSTART + 5, RLENGTH - 5), t, ":")
        pts = t[1] * 3600 + t[2] * 60 + t[3]
        if (n == 0) { first = pts; key = ($0 !~ /delta-unit/) }
        else if (pts - last > step) step = pts - last
        d = pts - first - at; if (d < 0) d = -d
        if (n == 0 || d < near) near = d
        last = pts; n++ }
      END { printf "%d %s %.3f %.3f %.3f\n", n, key ? "key" : "delta", first, step, near }' \
    "$tmp/frames")
  set -- $facts
  n="$1"; kind="$2"; first="$3"; step="$4"; near="$5"
  problems=""
  [ "$n" = "$frames" ] || problems="$problems; $n frames in the file, $frames recorded"
  [ "$kind" = "key" ] || problems="$problems; first frame is a delta frame"
  fle "$first" 0.001 || problems="$problems; file starts at $first s, not 0"
  # 30 fps: frames are 33 ms apart; Matroska keeps milliseconds.
  fle "$step" 0.040 || problems="$problems; a gap of $step s between frames"
  fle "$near" 0.020 || problems="$problems; no frame at the trigger ($near s off)"
  # The first frame is the key frame at or before trigger - pre.
  fle "$pre" "$before" && fle "$before" "$(awk -v p="$pre" -v k=$KI 'BEGIN { print p + k + 0.04 }')" \
    || problems="$problems; first frame $before s before the trigger, expected $pre..$pre+$KI"
  if [ -z "$early" ]; then
    lo=$(awk -v b="$before" -v p="$post" 'BEGIN { print b + p - 0.1 }')
    hi=$(awk -v b="$before" -v p="$post" 'BEGIN { print b + p + 0.1 }')
  else
    # The source ended before post was over: shorter, but past the trigger.
    lo=$(awk -v b="$before" 'BEGIN { print b + 0.1 }')
    hi=$(awk -v b="$before" -v p="$post" 'BEGIN { print b + p - 1 }')
  fi
  fle "$lo" "$duration" && fle "$duration" "$hi" \
    || problems="$problems; duration $duration s, expected $lo..$hi"
  if [ -z "$problems" ]; then
    pass "$name: $(basename "$file"): $duration s, $n frames, key frame $before s before the trigger"
  else
    fail "$name: $(basename "$file")${problems}"
  fi
}

# check_run NAME COUNT PRE POST [early]
check_run() {
  name="$1"; count="$2"; pre="$3"; post="$4"; early="${5:-}"
  rc=$(cat "$tmp/$name.rc" 2>/dev/null)
  found=$(recordings "$tmp/$name.out" | wc -l)
  files=$(ls "$tmp/$name"/*.mkv 2>/dev/null | wc -l)
  if [ "$rc" != 0 ] || grep -q "status *FAILED" "$tmp/$name.out"; then
    fail "$name: exit status ${rc:-none}, or the summary reports a failure"
    show "$name"
  elif [ "$found" -ne "$count" ] || [ "$files" -ne "$count" ]; then
    fail "$name: $found recordings in the summary and $files files, expected $count"
    show "$name"; return
  else
    pass "$name: exit status 0, $count recording(s)"
  fi
  # The files are checked on their own even when the program found fault.
  recordings "$tmp/$name.out" >"$tmp/$name.list"
  while read -r file frames before; do
    check_file "$name" "$file" "$frames" "$before" "$pre" "$post" "$early"
  done <"$tmp/$name.list"
}

check_run default 1 3 3
check_run overlap 2 1 1.5
check_run early 1 0.5 3 early
check_run signal 1 1 1

# The two overlapping recordings were written at the same time.
if [ -s "$tmp/overlap.out" ]; then
  if grep -q "^trigger 2 " "$tmp/overlap.out" \
      && awk '/^trigger 2 /{ t = 1 } t && /^recording 1 finished/ { ok = 1 } END { exit !ok }' \
        "$tmp/overlap.out"; then
    pass "overlap: recording 2 started before recording 1 finished"
  else
    fail "overlap: the recordings did not overlap"; show overlap
  fi
  viewed=$(awk '/^viewer: [0-9]+ frames/ { print $2 }' "$tmp/overlap.out")
  if [ "${viewed:-0}" -ge 60 ]; then
    pass "overlap: the viewer counted $viewed frames"
  else
    fail "overlap: the viewer counted ${viewed:-no} frames"; show overlap
  fi
fi
if grep -q "ended early" "$tmp/early.out" 2>/dev/null; then
  pass "early: the summary says the recording ended early"
else
  fail "early: the summary does not say the recording ended early"; show early
fi

# ----- a long interactive run keeps nothing of finished recordings -----

fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
# trigger_n PID N: N triggers by signal, each waited for.
trigger_n() {
  n=0
  while [ $n -lt "$2" ]; do
    kill -USR1 "$1" 2>/dev/null || return 1
    sleep 0.02
    n=$((n + 1))
  done
}
run leak --output "$tmp/leak" -q --interactive --pre 0 --post 0.05 \
  --source "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=15"
if wait_for leak "^running:" 30; then
  lpid=$(grep -o 'kill -USR1 [0-9]*' "$tmp/leak.out" | awk '{ print $3 }')
  # Warm up, so that every lazily made object exists, then count.
  trigger_n "$lpid" 30; sleep 1
  fds0=$(fd_count "$lpid"); rss0=$(rss_kb "$lpid")
  trigger_n "$lpid" 300; sleep 1.5
  fds1=$(fd_count "$lpid"); rss1=$(rss_kb "$lpid")
  kill -INT "$lpid"
  wait
  made=$(grep -c "^recording [0-9]* finished" "$tmp/leak.out")
  if [ "$made" -lt 300 ]; then
    fail "leak: only $made of 330 recordings finished"; show leak
  elif [ "$fds1" -gt $((fds0 + 2)) ]; then
    fail "leak: file descriptors grew from $fds0 to $fds1 over 300 recordings"
  else
    pass "leak: $made recordings, file descriptors $fds0 -> $fds1, RSS $rss0 -> $rss1 kB"
  fi
else
  fail "leak: the program did not start"; show leak
fi
pids=""

# ----- the summary calls a recording ok only when nothing is missing -----

# A second, non-live stream on the same output runs a second ahead of the
# live one at once: the live frames of that second come out of order, and
# the cache discards them.
run discard --output "$tmp/discard" -q --pre 0.5 --post 0.5 --trigger 1.5 \
  --source "funnel name=f  videotestsrc is-live=true ! $small ! f.  videotestsrc num-buffers=30 ! $small ! f."
# Two cameras with identical caps, the second one discarding: each camera's
# discards are its own sink's.
run twocams --output "$tmp/twocams" -q --pre 0.5 --post 0.5 --trigger 1.5 \
  --source "a=videotestsrc is-live=true ! $small" \
  --source "b=funnel name=f  videotestsrc is-live=true ! $small ! f.  videotestsrc num-buffers=30 ! $small ! f."
# Frames dropped before the encoder: holes of several frame periods.
run gaps --output "$tmp/gaps" -q --pre 1 --post 1 --trigger 2 \
  --source "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! identity drop-probability=0.6 ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15"
wait
pids=""
# expect_incomplete NAME PATTERN
expect_incomplete() {
  rc=$(cat "$tmp/$1.rc" 2>/dev/null)
  if [ "$rc" = 1 ] && grep -q "status *INCOMPLETE: .*$2" "$tmp/$1.out" \
      && ! grep -q "status *ok" "$tmp/$1.out"; then
    pass "$1: exit status 1, $(grep -o "INCOMPLETE: .*$2" "$tmp/$1.out" | head -n 1 | cut -c 1-80)"
  else
    fail "$1: exit status ${rc:-none}, or the summary does not say INCOMPLETE ($2)"
    show "$1"
  fi
}
expect_incomplete discard "discarded [0-9]* buffer"
expect_incomplete gaps "[0-9]* gap(s)"
if grep -q "^  stream .* [1-9][0-9]* discarded by the cache" "$tmp/discard.out"; then
  pass "discard: the summary counts the discarded buffers"
else
  fail "discard: the summary does not count the discarded buffers"; show discard
fi

# discarded_of NAME SOURCE: the discards the summary gives the source's
# stream.
discarded_of() {
  awk -v src="source $2:" 'index($0, src) == 1 { on = 1; next }
    on && / discarded by the cache$/ { print $(NF - 4); exit }' "$tmp/$1.out"
}
a=$(discarded_of twocams a); b=$(discarded_of twocams b)
if [ "${a:-x}" = 0 ] && [ "${b:-0}" -gt 0 ] 2>/dev/null; then
  pass "twocams: the discarding camera has its $b discards, the other none"
else
  fail "twocams: camera a ${a:-?} discarded, camera b ${b:-?}"; show twocams
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
