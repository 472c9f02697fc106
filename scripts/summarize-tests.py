#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Proprietary
"""Adds up the per-case results that the test binaries printed in meson's
logs and prints one closing line for the whole run."""
import json
import re
import sys

passed = failed = skipped = 0
for build in sys.argv[1:]:
    try:
        with open(f"{build}/meson-logs/testlog.json") as f:
            for line in f:
                entry = json.loads(line)
                out = entry.get("stdout", "") or ""
                m = re.findall(r"^(\d+) passed, (\d+) failed$", out, re.M)
                if m:
                    passed += int(m[-1][0])
                    failed += int(m[-1][1])
                elif entry.get("result") == "OK":
                    passed += 1
                elif entry.get("result") == "SKIP":
                    skipped += 1
                else:
                    failed += 1
    except FileNotFoundError:
        print(f"{build}: no test log", file=sys.stderr)
        failed += 1
print(f"{passed} passed, {failed} failed, {skipped} skipped")
