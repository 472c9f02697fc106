#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Runs the programs of examples/ as a user would.
#
# usage: check-examples.sh host CACHE_HOST_BINARY
#        check-examples.sh python PLUGIN_DIR EXAMPLES_DIR
set -u
mode="$1"; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# duration_ms FILE: the media duration GStreamer's discoverer reports, in ms.
duration_ms() {
  gst-discoverer-1.0 "$1" 2>/dev/null | awk '
    $1 == "Duration:" {
      split($2, t, ":"); printf "%d\n", ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 }'
}

# check_clip FILE MIN_MS MAX_MS: a video file of a duration in that range.
check_clip() {
  if [ ! -s "$1" ]; then
    echo "FAIL: $1 was not written"
    fail=1
    return
  fi
  d=$(duration_ms "$1")
  if [ -z "$d" ] || [ "$d" -lt "$2" ] || [ "$d" -gt "$3" ]; then
    echo "FAIL: $1 lasts ${d:-?} ms, expected $2 to $3 ms"
    gst-discoverer-1.0 "$1" | sed 's/^/   | /'
    fail=1
  else
    echo "ok: $1 lasts $d ms"
  fi
}

case "$mode" in
  host)
    out=$(timeout -k 5 60 "$1" 4 2>&1)
    rc=$?
    printf '%s\n' "$out"
    if [ $rc -ne 0 ] || ! printf '%s\n' "$out" | grep -Eq '^reader got [1-9][0-9]* frames'; then
      echo "FAIL: cache-host (exit status $rc)"
      fail=1
    fi
    ;;
  python)
    plugin_dir=$(cd "$1" && pwd)
    script="$(cd "$2" && pwd)/record-last-seconds.py"
    export GST_PLUGIN_PATH_1_0="$plugin_dir"
    export GST_REGISTRY_1_0="$work/registry.bin"
    # The system's Python has the GObject bindings (python3-gi); a python3
    # earlier on PATH may not.
    py=""
    for p in /usr/bin/python3 python3; do
      if "$p" -c 'import gi; gi.require_version("Gst", "1.0")' 2>/dev/null; then
        py="$p"
        break
      fi
    done
    if [ -z "$py" ]; then
      echo "FAIL: no python3 with the GStreamer bindings (python3-gi, gir1.2-gstreamer-1.0)"
      exit 1
    fi

    # On a timer: the last 2 s, starting at the key frame (every 0.5 s) at
    # or before them.
    if ! (cd "$work" && timeout -k 5 90 "$py" "$script" --after 3 \
        --seconds 2 --output timer.mkv); then
      echo "FAIL: the timer run of $script"
      fail=1
    fi
    check_clip "$work/timer.mkv" 1900 3500

    # On a key press (Enter on its input) after 3 s: the last second.
    if ! (sleep 3; echo) | (cd "$work" && timeout -k 5 90 "$py" "$script" \
        --seconds 1 --output key.mkv); then
      echo "FAIL: the key-press run of $script"
      fail=1
    fi
    check_clip "$work/key.mkv" 900 2500
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
exit $fail
