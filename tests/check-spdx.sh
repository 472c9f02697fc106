#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Every tracked source file names its licence in an SPDX line at its top
# (within its first three lines, after a #! line where there is one).
#
# usage: check-spdx.sh [SOURCE_DIR]   (default: the tree this script is in)
set -u
src=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 1
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $src is not a git checkout, so there is no list of tracked files"
  exit 77
fi
files=$(git -C "$src" ls-files -- '*.c' '*.h' '*.cpp' '*.sh' '*.py' \
  'meson.build' '*/meson.build' 'meson_options.txt' '.ci/run')
bad=""
n=0
for f in $files; do
  n=$((n + 1))
  head -n 3 "$src/$f" | grep -q "SPDX-License-Identifier: " || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "FAIL: no SPDX-License-Identifier line at the top of:$bad"
  exit 1
fi
echo "SPDX lines: $n files"
