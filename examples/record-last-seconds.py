#!/usr/bin/python3
# SPDX-License-Identifier: LicenseRef-Proprietary
"""Keep the recent past of a live stream and save its last seconds on demand.

A writer pipeline stores a live stream in the cache. When Enter is pressed
(or, with --after, when the timer runs out) a late reader pipeline joins,
seeks back into what the cache holds and writes the last --seconds of the
stream into a Matroska file. The reader ends by itself at the moment of the
trigger, then the program quits.

The plugin must be found by GStreamer: installed in its plugin folder, or
named on GST_PLUGIN_PATH, for instance from the build folder:

    GST_PLUGIN_PATH=build/src python3 examples/record-last-seconds.py --after 5
"""

import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

KEY = 1


class LastSeconds:
    def __init__(self, args):
        self.args = args
        self.loop = GLib.MainLoop()
        self.newest = None  # pts of the newest buffer the writer stored
        self.reader = None
        self.status = 0

        # The cache is the child "cache" of cachesink, configured here like
        # the element itself.
        self.writer = Gst.parse_launch(
            f"{args.source} ! cachesink name=store key={KEY} "
            f"cache::max-size={args.max_size}")
        store = self.writer.get_by_name("store")
        store.get_static_pad("sink").add_probe(
            Gst.PadProbeType.BUFFER, self.on_stored)
        self.watch(self.writer, "writer")

    def watch(self, pipeline, what):
        bus = pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error, what)
        bus.connect("message::eos", self.on_eos, what)

    def on_stored(self, pad, info):
        buf = info.get_buffer()
        if buf.pts != Gst.CLOCK_TIME_NONE:
            self.newest = buf.pts
        return Gst.PadProbeReturn.OK

    def on_error(self, bus, message, what):
        err, debug = message.parse_error()
        print(f"{what}: {err.message} ({debug})", file=sys.stderr)
        self.status = 1
        self.loop.quit()

    def on_eos(self, bus, message, what):
        if what == "recording":
            print(f"saved the last {self.args.seconds} s to {self.args.output}")
            self.loop.quit()

    def record(self):
        if self.reader is not None:
            return
        if self.newest is None:
            print("nothing stored yet", file=sys.stderr)
            return
        # Seek positions are the stored buffers' own timestamps. A seek to 0
        # would mean "the newest key frame", so a window reaching back to the
        # stream's start asks for 1 ns, its first buffer.
        stop = self.newest
        window = int(self.args.seconds * Gst.SECOND)
        start = stop - window if stop > window else 1
        self.reader = Gst.parse_launch(
            f"cachesrc name=src key={KEY} drop-method=none "
            f"! matroskamux ! filesink location={self.args.output}")
        self.watch(self.reader, "recording")
        # A live source seeks once started: PAUSED starts it, and the seek
        # flushes, so it lands on the key frame at or before start.
        self.reader.set_state(Gst.State.PAUSED)
        src = self.reader.get_by_name("src")
        ok = src.send_event(Gst.Event.new_seek(
            1.0, Gst.Format.TIME,
            Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT,
            Gst.SeekType.SET, start, Gst.SeekType.SET, stop))
        if not ok:
            print("cachesrc refused the seek", file=sys.stderr)
            self.status = 1
            self.loop.quit()
            return
        self.reader.set_state(Gst.State.PLAYING)
        print(f"recording {self.args.seconds} s back from the trigger")

    def on_timer(self):
        self.record()
        return GLib.SOURCE_REMOVE

    def on_stdin(self, channel, condition):
        line = sys.stdin.readline()
        if line == "" and self.reader is not None:
            return GLib.SOURCE_REMOVE  # input closed: finish the recording
        if line == "" or line.strip() == "q":
            self.loop.quit()
            return GLib.SOURCE_REMOVE
        self.record()
        return GLib.SOURCE_CONTINUE

    def run(self):
        self.writer.set_state(Gst.State.PLAYING)
        if self.args.after is not None:
            GLib.timeout_add(int(self.args.after * 1000), self.on_timer)
        else:
            print("press Enter to save the last seconds, q to quit")
            GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()),
                              GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN,
                              self.on_stdin)
        # A recording that never ends is a fault, not a wait.
        GLib.timeout_add_seconds(int(self.args.after or 0) + 60, self.on_stuck)
        self.loop.run()
        for pipeline in (self.reader, self.writer):
            if pipeline is not None:
                pipeline.set_state(Gst.State.NULL)
        return self.status

    def on_stuck(self):
        if self.reader is not None:
            print("the recording did not finish", file=sys.stderr)
            self.status = 1
            self.loop.quit()
        return GLib.SOURCE_CONTINUE


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", default=(
        "videotestsrc is-live=true "
        "! video/x-raw,width=640,height=480,framerate=30/1 "
        "! vp8enc deadline=1 keyframe-max-dist=15"),
        help="live source ending in an encoder (a launch description)")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="how much of the past to save (default 3)")
    parser.add_argument("--after", type=float,
                        help="save once after this many seconds instead "
                             "of on a key press")
    parser.add_argument("--output", default="last-seconds.mkv",
                        help="file to write (default last-seconds.mkv)")
    parser.add_argument("--max-size", type=int, default=64000000,
                        help="bytes the cache may hold (default 64000000)")
    args = parser.parse_args()

    Gst.init(None)
    if Gst.ElementFactory.find("cachesink") is None:
        print("the cache plugin is not found: install it or set "
              "GST_PLUGIN_PATH", file=sys.stderr)
        return 1
    return LastSeconds(args).run()


if __name__ == "__main__":
    sys.exit(main())
