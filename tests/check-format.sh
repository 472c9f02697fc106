#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Every tracked C and C++ source is laid out as .clang-format says.
#
# usage: check-format.sh [SOURCE_DIR]   (default: the tree this script is in)
#
# Fails listing the files clang-format would change. Skips (exit 77) without
# clang-format 14: other versions lay out the same options differently, so
# their verdict says nothing about the tree. CLANG_FORMAT names another
# binary, e.g. clang-format-14.
set -u
src=$(cd "${1:-$(dirname "$0")/..}" && pwd) || exit 1
cf=${CLANG_FORMAT:-clang-format}

if ! command -v "$cf" >/dev/null 2>&1; then
  echo "SKIP: $cf not found (Debian: apt-get install clang-format)"
  exit 77
fi
version=$("$cf" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "SKIP: the tree is formatted with clang-format 14, $cf is" \
    "version ${version:-unknown}; set CLANG_FORMAT to a clang-format 14"
  exit 77
fi
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $src is not a git checkout, so there is no list of tracked files"
  exit 77
fi
if [ ! -f "$src/.clang-format" ]; then
  # Without it clang-format silently falls back to another style.
  echo "FAIL: $src/.clang-format is missing"
  exit 1
fi

files=$(git -C "$src" ls-files -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
if [ -z "$files" ]; then
  echo "FAIL: no tracked C or C++ sources in $src"
  exit 1
fi

bad=""
n=0
for f in $files; do
  n=$((n + 1))
  if ! out=$("$cf" --style=file "$src/$f"); then
    echo "FAIL: $cf could not read $f"
    exit 1
  fi
  if ! printf '%s\n' "$out" | cmp -s "$src/$f" -; then
    changed=$(printf '%s\n' "$out" | diff "$src/$f" - | grep -c '^<')
    echo "not formatted: $f ($changed lines would change)"
    bad="$bad $f"
  fi
done

if [ -n "$bad" ]; then
  echo "FAIL: run in $src:  $cf -i$bad"
  exit 1
fi
echo "formatted: $n files"
