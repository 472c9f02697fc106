#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# A 32-bit target fails to build with a message that says why, instead of
# an allocator whose 4 GiB regions wrap to 0 and map nothing; a 64-bit one
# builds. Skipped where the compiler has no 32-bit mode.
#
# usage: check-platform.sh SOURCE_DIR
set -u
header="$1/src/gstcache-platform.h"
cxx=${CXX:-c++}
if ! echo 'int x;' | "$cxx" -m32 -std=c++17 -fsyntax-only -x c++ - 2>/dev/null; then
  echo "SKIP: $cxx has no 32-bit mode here"
  exit 77
fi
fail=0
if out=$(echo "" | "$cxx" -m32 -std=c++17 -fsyntax-only -include "$header" -x c++ - 2>&1); then
  echo "FAIL: a 32-bit build of $header passes"
  fail=1
elif printf '%s\n' "$out" | grep -q 'needs a 64-bit target'; then
  echo "ok: a 32-bit build fails and says why"
else
  printf '%s\n' "$out"
  echo "FAIL: a 32-bit build fails without saying why"
  fail=1
fi
if echo "" | "$cxx" -m64 -std=c++17 -fsyntax-only -include "$header" -x c++ -; then
  echo "ok: a 64-bit build passes"
else
  echo "FAIL: a 64-bit build fails"
  fail=1
fi
exit $fail
