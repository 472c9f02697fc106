#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# GStreamer loads the plugin from a folder by itself and shows its details,
# its two elements, their properties with flags and defaults, and signals.
set -eu
dir="$1"
reg=$(mktemp)
trap 'rm -f "$reg"' EXIT
fail=0

inspect() {
  GST_PLUGIN_PATH_1_0="$dir" GST_REGISTRY_1_0="$reg" gst-inspect-1.0 "$1"
}

# check TEXT PATTERN: PATTERN (an extended regex) matches a line of TEXT.
check() {
  if ! printf '%s\n' "$1" | grep -Eq "$2"; then
    echo "missing: $2"
    fail=1
  fi
}

# prop TEXT NAME BLURB FLAGS DETAIL: the property block of NAME (its line
# and the lines up to the next property) has the blurb, the flags line and a
# line matching DETAIL.
prop() {
  block=$(printf '%s\n' "$1" | awk -v name="$2" '
    $0 ~ "^  " name " +: " { on = 1; print; next }
    on && $0 ~ "^  [a-z]" { on = 0 }
    on { print }')
  check "$block" "^  $2 +: $3\$"
  check "$block" "flags: $4 *\$"
  check "$block" "$5"
}

out=$(inspect cache)
check "$out" '^ *Name +cache$'
check "$out" '^ *Description +seekable data cache$'
check "$out" '^ *Version +0\.0\.0$'
check "$out" '^ *License +Proprietary$'
check "$out" '^ *cachesrc: Cache Source$'
check "$out" '^ *cachesink: Cache Sink$'

out=$(inspect cachesink)
check "$out" '^ *Long-name +Cache Sink$'
check "$out" '^ *Klass +Sink/Cache$'
check "$out" '^ *Description +Write stream to a cache$'
check "$out" '^ *Author +The gstcache authors$'
prop "$out" cache 'The cache to store buffers in' 'readable' 'Object of type "GstCache"'
prop "$out" caps 'Capabilities of allocated buffers \(NULL means ANY\)' 'readable, writable, changeable in NULL, READY, PAUSED or PLAYING state' '^ +ANY$'
# Taken at start: refused while the element runs.
prop "$out" key 'Address to use as unique key when storing buffers in cache' 'readable, writable, changeable only in NULL or READY state' 'Unsigned Long\. Range: 1 - 18446744073709551615 Default: 1 *$'
prop "$out" error-received 'The error signal has been received\.' 'readable' 'Boolean\. Default: false$'
prop "$out" sync 'Sync on the clock' 'readable, writable' 'Boolean\. Default: false$'
# A store does not preroll; the cache is the element's child.
prop "$out" async 'Go asynchronously to PAUSED' 'readable, writable' 'Boolean\. Default: false$'
check "$out" '^  GstChildProxy$'
check "$out" '^  "rendered" :  void user_function \(GstElement\* object,'
check "$out" '^  "error" :  void user_function \(GstElement\* object\);'
check "$out" '^  "set-error" :  void user_function \(GstElement\* object,'

out=$(inspect cachesrc)
check "$out" '^ *Long-name +Cache Source$'
check "$out" '^ *Klass +Source/Cache$'
check "$out" '^ *Description +Read from arbitrary point in a cache$'
check "$out" '^ *Author +The gstcache authors$'
check "$out" '^ +\+----GstBaseSrc$'
check "$out" '^  SRC template: .src.$'
check "$out" '^  GstChildProxy$'
prop "$out" cache 'The cache to fetch buffers from' 'readable' 'Object of type "GstCache"'
# A key change in PAUSED interrupts the waiting reader; the other settings
# are read by the streaming thread and wait for the element to stop.
prop "$out" key 'Cache key when retreiving buffers' 'readable, writable, changeable only in NULL, READY or PAUSED state' 'Unsigned Long\. Range: 1 - 18446744073709551615 Default: 1 *$'
prop "$out" drop-method 'The drop method' 'readable, writable, changeable only in NULL or READY state' 'Enum "GstCacheSrcDropMethod" Default: 0, "delta-unit"$'
check "$out" '^ +\(0\): delta-unit +- CACHE_SRC_DROP_METHOD_DELTA_UNIT$'
check "$out" '^ +\(2\): none +- CACHE_SRC_DROP_METHOD_NONE$'
prop "$out" max-lag-time 'Max\. amount of lag before dropping buffers \(in ns, maximum=disable\)' 'readable, writable, changeable only in NULL or READY state' 'Unsigned Integer64\. Range: 0 - 18446744073709551615 Default: 18446744073709551615 *$'

if [ $fail -ne 0 ]; then
  echo "----- gst-inspect-1.0 output -----"
  inspect cache
  exit 1
fi
echo "gst-inspect-1.0: ok"
