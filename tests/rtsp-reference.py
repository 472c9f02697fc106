# SPDX-License-Identifier: LicenseRef-Proprietary
"""A plain RTSP server, as GStreamer's own gst-rtsp-server serves a live
source: the yardstick that the host program's RTSP clients are held to.

Usage: rtsp-reference.py PORT PATH=LAUNCH [PATH=LAUNCH...]

Each LAUNCH is a description whose payloaders are named pay0, pay1, ...;
every client gets a pipeline of its own, so that its stream starts at a key
frame as the host program's clients do. Prints "ready" once it
listens, and stops on SIGTERM.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    Gst.init(None)
    port = sys.argv[1]
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    mounts = server.get_mount_points()
    for arg in sys.argv[2:]:
        path, launch = arg.split("=", 1)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + launch + " )")
        factory.set_shared(False)
        mounts.add_factory("/" + path, factory)
    if server.attach(None) == 0:
        print("cannot listen on port " + port, file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
