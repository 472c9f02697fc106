#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# End-to-end test of cache-recorder with sources of several streams: audio
# with video in one file (lined up as a player sees it, read back packet by
# packet with recorder-probe), several sources triggered on their own, and
# the RTSP server with live and time-shifted clients.
#
# Usage: check-recorder-streams.sh PATH-TO-cache-recorder PATH-TO-recorder-probe
set -u
prog="$1"
probe="$2"
. "$(dirname "$0")/recorder-common.sh"

small="video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15"
tone="audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=48000,channels=2 ! opusenc"

# ----- bad combinations: a clear message, exit status 2 -----

expect_usage "--audio with --source" "--audio .* cannot go with --source" \
  --audio --source "videotestsrc is-live=true ! $small"
expect_usage "trigger of an unknown source" "no source named 'nosuch'" \
  --trigger nosuch@2
expect_usage "a source name twice" "the name 'cam' is given twice" \
  --source "cam=videotestsrc is-live=true ! $small" \
  --source "cam=videotestsrc is-live=true ! $small"
expect_usage "unknown --format" "invalid value 'avi' for --format" --format avi
expect_usage "port 0" "invalid value '0' for --rtsp-port" --rtsp-port 0
# VP8 has no place in MP4: found once the stream's caps are known, and
# named by its media type alone (its caps hold codec data and sizes).
timeout -s KILL 30 "$prog" --output "$tmp/mp4vp8" -q --format mp4 --pre 0.5 \
  --post 0.5 --trigger 1 --source "videotestsrc is-live=true ! $small" \
  >"$tmp/mp4vp8.out" 2>"$tmp/mp4vp8.err" </dev/null
rc=$?
if [ $rc -eq 2 ] && grep -q "^cache-recorder: source cam1: video 1 (video/x-vp8) cannot go into MP4" "$tmp/mp4vp8.err"; then
  pass "VP8 into MP4: $(head -n 1 "$tmp/mp4vp8.err" | cut -c 1-100)"
else
  fail "VP8 into MP4: exit status $rc"; show mp4vp8
fi

# ----- recordings, run side by side -----

# The built-in source with audio.
run av --output "$tmp/av" -q --audio --pre 1 --post 1.5 --trigger 2.5
# Audio with video into MP4.
run mp4 --output "$tmp/mp4" -q --format mp4 --pre 1 --post 1 --trigger 2 \
  --source "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! vp9enc deadline=1 cpu-used=8 keyframe-max-dist=15 ! vp9parse  $tone"
# A video-only and an audio-only source, each triggered on its own.
run two --output "$tmp/two" -q --pre 0.5 --post 1 --trigger cam@1.5 \
  --trigger mic@2.5 --source "cam=videotestsrc is-live=true ! $small" \
  --source "mic=$tone"
# H.264 with B-frames, as cameras send it: it arrives in decode order, and
# x264enc's timestamps start at 1000 h.
have_x264=""
if gst-inspect-1.0 x264enc >/dev/null 2>&1; then
  have_x264=1
  run bframes --output "$tmp/bframes" -q --pre 1 --post 1 --trigger 2.5 \
    --source "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast key-int-max=15 bframes=2 ! h264parse"
fi
# Lines on the input name the source to record; an empty line records all.
( { sleep 2.5; echo cam; sleep 0.5; echo; sleep 0.3; echo nosuch; sleep 2.5; echo q; } \
    | timeout -s KILL 60 "$prog" --output "$tmp/lines" -q --interactive --pre 0.5 \
      --post 0.5 --source "cam=videotestsrc is-live=true ! $small" \
      --source "mic=$tone" >"$tmp/lines.out" 2>"$tmp/lines.err"
  echo $? >"$tmp/lines.rc" ) &
pids="$pids $!"
wait
pids=""

# check_status NAME COUNT: exit status 0 and COUNT recordings called ok.
check_status() {
  rc=$(cat "$tmp/$1.rc" 2>/dev/null)
  oks=$(grep -c "^  status *ok" "$tmp/$1.out")
  if [ "$rc" = 0 ] && [ "$oks" -eq "$2" ]; then
    pass "$1: exit status 0, $2 recording(s) ok"
  else
    fail "$1: exit status ${rc:-none}, $oks recording(s) ok, expected $2"
    show "$1"
  fi
}

# The packets of one stream of a file: "PACKETS FIRST KIND LAST END STEP".
packets() {
  awk -v m="$2" '$1 == "stream" && $2 == m ":" {
      gsub(",", ""); print $4, $6, $7, $9, $11, $13 }' "$1"
}

