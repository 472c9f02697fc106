#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Proprietary
# The pre-roll error of late triggers: a mosquitto broker on a free loopback
# port, the recorder with one live source, and N triggers over MQTT whose
# "at" lies 1 to 6 s in the past (pre 2 s, post 0.5 s). Prints, from the
# recorders' notices, the median and the worst pre-roll error (first frame
# minus at - pre; negative: more pre-roll than asked), and checks each
# notice's frames and duration against ffprobe.
#
# Usage: bench/late-triggers.py build/tools/cache-recorder [N] [vp8|h264]
#        [mkv|mp4]
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

prog = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 50
codec = sys.argv[3] if len(sys.argv) > 3 else "vp8"
container = sys.argv[4] if len(sys.argv) > 4 else "mkv"
SOURCES = {
    # A key frame every 0.5 s.
    "vp8": "cam1=videotestsrc is-live=true pattern=ball ! video/x-raw,"
           "width=320,height=240,framerate=30/1 ! vp8enc deadline=1 "
           "cpu-used=8 keyframe-max-dist=15",
    # A key frame every 1 s, B-frames, x264's default latency (over a
    # second of look-ahead between capture and the cache).
    "h264": "cam1=videotestsrc is-live=true pattern=ball ! video/x-raw,"
            "format=I420,width=320,height=240,framerate=30/1 ! x264enc "
            "speed-preset=ultrafast key-int-max=30 bframes=2 ! h264parse",
}
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    tmp = tempfile.mkdtemp(prefix="late-triggers.")
    procs = []
    try:
        port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
        procs.append(subprocess.Popen([MOSQUITTO, "-c", conf],
                                      stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        notices = os.path.join(tmp, "notices")
        procs.append(subprocess.Popen(
            ["mosquitto_sub", "-p", str(port), "-t", "bench/+/recording"],
            stdout=open(notices, "w")))
        out = os.path.join(tmp, "rec")
        procs.append(subprocess.Popen(
            [prog, "-q", "--output", out, "--mqtt",
             "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", "bench",
             "--source", SOURCES[codec]], stdout=open(os.path.join(
                 tmp, "out"), "w")))
        time.sleep(8)  # the cache holds more than the oldest "at" - pre
        rng = random.Random(26)
        for i in range(count):
            at = time.time() - rng.uniform(1, 6)
            subprocess.run(["mosquitto_pub", "-p", str(port), "-t",
                            "bench/cam1/trigger", "-m", json.dumps(
                                {"id": "e%d" % i, "at": at, "pre": 2,
                                 "post": 0.5, "format": container})],
                           check=True)
            time.sleep(0.2)
        end = time.time() + 20
        rows = []
        while time.time() < end:
            with open(notices) as f:
                rows = [json.loads(line) for line in f if line.strip()]
            if len(rows) >= count:
                break
            time.sleep(0.5)
        errors = sorted(r["preroll_error"] for r in rows)
        mismatched = 0
        for r in rows:
            p = subprocess.run(
                ["ffprobe", "-v", "error", "-count_packets",
                 "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_packets:format=duration", "-of", "json",
                 os.path.join(out, r["file"])], capture_output=True,
                text=True)
            info = json.loads(p.stdout)
            frames = int(info["streams"][0]["nb_read_packets"])
            duration = float(info["format"]["duration"])
            if frames != r["frames"] or abs(duration - r["duration"]) > 0.05:
                mismatched += 1
                if os.environ.get("VERBOSE"):
                    print("differs: %s: %d frames, %.3f s; ffprobe %d, %.3f"
                          % (r["file"], r["frames"], r["duration"], frames,
                             duration))
        statuses = {}
        for r in rows:
            statuses[r["status"]] = statuses.get(r["status"], 0) + 1
        print("%s in %s: %d late triggers, %d notices %s; pre-roll error median "
              "%.3f s, worst %.3f s (range %.3f..%.3f s); %d notice(s) "
              "differ from ffprobe" %
              (codec, container, count, len(rows), statuses, statistics.median(errors),
               max(errors, key=abs), errors[0], errors[-1], mismatched))
        return 0 if len(rows) == count and mismatched == 0 else 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


sys.exit(main())
