#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The recorder's RTSP server against clients nobody here wrote: ffprobe,
# ffmpeg and a GStreamer player (rtspsrc ! decodebin ! fakesink sync=true),
# each also run against a plain gst-rtsp-server serving the same kind of
# stream in the same test, the yardstick. Three stream kinds: VP8 + Opus,
# H.264 with B-frames + AAC, H.264 without B-frames + AAC; each served live
# and 10 s back ("?start=-10").
#
# Usage: check-recorder-clients.sh PATH-TO-cache-recorder PATH-TO-recorder-probe
#        PATH-TO-rtsp-reference.py
set -u
prog="$1"
probe="$2"
reference="$3"
. "$(dirname "$0")/recorder-common.sh"

# The reference server needs GStreamer's Python bindings with the RTSP
# server's; the system's interpreter has them where a python3 on PATH may
# not.
py=""
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer' 2>/dev/null; then
    py="$p"; break
  fi
done
if [ -z "$py" ]; then
  echo "skip: no python3 with gir1.2-gst-rtsp-server-1.0 for the reference server"
  exit 77
fi
for tool in ffprobe ffmpeg; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skip: no $tool (Debian's ffmpeg)"; exit 77
  fi
done
for e in x264enc avenc_aac avdec_h264 vp8enc opusenc rtpvp8pay rtph264pay rtpopuspay rtpmp4apay; do
  if ! gst-inspect-1.0 "$e" >/dev/null 2>&1; then
    echo "skip: no $e (gstreamer1.0-plugins-ugly, -good, -libav)"; exit 77
  fi
done

video="videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
opus="audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=48000,channels=2 ! opusenc"
aac="audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse"
vp8_src="$video ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15  $opus"
h264b_src="$video ! x264enc speed-preset=ultrafast tune=zerolatency bframes=2 key-int-max=30 ! h264parse  $aac"
h264_src="$video ! x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max=30 ! h264parse  $aac"
# The same payloaders as the recorder picks (the highest ranked).
vp8_ref="$video ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=15 ! rtpvp8pay name=pay0 pt=96  $opus ! rtpopuspay name=pay1 pt=97"
h264b_ref="$video ! x264enc speed-preset=ultrafast tune=zerolatency bframes=2 key-int-max=30 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1  $aac ! rtpmp4apay name=pay1 pt=97"
h264_ref="$video ! x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max=30 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1  $aac ! rtpmp4apay name=pay1 pt=97"
kinds="vp8 h264b h264"

port=$((20000 + $$ % 20000))
ref_port=$((port + 1))
"$py" "$reference" "$ref_port" "vp8=$vp8_ref" "h264b=$h264b_ref" "h264=$h264_ref" \
  >"$tmp/ref.out" 2>"$tmp/ref.err" </dev/null &
ref_pid=$!
pids="$pids $ref_pid"
# Long enough for every phase below; the default trigger records each
# source once on the way (H.264 with B-frames and audio among them).
run rtsp --output "$tmp/rec" -q --max-size 64M --rtsp-port "$port" --run-time 50 \
  --source "vp8=$vp8_src" --source "h264b=$h264b_src" --source "h264=$h264_src"
if ! wait_for rtsp "^rtsp: rtsp://" 30 || ! wait_for ref "^ready" 30; then
  fail "the servers did not start"; show rtsp; cat "$tmp/ref.err"
  echo "$passed passed, $failed failed"; exit 1
fi
# The cache holds more than 10 s from here on.
sleep 12

# url WHO KIND: ref, live or shift.
url() {
  case "$1" in
    ref) echo "rtsp://127.0.0.1:$ref_port/$2" ;;
    live) echo "rtsp://127.0.0.1:$port/$2" ;;
    shift) echo "rtsp://127.0.0.1:$port/$2?start=-10" ;;
  esac
}
whos="ref live shift"

# ----- ffprobe's start times -----
clients=""
for k in $kinds; do
  for w in $whos; do
    timeout -s KILL 20 ffprobe -v error \
      -show_entries stream=codec_type,start_time -of compact "$(url $w $k)" \
      >"$tmp/start-$k-$w" 2>&1 &
    clients="$clients $!"
  done
done
wait $clients
# start_of FILE TYPE: the start time of the stream of that type.
start_of() {
  awk -F'|' -v t="$2" '{ ok = 0; s = "" }
    { for (i = 1; i <= NF; i++) { if ($i == "codec_type=" t) ok = 1
        if ($i ~ /^start_time=/) s = substr($i, 12) } }
    ok && s != "" { print s; exit }' "$1"
}
for k in $kinds; do
  rv=$(start_of "$tmp/start-$k-ref" video); ra=$(start_of "$tmp/start-$k-ref" audio)
  for w in live shift; do
    v=$(start_of "$tmp/start-$k-$w" video); a=$(start_of "$tmp/start-$k-$w" audio)
    if [ -n "$v" ] && [ -n "$a" ] && [ -n "$rv" ] && [ -n "$ra" ] \
        && awk -v v="$v" -v a="$a" -v rv="$rv" -v ra="$ra" 'function abs(x) { return x < 0 ? -x : x }
             BEGIN { exit !(abs(v - a) <= 0.1 && abs(v - rv) <= 0.1 && abs(a - ra) <= 0.1) }'; then
      pass "ffprobe $k $w: start times video $v s, audio $a s (reference $rv s, $ra s)"
    else
      fail "ffprobe $k $w: start times video ${v:-none}, audio ${a:-none} (reference ${rv:-none}, ${ra:-none})"
      cat "$tmp/start-$k-$w"
    fi
  done
done

