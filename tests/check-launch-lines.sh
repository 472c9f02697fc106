#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Runs every gst-launch-1.0 line shown to users: the example launch lines of
# the element documentation blocks (|[ ... ]| in the sources) and the shell
# blocks of the README. A line that ends by itself (num-buffers) must end
# cleanly; a live line that runs until interrupted runs a few seconds and is
# then stopped with Ctrl-C (-e added, so files are finished). Either way the
# pipeline must reach PLAYING, post no error, and its sinks must render:
# where the line reads the cache, a sink other than cachesink must. Each line
# runs in a temporary folder of its own, so a file it writes (a relative
# location=) lands there, and must not be empty; no launch line shown may
# escape the run.
#
# usage: check-launch-lines.sh PLUGIN_DIR FILE...
set -u
plugin_dir=$(cd "$1" && pwd); shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH_1_0="$plugin_dir"
export GST_REGISTRY_1_0="$work/registry.bin"
export GST_DEBUG_NO_COLOR=1

# Prints one command per line: continuation lines joined, comment stars,
# prompts and leading variable settings removed. Takes code from doc-comment
# blocks (|[ to ]|) and from fenced blocks (```).
extract() {
  awk '
    function emit(cmd) {
      sub(/^[ \t]*(\$[ \t]+)?/, "", cmd)
      while (cmd ~ /^[A-Za-z_][A-Za-z0-9_]*=[^ ]* /)
        sub(/^[A-Za-z_][A-Za-z0-9_]*=[^ ]* +/, "", cmd)
      if (cmd ~ /^gst-launch-1\.0 /)
        printf "%s\t%s\n", FILENAME, cmd
    }
    function add(line) {
      cont = line ~ /\\[ \t]*$/
      if (cont)
        sub(/\\[ \t]*$/, "", line)
      cur = cur == "" ? line : cur " " line
      gsub(/[ \t]+/, " ", cur)
      if (!cont) { emit(cur); cur = "" }
    }
    FNR == 1 { doc = 0; fence = 0; cur = "" }
    doc && /\]\|/ { doc = 0; if (cur != "") emit(cur); cur = ""; next }
    doc { line = $0; sub(/^[ \t]*\*[ \t]?/, "", line); add(line); next }
    /^[ \t]*\*[ \t]*\|\[/ { doc = 1; cur = ""; next }
    /^[ \t]*```/ { fence = !fence; if (cur != "") emit(cur); cur = ""; next }
    fence { add($0); next }
  ' "$@"
}

extract "$@" >"$work/lines"
total=$(wc -l <"$work/lines")
if [ "$total" -lt 1 ]; then
  echo "no gst-launch-1.0 line found in: $*"
  exit 1
fi
# A launch line shown outside the blocks above (a doc comment without
# |[ ]|, an indented README example) would go untested.
for f in "$@"; do
  shown=$(grep -Ec '^[ \t*]*(\$[ \t]+)?([A-Za-z_][A-Za-z0-9_]*=[^ ]* +)*gst-launch-1\.0 ' "$f")
  found=$(cut -f1 "$work/lines" | grep -Fcx "$f")
  if [ "$found" -lt "$shown" ]; then
    echo "FAIL ($f): shows $shown gst-launch-1.0 lines, $found of them in |[ ]| or \`\`\` blocks"
    exit 1
  fi
done

# With no display, a video window cannot open; a clock-synced fake sink
# stands in for it.
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
fi

fail=0
n=0
while IFS="$(printf '\t')" read -r file cmd; do
  n=$((n + 1))
  run="$cmd"
  if [ $headless -eq 1 ]; then
    run=$(printf '%s' "$run" | sed 's/autovideosink\( [a-z-]*=[^ !]*\)*/fakesink sync=true/g')
  fi
  args=${run#gst-launch-1.0 }
  dir="$work/run$n"
  mkdir -p "$dir"
  log="$dir/log"
  case "$args" in
    *num-buffers=*)
      bounded=1
      # shellcheck disable=SC2086
      (cd "$dir" && GST_DEBUG="basesink:5" GST_DEBUG_FILE="$dir/debug" timeout -k 5 60 \
        gst-launch-1.0 -m $args) >"$log" 2>&1
      rc=$?
      ;;
    *)
      bounded=0
      case " $args " in *" -e "*) ;; *) args="-e $args" ;; esac
      # shellcheck disable=SC2086
      (cd "$dir" && GST_DEBUG="basesink:5" GST_DEBUG_FILE="$dir/debug" timeout -s INT -k 10 5 \
        gst-launch-1.0 -m $args) >"$log" 2>&1
      rc=$?
      # Interrupted on purpose: timeout reports 124 for it.
      [ $rc -eq 124 ] && rc=0
      ;;
  esac

  problems=""
  [ $rc -ne 0 ] && problems="$problems exit status $rc;"
  # Files go to the line's own folder, never beside the sources.
  for loc in $(printf '%s\n' "$args" | tr ' ' '\n' | sed -n 's/^location=//p'); do
    case "$loc" in
      /*|*..*) problems="$problems writes outside its folder ($loc);" ;;
      *) [ -s "$dir/$loc" ] || problems="$problems did not write $loc;" ;;
    esac
  done
  grep -q 'element "pipeline0" (state-changed).*new-state=(GstState)playing' "$log" ||
    problems="$problems never reached PLAYING;"
  grep -q '^ERROR' "$log" && problems="$problems posted an error;"
  if [ $bounded -eq 1 ] && ! grep -q '^Got EOS from element "pipeline0"' "$log"; then
    problems="$problems did not end with EOS;"
  fi
  # The objects that rendered data, without the writers into the cache.
  renderers=$(sed -n 's/.*gst_base_sink_chain_unlocked:<\([^>]*\)> rendering object.*/\1/p' "$dir/debug" | sort -u)
  case "$args" in
    *cachesrc*)
      # Names given to cachesink elements: its name=VALUE among the
      # property settings that follow it.
      writers=$(printf '%s\n' "$args" | awk '{
        for (i = 1; i <= NF; i++) {
          if ($i != "cachesink") continue
          for (j = i + 1; j <= NF && $j ~ /=/; j++)
            if ($j ~ /^name=/) print substr($j, 6)
        } }')
      readers=$(printf '%s\n' "$renderers" | grep -v '^cachesink[0-9]*$' || true)
      for w in $writers; do
        readers=$(printf '%s\n' "$readers" | grep -vx "$w" || true)
      done
      [ -n "$readers" ] || problems="$problems no reader's sink rendered data;"
      ;;
    *)
      [ -n "$renderers" ] || problems="$problems no sink rendered data;"
      ;;
  esac

  if [ -n "$problems" ]; then
    fail=1
    echo "FAIL ($file): $cmd"
    echo "   $problems"
    tail -20 "$log" | sed 's/^/   | /'
  else
    echo "ok ($file): $cmd"
  fi
done <"$work/lines"

echo "$n launch lines run"
exit $fail
