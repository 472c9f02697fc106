#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Builds the project with tests off and installs it with the default prefix
# into a staging folder (DESTDIR), then uses the installed files as a user
# would: GStreamer finds the plugin with GST_PLUGIN_PATH alone (the staged
# copy of its own plugin folder), cache-recorder starts with no setting at
# all, and a C host builds from the installed pkg-config file and header and
# registers the plugin.
#
# usage: check-install.sh SOURCE_DIR
set -u
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
fail=0

failed() {
  echo "FAIL: $*"
  fail=1
}

# Nothing of the test environment may help the installed files.
unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 LD_LIBRARY_PATH PKG_CONFIG_PATH
export GST_REGISTRY_1_0="$work/registry.bin"

# A build with tests off needs GStreamer's development packages only.
# No optimisation: the build is here to be installed, not to be fast.
if ! meson setup "$work/build" "$src" -Dtests=false -Dbuildtype=plain \
    >"$work/setup.log" 2>&1; then
  cat "$work/setup.log"
  echo "FAIL: meson setup -Dtests=false"
  exit 1
fi
deps=$(meson introspect --dependencies "$work/build" |
  tr ',{}' '\n\n\n' | sed -n 's/^ *"name": *"\(.*\)"/\1/p' | sort -u)
echo "dependencies with tests off: $(echo $deps)"
for d in $deps; do
  case "$d" in
    gtest*|gmock*|gstreamer-check*|benchmark*) failed "needs $d with tests off" ;;
  esac
done
if ! ninja -C "$work/build" >"$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  echo "FAIL: building with tests off"
  exit 1
fi
if ! DESTDIR="$stage" meson install -C "$work/build" --no-rebuild \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: meson install"
  exit 1
fi

prefix=$(meson introspect --buildoptions "$work/build" |
  tr '{}' '\n\n' | sed -n 's/.*"name": *"prefix".*"value": *"\([^"]*\)".*/\1/p')
[ "$prefix" = "/usr/local" ] || failed "the default prefix is '$prefix'"

# The plugin: in GStreamer's own plugin folder, found through
# GST_PLUGIN_PATH alone.
gst_plugins=$(pkg-config --variable=pluginsdir gstreamer-1.0)
pc=$(find "$stage" -name gstcache.pc | head -1)
[ -n "$pc" ] || failed "no gstcache.pc installed"
[ -e "$stage$gst_plugins/libgstcache.so" ] ||
  failed "no plugin in GStreamer's plugin folder $gst_plugins"
out=$(GST_PLUGIN_PATH="$stage$gst_plugins" gst-inspect-1.0 cachesink 2>&1)
if printf '%s\n' "$out" | grep -q "Filename *$stage$gst_plugins/libgstcache.so"; then
  echo "ok: gst-inspect-1.0 finds the staged plugin"
else
  printf '%s\n' "$out" | head -20
  failed "gst-inspect-1.0 does not find the staged plugin"
fi

# The library: versioned, exporting the plugin's entry points only.
lib=$(find "$stage" -name 'libgstcache.so.0' -type l | head -1)
soname=$(readelf -d "$lib" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libgstcache.so.0" ] || failed "library SONAME is '$soname'"
sh "$src/tests/check-exports.sh" "$lib" || fail=1

# The host program starts from the staged install as it is.
if "$stage$prefix/bin/cache-recorder" --help >"$work/help.txt" 2>&1 &&
    grep -q 'cache-recorder' "$work/help.txt"; then
  echo "ok: cache-recorder --help"
else
  cat "$work/help.txt"
  failed "the installed cache-recorder does not start"
fi

# A host program built against the installed files only.
pkgdir=$(dirname "$pc")
flags=$(PKG_CONFIG_PATH="$pkgdir" pkg-config --cflags --libs gstcache)
case "$flags" in
  *"$stage"*) ;;
  *) failed "the pkg-config file does not name the staged folders: $flags" ;;