# ----- frames over 5 s (ffprobe) and a 5 s decode (ffmpeg), side by side -----
clients=""
for k in $kinds; do
  for w in $whos; do
    timeout -s KILL 30 ffprobe -v error -count_frames -read_intervals %+5 \
      -show_entries stream=codec_type,nb_read_frames -of compact "$(url $w $k)" \
      >"$tmp/count-$k-$w" 2>&1 &
    clients="$clients $!"
    ( start=$(date +%s.%N)
      timeout -s KILL 15 ffmpeg -nostdin -t 5 -i "$(url $w $k)" -f null - \
        >"$tmp/ffmpeg-$k-$w" 2>&1
      echo "rc $? took $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')" \
        >>"$tmp/ffmpeg-$k-$w" ) &
    clients="$clients $!"
  done
done
wait $clients
# frames_of FILE TYPE
frames_of() {
  awk -F'|' -v t="$2" '{ ok = 0; n = "" }
    { for (i = 1; i <= NF; i++) { if ($i == "codec_type=" t) ok = 1
        if ($i ~ /^nb_read_frames=/) n = substr($i, 16) } }
    ok && n != "" { print n; exit }' "$1"
}
# Non-monotonous timestamps ffmpeg complains of in the audio (stream 1).
audio_dts() { grep -c "non monotonically increasing dts to muxer in stream 1\|Non-monotonous DTS in output stream 0:1" "$1"; }
for k in $kinds; do
  rv=$(frames_of "$tmp/count-$k-ref" video); ra=$(frames_of "$tmp/count-$k-ref" audio)
  rdts=$(audio_dts "$tmp/ffmpeg-$k-ref")
  for w in live shift; do
    v=$(frames_of "$tmp/count-$k-$w" video); a=$(frames_of "$tmp/count-$k-$w" audio)
    if [ -n "$v" ] && [ -n "$a" ] && [ -n "$rv" ] && [ -n "$ra" ] && [ "$rv" -gt 0 ] && [ "$ra" -gt 0 ] \
        && awk -v v="$v" -v a="$a" -v rv="$rv" -v ra="$ra" 'function abs(x) { return x < 0 ? -x : x }
             BEGIN { exit !(abs(v - rv) <= 0.1 * rv && abs(a - ra) <= 0.1 * ra) }'; then
      pass "ffprobe -count_frames $k $w: $v video, $a audio frames in 5 s (reference $rv, $ra)"
    else
      fail "ffprobe -count_frames $k $w: ${v:-no} video, ${a:-no} audio frames (reference ${rv:-no}, ${ra:-no})"
      cat "$tmp/count-$k-$w"
    fi
    f="$tmp/ffmpeg-$k-$w"
    rc=$(awk '/^rc / { print $2 }' "$f"); took=$(awk '/^rc / { print $4 }' "$f")
    sizes=$(grep -o "video:[0-9]*kB audio:[0-9]*kB" "$f" | tail -n 1)
    vk=$(echo "$sizes" | sed 's/video:\([0-9]*\)kB.*/\1/'); ak=$(echo "$sizes" | sed 's/.*audio:\([0-9]*\)kB/\1/')
    dts=$(audio_dts "$f")
    if [ "$rc" = 0 ] && [ "${vk:-0}" -gt 0 ] && [ "${ak:-0}" -gt 0 ] && { [ "$dts" -eq 0 ] || [ "$rdts" -gt 0 ]; }; then
      pass "ffmpeg -t 5 $k $w: ended after $took s, decoded $sizes, $dts audio timestamp complaints (reference $rdts)"
    else
      fail "ffmpeg -t 5 $k $w: exit status ${rc:-none} after ${took:-?} s, decoded '${sizes}', $dts audio timestamp complaints (reference $rdts)"
      tail -n 5 "$f"
    fi
  done
done

# ----- a GStreamer player that follows the clock -----
clients=""
for k in $kinds; do
  for w in $whos; do
    timeout -s KILL 20 "$probe" rtsp-decoded "$(url $w $k)" 7 >"$tmp/play-$k-$w" 2>&1 &
    clients="$clients $!"
  done
done
wait $clients
for k in $kinds; do
  ref=$(awk '/^decoded video:/ { sub(",", "", $9); print $9 }' "$tmp/play-$k-ref")
  for w in live shift; do
    set -- $(awk '/^decoded video:/ { sub(",", "", $9); print $4, $9, $11 }' "$tmp/play-$k-$w")
    frames="${1:-0}"; fps="${2:-0}"; gaps="${3:-?}"
    # The source runs at 30 frames a second.
    if [ "$frames" -gt 100 ] && fle 29.4 "$fps" && fle "$fps" 30.6; then
      pass "rtspsrc ! decodebin $k $w: $fps fps, $gaps gap(s) (reference ${ref:-?} fps); $(grep "^decoded audio" "$tmp/play-$k-$w")"
    else
      fail "rtspsrc ! decodebin $k $w: $frames frames at $fps fps, $gaps gap(s) (reference ${ref:-?} fps)"
      cat "$tmp/play-$k-$w"
    fi
  done
done

# ----- the recordings the default trigger made: H.264 with B-frames and
# audio among them, every one ok -----
wait_done() {
  i=0
  while [ ! -s "$tmp/$1.rc" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
}
kill -INT $(grep -o 'kill -USR1 [0-9]*' "$tmp/rtsp.out" | awk '{ print $3 }') 2>/dev/null
wait_done rtsp
kill "$ref_pid" 2>/dev/null
rc=$(cat "$tmp/rtsp.rc" 2>/dev/null)
oks=$(grep -c "^  status *ok" "$tmp/rtsp.out")
if [ "$rc" = 0 ] && [ "$oks" -eq 3 ]; then
  pass "the recorder serving RTSP: exit status 0, the default trigger's 3 recordings ok"
else
  fail "the recorder serving RTSP: exit status ${rc:-none}, $oks of 3 recordings ok"; show rtsp
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
