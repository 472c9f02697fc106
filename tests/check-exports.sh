#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# The plugin exports its two entry points and nothing else.
set -eu
lib="$1"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
expected=$(printf 'gst_plugin_cache_get_desc\ngst_plugin_cache_register\n')
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $lib:"
  echo "$actual"
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
