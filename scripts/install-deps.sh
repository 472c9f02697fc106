#!/bin/sh
# SPDX-License-Identifier: LicenseRef-Proprietary
# Installs the Debian packages the project needs, only those missing.
# Runs as root, or through sudo otherwise. Safe to run again.
# python3-gi and gir1.2-gstreamer-1.0: the Python example and its test;
# gstreamer1.0-plugins-ugly and -bad: x264enc and h264parse, for streams in
# decode order (B-frames), and the codecs the host program serves;
# libgstrtspserver-1.0-dev: its RTSP server;
# gstreamer1.0-libav: an H.264 decoder for streams with B-frames (the
# recorder reads its recordings back; openh264 decodes baseline only);
# ffmpeg (with ffprobe) and gir1.2-gst-rtsp-server-1.0: clients nobody here
# wrote and a plain RTSP server (Python) as their yardstick, in the tests;
# strace: a test watches a recording reach the disk;
# clang-format (version 14 on Debian 12): the layout check of the sources;
# libmosquitto-dev, libsoup-3.0-dev, libjson-glib-dev: the recorder's MQTT and
# HTTP triggers; mosquitto, mosquitto-clients and curl: the broker and the
# clients its tests drive it with; chromium and python3-websocket: the web
# page's test, a headless browser driven through its DevTools protocol;
# pmccabe: the complexity check of the sources.
set -eu

packages="g++ meson ninja-build pkg-config binutils
  libglib2.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-base-apps libgtest-dev libbenchmark-dev
  python3-gi gir1.2-gstreamer-1.0
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad libgstrtspserver-1.0-dev
  gstreamer1.0-libav ffmpeg gir1.2-gst-rtsp-server-1.0 strace clang-format
  libmosquitto-dev libsoup-3.0-dev libjson-glib-dev
  mosquitto mosquitto-clients curl chromium python3-websocket pmccabe"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=""
else
  sudo="sudo"
fi
echo "installing:$missing"
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
