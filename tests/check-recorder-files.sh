#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# What cache-recorder leaves on the disk, read back with ffprobe: H.264
# with B-frames and AAC recorded into Matroska and MP4 (ok, the streams
# lined up), recordings killed with SIGKILL (nothing under a final name but
# whole files, the partial ones playable), and an output folder that fills
# up (no zero-byte or truncated file under a final name, and a notice that
# says why).
#
# Usage: check-recorder-files.sh PATH-TO-cache-recorder
set -u
prog="$1"
. "$(dirname "$0")/recorder-common.sh"

if ! command -v ffprobe >/dev/null 2>&1; then
  echo "skip: no ffprobe (Debian's ffmpeg)"; exit 77
fi
for e in x264enc avenc_aac; do
  if ! gst-inspect-1.0 "$e" >/dev/null 2>&1; then
    echo "skip: no $e (gstreamer1.0-plugins-ugly, -libav)"; exit 77
  fi
done
bframes="videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! x264enc speed-preset=ultrafast tune=zerolatency bframes=2 key-int-max=30 ! h264parse  audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse"

# streams FILE: "VIDEO-START AUDIO-START VIDEO-FRAMES AUDIO-FRAMES" as
# ffprobe reads the file.
streams() {
  ffprobe -v error -count_frames -show_entries stream=codec_type,start_time,nb_read_frames \
    -of compact "$1" 2>/dev/null | awk -F'|' '
    { t = ""; s = ""; n = ""
      for (i = 1; i <= NF; i++) { if ($i ~ /^codec_type=/) t = substr($i, 12)
        if ($i ~ /^start_time=/) s = substr($i, 12)
        if ($i ~ /^nb_read_frames=/) n = substr($i, 16) }
      if (t == "video") { vs = s; vn = n } else if (t == "audio") { as = s; an = n } }
    END { print (vs == "" ? "none" : vs), (as == "" ? "none" : as), vn + 0, an + 0 }'
}

