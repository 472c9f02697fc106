#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The main job: installs what is missing, builds, and runs cache-recorder
# with its defaults. A live test stream goes into the cache; after 5 s one
# trigger records from 3 s before it to 3 s after it into recordings/.
# Options are passed on to the program (see --help). Safe to run again;
# fast the second time.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sh scripts/install-deps.sh

# The same build folder and options as scripts/test.sh, so neither
# reconfigures the other's build.
if [ -f build/build.ninja ]; then
  meson configure build -Dwerror=true -Db_sanitize=none >/dev/null
else
  meson setup build -Dwerror=true -Db_sanitize=none
fi
ninja -C build tools/cache-recorder

build/tools/cache-recorder "$@"
if [ $# -eq 0 ]; then
  latest=$(ls -t recordings/*.mkv 2>/dev/null | head -n 1)
  echo
  echo "Play it with: gst-play-1.0 $latest"
fi