# check_av NAME FILE AUDIO-PACKET-SECONDS
# Video starts with a key frame at 0; audio starts within one of its
# packets after it, has no hole, and ends within a video frame of it.
check_av() {
  name="$1"; file="$2"; apkt="$3"
  "$probe" file "$file" >"$tmp/$name.probe" 2>&1
  set -- $(packets "$tmp/$name.probe" video)
  vn="${1:-0}"; vfirst="${2:-}"; vkind="${3:-}"; vend="${5:-}"
  set -- $(packets "$tmp/$name.probe" audio)
  an="${1:-0}"; afirst="${2:-}"; aend="${5:-}"; astep="${6:-}"
  if [ "$vn" -eq 0 ] || [ "$an" -eq 0 ]; then
    fail "$name: $(basename "$file") lacks a stream"; cat "$tmp/$name.probe"
    return
  fi
  facts=$(awk -v vf="$vfirst" -v af="$afirst" -v ve="$vend" -v ae="$aend" \
      'BEGIN { printf "%.1f %.1f", (af - vf) * 1000, (ae - ve) * 1000 }')
  set -- $facts
  start_ms="$1"; end_ms="$2"
  problems=""
  [ "$vkind" = "key" ] || problems="$problems; the first video frame is a delta frame"
  fle "$vfirst" 0.001 || problems="$problems; the video starts at $vfirst s"
  fle 0 "$start_ms" && fle "$start_ms" "$(awk -v p="$apkt" 'BEGIN { print p * 1000 + 1 }')" \
    || problems="$problems; the audio starts $start_ms ms from the video"
  fle "$astep" "$(awk -v p="$apkt" 'BEGIN { print p * 1.5 }')" \
    || problems="$problems; a hole of $astep s in the audio"
  fle "$(awk -v e="$end_ms" 'BEGIN { print e < 0 ? -e : e }')" 34 \
    || problems="$problems; the audio ends $end_ms ms from the video"
  if [ -z "$problems" ]; then
    pass "$name: $(basename "$file"): $vn video frames from a key frame, $an audio packets, audio starts +$start_ms ms, ends $end_ms ms from the video"
  else
    fail "$name: $(basename "$file")$problems"; cat "$tmp/$name.probe"
  fi
}

check_status av 1
check_av av "$(ls "$tmp"/av/*.mkv 2>/dev/null | head -n 1)" 0.020
# The summary's own view of the same: the audio's offsets on the writer's
# time line.
if grep -q "^  audio 2 .* starts +[0-9.]* ms and ends [-+][0-9.]* ms from the video 1" "$tmp/av.out"; then
  pass "av: the summary tells the audio's offsets: $(grep -o "starts .* from the video 1" "$tmp/av.out")"
else
  fail "av: the summary does not tell the audio's offsets"; show av
fi
check_status mp4 1
check_av mp4 "$(ls "$tmp"/mp4/*.mp4 2>/dev/null | head -n 1)" 0.020

check_status two 2
cam=$(ls "$tmp"/two/cam-*.mkv 2>/dev/null | head -n 1)
mic=$(ls "$tmp"/two/mic-*.mkv 2>/dev/null | head -n 1)
if [ -n "$cam" ] && [ -n "$mic" ]; then
  "$probe" file "$cam" >"$tmp/cam.probe" 2>&1
  "$probe" file "$mic" >"$tmp/mic.probe" 2>&1
  if [ "$(grep -c "^stream" "$tmp/cam.probe")" -eq 1 ] \
      && grep -q "^stream video: .* key," "$tmp/cam.probe" \
      && [ "$(grep -c "^stream" "$tmp/mic.probe")" -eq 1 ] \
      && grep -q "^stream audio: " "$tmp/mic.probe"; then
    pass "two: one file per source, video only and audio only"
  else
    fail "two: the files hold the wrong streams"
    cat "$tmp/cam.probe" "$tmp/mic.probe"
  fi
else
  fail "two: a file per source is missing"; show two
fi
# Each trigger recorded its own source only, a second apart.
t1=$(awk '/^trigger 1 \(timed\) at .* of cam:/ { print $5 }' "$tmp/two.out")
t2=$(awk '/^trigger 2 \(timed\) at .* of mic:/ { print $5 }' "$tmp/two.out")
if [ -n "$t1" ] && [ -n "$t2" ] && ! grep -q "^trigger 3" "$tmp/two.out"; then
  pass "two: cam triggered at $t1 s, mic at $t2 s of their streams"
else
  fail "two: the triggers did not name their sources"; show two
fi