# ----- B-frames and audio, both containers -----
run mkv --output "$tmp/mkv" -q --pre 1 --post 1 --trigger 2.5 --source "$bframes"
run mp4 --output "$tmp/mp4" -q --format mp4 --pre 1 --post 1 --trigger 2.5 --source "$bframes"
wait
pids=""
for c in mkv mp4; do
  rc=$(cat "$tmp/$c.rc" 2>/dev/null)
  file=$(ls "$tmp/$c"/*."$c" 2>/dev/null | head -n 1)
  left=$(ls "$tmp/$c" | grep -c '\.part\.')
  set -- $( [ -n "$file" ] && streams "$file")
  vs="${1:-none}"; as="${2:-none}"; vn="${3:-0}"; an="${4:-0}"
  # The audio begins with the key frame's picture: within one AAC packet
  # (23 ms) after it, as a player shows them.
  if [ "$rc" = 0 ] && grep -q "^  status *ok" "$tmp/$c.out" && [ "$left" -eq 0 ] \
      && [ "$vn" -ge 60 ] && [ "$an" -ge 80 ] \
      && awk -v v="$vs" -v a="$as" 'BEGIN { exit !(a - v >= -0.001 && a - v <= 0.025) }'; then
    pass "B-frames and AAC into $c: ok, $vn video frames from $vs s, $an audio frames from $as s"
  else
    fail "B-frames and AAC into $c: exit status ${rc:-none}, $vn video frames from $vs s, $an audio frames from $as s, $left partial file(s) left"
    show "$c"
  fi
done

# ----- killed while recording -----
for c in mkv mp4; do
  mkdir -p "$tmp/kill-$c"
  "$prog" --output "$tmp/kill-$c" -q --format "$c" --pre 1 --post 8 --trigger 2 \
    --source "$bframes" >"$tmp/kill-$c.out" 2>"$tmp/kill-$c.err" </dev/null &
  eval "kill_$c=$!"
  pids="$pids $!"
done
# Each has recorded for about two seconds by then.
sleep 5
for c in mkv mp4; do
  eval "kill -KILL \$kill_$c"
done
wait
pids=""
for c in mkv mp4; do
  dir="$tmp/kill-$c"
  finals=$(ls "$dir" | grep -v '\.part\.' | wc -l)
  partial=$(ls "$dir"/*.part."$c" 2>/dev/null | head -n 1)
  set -- $( [ -n "$partial" ] && streams "$partial")
  vn="${3:-0}"; an="${4:-0}"
  if [ "$finals" -eq 0 ] && [ -n "$partial" ] && [ "$vn" -ge 30 ] && [ "$an" -ge 40 ]; then
    pass "SIGKILL during a $c recording: nothing under a final name; $(basename "$partial") plays $vn video and $an audio frames"
  else
    fail "SIGKILL during a $c recording: $finals file(s) under a final name, partial '${partial}' plays $vn video and $an audio frames"
    ls -la "$dir"; cat "$tmp/kill-$c.out"
  fi
done

# ----- what reaches the disk before a recording is called finished -----
if command -v strace >/dev/null 2>&1 && strace -f -qq -o /dev/null true 2>/dev/null; then
  # LeakSanitizer cannot run under ptrace; the other runs look for leaks.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  strace -f -qq -e trace=openat,fsync,rename,renameat,renameat2 -o "$tmp/sync.trace" \
    "$prog" --output "$tmp/sync" -q --pre 0.5 --post 0.5 --trigger 1.5 \
    --source "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 keyframe-max-dist=15" \
    >"$tmp/sync.out" 2>"$tmp/sync.err" </dev/null
  rc=$?
  # In this order: the partial file opened and synced, renamed to its final
  # name, and its folder opened and synced.
  steps=$(awk '
    step == 0 && /\.part\.mkv", O_RDONLY/ && match($0, /= [0-9]+$/) { fd = substr($0, RSTART + 2); step = 1; next }
    step == 1 && $0 ~ "fsync\\(" fd "\\) += 0" { step = 2; next }
    step == 2 && /rename.*\.part\.mkv", .*[^t]\.mkv"\) += 0/ { step = 3; next }
    step == 3 && /O_DIRECTORY/ && match($0, /= [0-9]+$/) { fd = substr($0, RSTART + 2); step = 4; next }
    step == 4 && $0 ~ "fsync\\(" fd "\\) += 0" { step = 5 }
    END { print step + 0 }' "$tmp/sync.trace")
  if [ "$rc" = 0 ] && [ "$steps" = 5 ] && ls "$tmp/sync"/*.mkv >/dev/null 2>&1; then
    pass "a finished recording: its file synced, renamed from .part, its folder synced"
  else
    fail "a finished recording: exit status $rc, $steps of 5 steps to the disk seen in order"
    grep -E "part|fsync|rename|O_DIRECTORY" "$tmp/sync.trace" | tail -n 20; show sync
  fi
else
  echo "skip: the sync before the rename: no strace here"
fi

# ----- a full output folder -----
full="$tmp/full"
mkdir -p "$full"
if mount -t tmpfs -o size=256k tmpfs "$full" 2>/dev/null; then
  cleanup_full() { umount "$full" 2>/dev/null; }
  trap 'cleanup_full; cleanup' EXIT
  run full --output "$full" -q --pre 1 --post 2 --trigger 2 --source "$bframes"
  wait
  pids=""
  rc=$(cat "$tmp/full.rc" 2>/dev/null)
  names=$(ls "$full" | wc -l)
  if [ "$rc" = 1 ] && [ "$names" -eq 0 ] \
      && grep -q "^cache-recorder: recording 1 failed: .*No space left.*; nothing is kept of it" "$tmp/full.err" \
      && grep -q "^  status *FAILED: .*No space left" "$tmp/full.out"; then
    pass "full output folder: exit status 1, no file left, $(grep "^cache-recorder: recording 1 failed" "$tmp/full.err" | cut -c 1-120)"
  else
    fail "full output folder: exit status ${rc:-none}, $names file(s) left"
    ls -la "$full"; show full
  fi
  cleanup_full
else
  echo "skip: full output folder: cannot mount a small tmpfs here (needs root)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
