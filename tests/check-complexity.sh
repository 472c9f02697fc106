#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# No function is more complex than a reader can follow: fails listing every
# function whose cyclomatic complexity, as pmccabe counts it (its first
# column), is above the limit.
#
# usage: check-complexity.sh [SOURCE_DIR]   (default: the tree this script is in)
set -u
# The folders checked, relative to the source tree.
dirs="src tools"
limit=15

src=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 1
if ! command -v pmccabe >/dev/null 2>&1; then
  echo "SKIP: pmccabe is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
files=""
for d in $dirs; do
  for f in "$src/$d"/*.cpp "$src/$d"/*.h; do
    [ -e "$f" ] && files="$files $f"
  done
done
if [ -z "$files" ]; then
  echo "FAIL: no C++ source in: $dirs"
  exit 1
fi
# shellcheck disable=SC2086
out=$(cd "$src" && pmccabe $(for f in $files; do echo "${f#"$src"/}"; done)) || {
  echo "FAIL: pmccabe could not read the sources"
  exit 1
}
n=$(printf '%s\n' "$out" | grep -c .)
over=$(printf '%s\n' "$out" | awk -v limit="$limit" '$1 > limit' | sort -rn)
if [ -n "$over" ]; then
  echo "FAIL: functions above complexity $limit (complexity, lines, file(line): name):"
  printf '%s\n' "$over" | awk '{ c = $1; $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print "  " c "  " $0 }'
  exit 1
fi
echo "complexity: $n functions in $dirs, none above $limit"
