#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Runs the browser test of the recorder's web page with a Python that has
# Debian's websocket client (python3-websocket), which drives Chromium.
#
# Usage: check-recorder-web.sh PATH-TO-cache-recorder
for py in /usr/bin/python3 python3; do
  if "$py" -c "import websocket" 2>/dev/null; then
    exec "$py" "$(dirname "$0")/check-recorder-web.py" "$@"
  fi
done
echo "SKIP: no python3 with the websocket module (install python3-websocket)"
exit 77
