#!/bin/sh
# GStreamer loads the plugin from a folder by itself and shows its details.
set -eu
dir="$1"
reg=$(mktemp)
trap 'rm -f "$reg"' EXIT
out=$(GST_PLUGIN_PATH_1_0="$dir" GST_REGISTRY_1_0="$reg" gst-inspect-1.0 cache)
fail=0
check() {
  if ! printf '%s\n' "$out" | grep -Eq "$1"; then
    echo "missing from gst-inspect-1.0 cache: $1"
    fail=1
  fi
}
check '^ *Name +cache$'
check '^ *Description +seekable data cache$'
check '^ *Version +0\.0\.0$'
check '^ *License +Proprietary$'
check '^ *cachesrc: Cache Source$'
check '^ *cachesink: Cache Sink$'
if [ $fail -ne 0 ]; then
  printf '%s\n' "$out"
  exit 1
fi
echo "gst-inspect-1.0 cache: ok"