esac
# shellcheck disable=SC2086
if cc -Wall -Werror -o "$work/host" "$src/examples/cache-host.c" $flags \
    >"$work/cc.log" 2>&1; then
  echo "ok: a C host builds with: pkg-config --cflags --libs gstcache"
  # The staged library folder stands in for the system's library path.
  if LD_LIBRARY_PATH="$(dirname "$pkgdir")" \
      timeout -k 5 60 "$work/host" 3 >"$work/host.log" 2>&1 &&
      grep -Eq '^reader got [1-9]' "$work/host.log"; then
    echo "ok: the C host registers the plugin and reads the cache"
  else
    cat "$work/host.log"
    failed "the C host built against the install does not run"
  fi
  # Linked and on the plugin path at once: the plugin file is the linked
  # library, so no type is registered twice.
  if GST_PLUGIN_PATH="$stage$gst_plugins" LD_LIBRARY_PATH="$(dirname "$pkgdir")" \
      timeout -k 5 60 "$work/host" 3 >"$work/host2.log" 2>&1 &&
      grep -Eq '^reader got [1-9]' "$work/host2.log" &&
      ! grep -Eq 'WARNING|CRITICAL' "$work/host2.log"; then
    echo "ok: the C host also runs with the plugin on GST_PLUGIN_PATH"
  else
    cat "$work/host2.log"
    failed "the C host fails with the plugin on GST_PLUGIN_PATH too"
  fi
else
  cat "$work/cc.log"
  failed "a C host does not build against the installed pkg-config file"
fi

# The host program itself builds from its sources against the installed
# header and pkg-config file, with nothing of the library's own sources:
# it reads the library through properties and the plugin's entry alone.
mkdir -p "$work/tools-only"
cp "$src"/tools/*.cpp "$src"/tools/*.h "$work/tools-only/"
# The web page goes into the program as a GResource, as the build does it.
# shellcheck disable=SC2046,SC2086
if glib-compile-resources --generate-source --c-name recorder_web \
      --sourcedir "$src/tools/web" --target "$work/tools-only/web-resources.c" \
      "$src/tools/web/web.gresource.xml" >"$work/recorder-cc.log" 2>&1 &&
    cc -c -o "$work/tools-only/web-resources.o" "$work/tools-only/web-resources.c" \
      $(pkg-config --cflags gio-2.0) >>"$work/recorder-cc.log" 2>&1 &&
    c++ -std=c++17 -Wall -Werror -o "$work/tools-only/cache-recorder" "$work"/tools-only/*.cpp \
      "$work/tools-only/web-resources.o" \
      $flags $(pkg-config --cflags --libs gstreamer-pbutils-1.0 gstreamer-app-1.0 \
        gstreamer-rtsp-server-1.0 libsoup-3.0 json-glib-1.0 libmosquitto gio-2.0) \
      >>"$work/recorder-cc.log" 2>&1 &&
    LD_LIBRARY_PATH="$(dirname "$pkgdir")" "$work/tools-only/cache-recorder" --help \
      >"$work/recorder-help.txt" 2>&1 &&
    grep -q 'cache-recorder' "$work/recorder-help.txt"; then
  echo "ok: cache-recorder builds against the installed header and pkg-config file"
else
  head -30 "$work/recorder-cc.log" "$work/recorder-help.txt" 2>/dev/null
  failed "cache-recorder does not build against the installed files alone"
fi

# Any other prefix: the plugin under PREFIX/LIBDIR/gstreamer-1.0, found
# through GST_PLUGIN_PATH, and the program still starts.
other="$work/opt"
if meson configure "$work/build" -Dprefix="$other" >"$work/configure.log" 2>&1 &&
    meson install -C "$work/build" >"$work/install2.log" 2>&1; then
  dir=$(find "$other" -type d -name gstreamer-1.0 -path "$other/lib*" | head -1)
  if [ -n "$dir" ] && [ -e "$dir/libgstcache.so" ] &&
      GST_PLUGIN_PATH="$dir" gst-inspect-1.0 cachesrc >/dev/null 2>&1; then
    echo "ok: with --prefix=$other the plugin is found on GST_PLUGIN_PATH=$dir"
  else
    failed "with another prefix the plugin is not in PREFIX/LIBDIR/gstreamer-1.0"
  fi
  "$other/bin/cache-recorder" --help >/dev/null 2>&1 ||
    failed "cache-recorder installed under $other does not start"
else
  cat "$work/configure.log" "$work/install2.log"
  failed "installing with --prefix=$other"
fi

exit $fail