if [ -n "$have_x264" ]; then
  # Times are told from the stream's start, not as raw timestamps.
  at=$(awk '/^trigger 1 \(timed\) at / { print $5 }' "$tmp/bframes.out")
  if [ -n "$at" ] && fle 0 "$at" && fle "$at" 3; then
    pass "bframes: the trigger is told at $at s of the stream"
  else
    fail "bframes: the trigger is told at ${at:-no time}"; show bframes
  fi
  # Stored in decode order, every frame is kept: nothing discarded, the
  # file holds every frame the recording counted, from a key frame, without
  # a hole, and decodes here.
  discarded=$(awk '/^  video 1 .* discarded by the cache/ { print $(NF - 4) }' "$tmp/bframes.out")
  recorded=$(awk '/^  frames / { print $2 }' "$tmp/bframes.out")
  rc=$(cat "$tmp/bframes.rc" 2>/dev/null)
  file=$(ls "$tmp"/bframes/*.mkv 2>/dev/null | head -n 1)
  "$probe" file "$file" >"$tmp/bframes.probe" 2>&1
  set -- $(packets "$tmp/bframes.probe" video)
  frames="${1:-0}"; kind="${3:-}"; step="${6:-1}"
  decoded=yes
  grep -q "no decoder here" "$tmp/bframes.out" && decoded=no
  if [ "${discarded:-x}" = 0 ] && [ "$rc" = 0 ] && grep -q "^  status *ok" "$tmp/bframes.out" \
      && [ "${frames}" -ge 60 ] && [ "$frames" = "${recorded:-}" ] && [ "$kind" = key ] \
      && fle "$step" 0.15; then
    pass "bframes: nothing discarded, ok, all $frames frames in the file from a key frame, read back: $decoded"
  else
    fail "bframes: ${discarded:-?} discarded, exit status ${rc:-none}, $frames of ${recorded:-?} frames in the file, first $kind, largest step $step"
    show bframes; cat "$tmp/bframes.probe"
  fi
  if [ "$decoded" = no ]; then
    echo "skip: bframes: decoding the file: no H.264 decoder (gstreamer1.0-libav)"
  fi
else
  echo "skip: bframes: no x264enc (gstreamer1.0-plugins-ugly)"
fi

check_status lines 3
cams=$(ls "$tmp"/lines/cam-*.mkv 2>/dev/null | wc -l)
mics=$(ls "$tmp"/lines/mic-*.mkv 2>/dev/null | wc -l)
if [ "$cams" -eq 2 ] && [ "$mics" -eq 1 ] \
    && grep -q "^cache-recorder: no source named 'nosuch'" "$tmp/lines.err"; then
  pass "lines: 'cam' recorded cam, an empty line both, 'nosuch' was refused"
else
  fail "lines: $cams cam and $mics mic recordings"; show lines
fi

# ----- RTSP: live clients, one following the clock, and time-shifted ones -----

port=$((20000 + $$ % 20000))
# A client's first frame comes within 200 ms of its PLAY; a sanitizer build
# runs several times slower, so it gets a looser bound.
first_bound=200
if ldd "$prog" 2>/dev/null | grep -q libasan; then
  first_bound=1000
fi
# cam1 has audio with video, solo video only (its time-shifted readers
# start by the reader's own "pre-time").
run rtsp --output "$tmp/rtsp" --rtsp-port "$port" --run-time 17 \
  --source "cam1=videotestsrc is-live=true ! $small  $tone" \
  --source "solo=videotestsrc is-live=true ! $small"
if wait_for rtsp "^rtsp: rtsp://" 30; then
  # A second recorder takes the served source live as a camera with audio,
  # as a user would: rtspsrc into depayloaders, each output one stream. Its
  # jitter buffer waits long enough that packets late on a loaded machine
  # (the sanitizer build) are not dropped as lost.
  sleep 3
  run camera --output "$tmp/camera" -q --pre 1 --post 1 --trigger 3.5 \
    --source "door=rtspsrc location=rtsp://127.0.0.1:$port/cam1 latency=500 name=r  r. ! rtpvp8depay ! queue  r. ! rtpopusdepay ! queue"
  # A player that follows the clock plays the live stream smoothly.
  "$probe" rtsp-synced "rtsp://127.0.0.1:$port/cam1" 5 >"$tmp/synced.out" 2>&1 &
  ls=$!
  # client NAME PATH: a client of PATH for 2.5 s in the background, its
  # output in $tmp/NAME.out.
  clients=""
  client() {
    "$probe" rtsp "rtsp://127.0.0.1:$port/$2" 2.5 >"$tmp/$1.out" 2>&1 &
    clients="$clients $!"
  }
  # The cache holds more than 10 s at 11.5 s.
  sleep 8.5
  client live1 cam1
  client live2 cam1
  client shift "cam1?start=-10"
  client solo "solo?start=-10"
  # Further back than the cache holds: from the oldest stored key frame.
  client old "cam1?start=-60"
  client oldsolo "solo?start=-60"
  wait $ls $clients
  # The media pipelines go a moment after their clients.
  sleep 1.5
  for c in live1 live2 shift solo old oldsolo; do
    first=$(awk '/^video: first-frame/ { sub(",", "", $11); print $3, $11 }' "$tmp/$c.out")
    set -- $first
    ms="${1:-}"; kind="${2:-}"
    audio=$(awk '/^audio: packets/ { print $3 }' "$tmp/$c.out")
    case "$c" in *solo) audio="none" ;; esac
    if [ -n "$ms" ] && fle 0 "$ms" && fle "$ms" "$first_bound" && [ "$kind" = "key" ] \
        && { [ "$audio" = none ] || [ "${audio:-0}" -gt 0 ]; }; then
      pass "rtsp: $c: first frame a key frame $ms ms after PLAY, audio packets: ${audio}"
    else
      fail "rtsp: $c: $(tr "\n" ";" <"$tmp/$c.out")"
    fi
  done
  # After its first second, the clock-synced player rendered >= 90 % of
  # the 30 frames a second, with no long gap.
  set -- $(awk '/^video: rendered/ { print $3, $6, $(NF - 1) }' "$tmp/synced.out")
  frames="${1:-0}"; span="${2:-0}"; gap="${3:-}"
  if [ -n "$gap" ] && fle "$(awk -v s="$span" 'BEGIN { print s * 30 * 0.9 }')" "$frames" \
      && fle 3.5 "$span" && fle "$gap" 300; then
    pass "rtsp: a clock-synced live player rendered $frames frames in $span s, largest gap $gap ms"
  else
    fail "rtsp: the clock-synced live player: $(tr "\n" ";" <"$tmp/synced.out")"
  fi
  # How old the readers' first frames were, as the server saw them.
  for m in "cam1" "solo"; do
    behind=$(grep "^rtsp: client [0-9]* on /$m?start=-10: first frame key frame" "$tmp/rtsp.out" \
      | sed 's/.*key frame, \([0-9.]*\) s before.*/\1/')
    if [ -n "$behind" ] && fle 9.5 "$behind" && fle "$behind" 11; then
      pass "rtsp: the time-shifted client of $m began at a key frame $behind s before the newest"
    else
      fail "rtsp: the time-shifted client of $m began ${behind:-nowhere} s back"; show rtsp
    fi
  done
  for m in "cam1" "solo"; do
    line=$(grep "^rtsp: client [0-9]* on /$m?start=-60: first frame key frame" "$tmp/rtsp.out")
    behind=$(echo "$line" | sed 's/.*key frame, \([0-9.]*\) s before.*/\1/')
    if [ -n "$line" ] && fle 10.5 "$behind" \
        && grep -q "^rtsp: client [0-9]* on /$m?start=-60: the cache holds less than that, playing from its oldest key frame" "$tmp/rtsp.out"; then
      pass "rtsp: a client of $m asking for more than the cache holds began at its oldest key frame, $behind s before the newest"
    else
      fail "rtsp: a client of $m asking for 60 s began ${behind:-nowhere} s back"; show rtsp
    fi
  done
  # The newest key frame when the client began: at most a key interval
  # (one second) before the newest frame the server saw as it set the
  # client up, or a frame or two after it when a key frame was stored
  # meanwhile (negative).
  live=$(grep -c "^rtsp: client [0-9]* on /cam1: first frame key frame, -\?0\.[0-9]* s before" "$tmp/rtsp.out")
  # The two live clients, the clock-synced one and the second recorder.
  if [ "$live" -eq 4 ]; then
    pass "rtsp: all 4 live clients began at the newest key frame"
  else
    fail "rtsp: $live live clients began at the newest key frame"; show rtsp
  fi
  released=$(grep -c "^rtsp: a client's reader is released" "$tmp/rtsp.out")
  last=$(grep "^rtsp: a client's reader is released" "$tmp/rtsp.out" | tail -n 1)
  usage=$(grep "^\[.*readers hold" "$tmp/rtsp.out" | tail -n 1 | sed 's/.*readers hold \([0-9.]* [A-Za-z]*\).*/\1/')
  # The live clients, the time-shifted ones and the second recorder.
  if [ "$released" -eq 8 ] && echo "$last" | grep -q "readers hold 0 bytes" \
      && [ "$usage" = "0 bytes" ]; then
    pass "rtsp: all 8 readers released, readers hold 0 bytes"
  else
    fail "rtsp: $released readers released; last: $last; progress: readers hold $usage"
    show rtsp
  fi
  wait
else
  fail "rtsp: the server did not start"; show rtsp
fi
pids=""
rc=$(cat "$tmp/rtsp.rc" 2>/dev/null)
if [ "$rc" = 0 ]; then
  pass "rtsp: exit status 0 after --run-time"
else
  fail "rtsp: exit status ${rc:-none}"; show rtsp
fi
check_status camera 1
# RTP packs the audio as it comes; its packets may be longer than the tone's.
check_av camera "$(ls "$tmp"/camera/door-*.mkv 2>/dev/null | head -n 1)" 0.040

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
