#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Runs the browser test of the recorder's web page with a Python that has
# Debian's websocket client (python3-websocket), which drives Chromium.
#
# The test measures what a viewer sees against the clock in a real browser,
# and Chromium's own media path now and then starts a stream late on a busy
# machine (see the README). A failed run is therefore run once more: the
# test fails when both runs fail, and the first run's failures stay in the
# log.
#
# Usage: check-recorder-web.sh PATH-TO-cache-recorder
for py in /usr/bin/python3 python3; do
  if "$py" -c "import websocket" 2>/dev/null; then
    "$py" "$(dirname "$0")/check-recorder-web.py" "$@"
    rc=$?
    # 77: skipped (no browser here).
    if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
      exit "$rc"
    fi
    echo "the first run failed (exit status $rc): running the browser test once more"
    exec "$py" "$(dirname "$0")/check-recorder-web.py" "$@"
  fi
done
echo "SKIP: no python3 with the websocket module (install python3-websocket)"
exit 77
