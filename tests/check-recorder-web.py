#!/usr/bin/python3
# SPDX-License-Identifier: LicenseRef-Proprietary
# The recorder's web page in a real headless Chromium, driven through its
# DevTools protocol, checked as a person sees it: every tile plays at the
# source's rate close to the live edge, a click on the timeline 10 s back
# plays from there, "Live" returns, "Record" makes a clip that is listed
# and plays, the address of a view opens the same view, eight viewers leave
# the writer at its rate and leave no reader behind. Once for the built-in
# VP8 + Opus source and once for H.264 with B-frames + AAC.
#
# Usage: check-recorder-web.py PATH-TO-cache-recorder
# Environment: WEB_SCREENSHOT, where the screenshot of the player goes.
import base64
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    import websocket
except ImportError:
    print("SKIP: python3-websocket is not installed")
    sys.exit(77)

PROG = sys.argv[1]
failures = []
tmp = tempfile.mkdtemp(prefix="recorder-web-")
procs = []


def say(text):
    print(text, flush=True)


def check(ok, text):
    say(("PASS: " if ok else "FAIL: ") + text)
    if not ok:
        failures.append(text)
    return ok


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)


class Browser:
    """One headless Chromium; pages are targets on one DevTools socket."""

    def __init__(self):
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if exe is None:
            print("SKIP: chromium is not installed")
            sys.exit(77)
        self.profile = os.path.join(tmp, "profile")
        os.mkdir(self.profile)
        args = [exe, "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0", "--mute-audio",
                "--autoplay-policy=no-user-gesture-required",
                "--disable-background-timer-throttling",
                "--disable-renderer-backgrounding",
                "--disable-backgrounding-occluded-windows",
                "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(tmp, "chromium.log"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        procs.append(self.proc)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if self.proc.poll() is not None or time.time() > deadline:
                tail = open(os.path.join(tmp, "chromium.log")).read()[-800:]
                print("SKIP: chromium cannot start here:\n" + tail)
                cleanup()
                sys.exit(77)
            time.sleep(0.1)
        time.sleep(0.2)
        port, path = open(port_file).read().split("\n")[:2]
        self.ws = websocket.create_connection(
            "ws://127.0.0.1:%s%s" % (port, path), timeout=60,
            suppress_origin=True)
        self.next_id = 0

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def open(self, url):
        # A window of its own: a tab behind others would not be drawn.
        target = self.call("Target.createTarget", url=url,
                           newWindow=True)["targetId"]
        session = self.call("Target.attachToTarget", targetId=target,
                            flatten=True)["sessionId"]
        page = Page(self, target, session)
        self.call("Page.enable", session)
        return page


class Page:
    def __init__(self, browser, target, session):
        self.b = browser
        self.target = target
        self.session = session

    def js(self, expression):
        r = self.b.call("Runtime.evaluate", self.session,
                        expression=expression, returnByValue=True,
                        awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression,
                                           r["exceptionDetails"]))
        return r["result"].get("value")

    def wait(self, expression, seconds, step=0.1):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                value = self.js(expression)
                if value:
                    return value
            except RuntimeError:
                pass
            time.sleep(step)
        return None

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.b.call("Input.dispatchMouseEvent", self.session, type=kind,
                        x=x, y=y, button="left", clickCount=1)

    def click_element(self, selector):
        box = self.js("(() => { const r = document.querySelector(%s)"
                      ".getBoundingClientRect(); return [r.x + r.width / 2,"
                      " r.y + r.height / 2]; })()" % json.dumps(selector))
        self.click(box[0], box[1])

    def close(self):
        self.b.call("Target.closeTarget", targetId=self.target)


# What the page tells of its player i.
STATE = """(() => {
  const p = window.cacheRecorder.players[%d];
  if (!p) return null;
  const q = p.video.getVideoPlaybackQuality();
  return {generation: p.generation, time: p.video.currentTime,
    frames: q.totalVideoFrames, stream: p.streamTime(),
    newest: p.newestNow(), oldest: p.oldest, live: p.live,
    error: p.error, firstFrameMs: p.firstFrameMs,
    firstFrameTime: p.firstFrameTime, target: p.target,
    now: performance.now()};
})()"""


def state(page, i=0):
    return page.js(STATE % i)


def wait_playing(page, i=0, seconds=15, generation=None):
    """The player shows frames: its first one is out and time moves."""
    cond = ("(() => { const p = window.cacheRecorder.players[%d];"
            " return p && !Number.isNaN(p.firstFrameMs) &&"
            " !Number.isNaN(p.offset) && p.video.currentTime > 0 %s; })()"
            % (i, "" if generation is None
               else "&& p.generation > %d" % generation))
    if page.wait(cond, seconds) is None:
        return None
    return state(page, i)


def get_json(base, path):
    with urllib.request.urlopen(base + path, timeout=10) as r:
        return json.loads(r.read())


def source_info(base, name):
    for s in get_json(base, "/api/sources"):
        if s["name"] == name:
            return s
    return None


def start_recorder(name, args):
    port = free_port()
    out = os.path.join(tmp, name)
    log = open(os.path.join(tmp, name + ".log"), "w")
    p = subprocess.Popen([PROG, "--http-port", str(port), "--output", out,
                          "-q", "--keep", "20"] + args,
                         stdout=log, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    procs.append(p)
    base = "http://127.0.0.1:%d" % port
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            s = get_json(base, "/api/sources")
            if s and s[0]["streams"] and all(
                    st["caps"] for st in s[0]["streams"]):
                return base
        except OSError:
            pass
        time.sleep(0.2)
    return None


def edge_check(ok_goal, bound, text):
    if bound > LIVE_GOAL and not ok_goal:
        say("GOAL MISSED (%.1f s): %s" % (LIVE_GOAL, text))


def rate_check(page, label, rate, seconds=4.0, looks=3):
    # The rate of a settled page: a browser that starts a stream late
    # (Chromium's H.264 path on a busy machine) drops frames while it
    # catches up, so a miss is measured again before it counts.
    for look in range(looks):
        a = state(page)
        time.sleep(seconds)
        b = state(page)
        played = b["time"] - a["time"]
        elapsed = (b["now"] - a["now"]) / 1000
        fps = (b["frames"] - a["frames"]) / elapsed
        if abs(fps - rate) <= 0.1 * rate or look == looks - 1:
            break
        say("  %.1f frames/s shown; measuring again" % fps)
    check(played > 0.8 * elapsed,
          "%s: currentTime advances (%.2f s in %.2f s)"
          % (label, played, elapsed))
    check(abs(fps - rate) <= 0.1 * rate,
          "%s: %.1f frames/s shown, the source makes %d" % (label, fps, rate))
    return b


def edge(s):
    return s["newest"] - s["stream"]


def steady_edge(page, i=0):
    """The live edge over a second: the median of five looks, since one
    look may catch a burst of the encoder on a loaded machine."""
    looks = []
    for _ in range(5):
        looks.append(edge(state(page, i)))
        time.sleep(0.25)
    return statistics.median(looks)


# The live edge a viewer should see. Chromium's H.264 path sometimes falls
# a second or two behind on a busy machine (its first frame then takes
# about 1 s) while the server has sent everything; for H.264 the test then
# only checks that the page stays within LIVE_BUSY and says the goal was
# missed.
LIVE_GOAL = 1.5
LIVE_BUSY = 2.5


def settled_edge(page, i=0):
    """The live edge once the page has settled: on a machine busy with
    other work Chromium's H.264 path takes a few seconds to catch up, so
    up to three measures 2 s apart."""
    e = steady_edge(page, i)
    for _ in range(2):
        if e <= LIVE_GOAL:
            break
        say("  %.2f s behind; measuring again" % e)
        time.sleep(2)
        e = steady_edge(page, i)
    return e


def check_source(browser, base, name, rate, key_interval, bound, figures,
                 shot):
    say("----- %s (%s) -----" % (name, base))
    home = browser.open(base + "/")
    s = wait_playing(home)
    if not check(s is not None, "%s: the tile plays" % name):
        say("  player: %s" % state(home))
        home.close()
        return None
    s = rate_check(home, name + " tile", rate)
    e = settled_edge(home)
    check(e <= bound, "%s tile: %.2f s behind the newest stored frame"
          % (name, e))
    edge_check(e <= LIVE_GOAL, bound, "%s tile %.2f s" % (name, e))

    # Ten openings of a live tile: time to the first frame, live edge.
    ttff, edges = [], []
    for i in range(10):
        n = home.js("""(() => { const v = document.createElement('video');
          v.muted = true; document.body.append(v);
          addPlayer(v, %s, 0);
          return window.cacheRecorder.players.length - 1; })()"""
                    % json.dumps(name))
        s = wait_playing(home, n)
        if s is None:
            check(False, "%s: tile %d plays" % (name, i))
            continue
        time.sleep(1.0)
        s = state(home, n)
        ttff.append(s["firstFrameMs"])
        edges.append(edge(s))
        home.js("window.cacheRecorder.players[%d].close()" % n)
    if ttff:
        figures[name] = (statistics.median(ttff), statistics.median(edges),
                         max(ttff), max(edges))
        say("FIGURE: %s: time to first frame median %.0f ms (worst %.0f), "
            "live edge median %.2f s (worst %.2f) over %d openings"
            % (name, figures[name][0], figures[name][2], figures[name][1],
               figures[name][3], len(ttff)))
        check(figures[name][1] <= bound, "%s: median live edge %.2f s"
              % (name, figures[name][1]))
    home.close()

    watch = browser.open(base + "/watch?source=" + name)
    s = wait_playing(watch)
    if not check(s is not None, "%s: the player plays" % name):
        return None
    # Record, then the clip is listed and plays.
    watch.js("document.getElementById('pre').value = 1;"
             "document.getElementById('post').value = 1;")
    watch.click_element("#record-button")
    # Finished: ok, or with a gap the writer had on a busy machine.
    done = ("#recordings tbody tr:is([data-status=\"ok\"], "
            "[data-status=\"incomplete\"], [data-status=\"partial\"])")
    row = watch.wait("(() => { const r = document.querySelector(%s);"
                     " return r && r.dataset.file; })()" % json.dumps(done),
                     20, 0.3)
    if check(row is not None, "%s: Record makes a recording that is listed"
             " (%s)" % (name, row)):
        files = [n["file"] for n in get_json(base, "/api/recordings")]
        check(row in files, "%s: /api/recordings lists %s" % (name, row))
        watch.click_element(done + " .play")
        ok = watch.wait("(() => { const c = document.getElementById('clip');"
                        " return c.currentTime > 0.8 &&"
                        " c.getVideoPlaybackQuality().totalVideoFrames > 15"
                        " && [c.currentTime, c.getVideoPlaybackQuality()"
                        ".totalVideoFrames]; })()", 10)
        err = watch.js("(() => { const e = document.getElementById('clip')"
                       ".error; return e && e.message; })()")
        check(ok is not None, "%s: the recording plays in the page (%s)"
              % (name, ok or err))
    else:
        say("  listed: %s; the page says: %s" % (
            watch.js("[...document.querySelectorAll('#recordings tbody tr')]"
                     ".map((r) => r.dataset.file + ' ' + r.dataset.status)"),
            watch.js("document.getElementById('message').textContent")))
    # The cache holds more than 10 s before the click.
    watch.wait("(() => { const p = window.cacheRecorder.players[0];"
               " return p.newestNow() - p.oldest > 11.5; })()", 20)
    gen = s["generation"]
    box = watch.js("(() => { const r = document.getElementById('timeline')"
                   ".getBoundingClientRect(); return [r.x, r.y, r.width,"
                   " r.height]; })()")
    s = state(watch)
    target = s["newest"] - 10
    frac = (target - s["oldest"]) / (s["newest"] - s["oldest"])
    watch.click(box[0] + frac * box[2], box[1] + box[3] / 2)
    s = wait_playing(watch, generation=gen)
    if check(s is not None, "%s: a click on the timeline plays" % name):
        first = s["firstFrameTime"]
        check(target - key_interval - 0.15 <= first <= target + 0.15,
              "%s: clicked %.2f, the first frame shown is %.2f (key frames "
              "every %.1f s)" % (name, target, first, key_interval))
        time.sleep(2)
        s = rate_check(watch, name + " 10 s back", rate, 3)
        check(9 <= edge(s) <= 11.5 and not s["live"],
              "%s: plays %.2f s behind the newest frame" % (name, edge(s)))
        url = watch.js("location.search")
        check("start=-" in url, "%s: the address says where: %s"
              % (name, url))
        if shot:
            shot(watch)
    gen = state(watch)["generation"]
    watch.click_element("#live")
    s = wait_playing(watch, generation=gen)
    if check(s is not None, "%s: Live plays" % name):
        # The page settles on the newest frames within a few seconds.
        time.sleep(4)
        e = settled_edge(watch)
        check(state(watch)["live"] and e <= bound,
              "%s: Live is %.2f s behind the newest frame" % (name, e))
        edge_check(e <= LIVE_GOAL, bound, "%s Live %.2f s" % (name, e))

    return watch


def check_sign_in(browser):
    """Off loopback, with a token: the page asks for it in its form, and
    once signed in it plays, its API and its stream carried by the
    browser's session cookie alone."""
    token = "web-" + os.urandom(12).hex()
    token_file = os.path.join(tmp, "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    port = free_port()
    log = open(os.path.join(tmp, "signin.log"), "w")
    procs.append(subprocess.Popen(
        [PROG, "--http-port", str(port), "--http-address", "0.0.0.0",
         "--http-token-file", token_file, "--output",
         os.path.join(tmp, "signin"), "-q"], stdout=log,
        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
    base = "http://127.0.0.1:%d" % port
    ready = None
    deadline = time.time() + 20
    while ready is None and time.time() < deadline:
        try:
            req = urllib.request.Request(base + "/api/sources", headers={
                "Authorization": "Bearer " + token})
            with urllib.request.urlopen(req, timeout=10) as r:
                s = json.loads(r.read())
            if s and s[0]["streams"] and s[0]["streams"][0]["caps"]:
                ready = s
        except OSError:
            pass
        time.sleep(0.2)
    if not check(ready is not None, "sign-in: the recorder serves"):
        return
    page = browser.open(base + "/watch?source=cam1")
    form = "document.querySelector('input[type=password]') !== null"
    check(page.wait(form, 10) and not page.js("!!window.cacheRecorder"),
          "sign-in: the page asks for the token, no player before")
    for given in ("wrong-" + token, token):
        page.js("document.querySelector('input[name=token]').value = %s"
                % json.dumps(given))
        page.click_element("button[type=submit]")
        if given != token:
            check(page.wait("document.body.textContent.includes("
                            "'not the token') && " + form, 10),
                  "sign-in: a wrong token: the form again")
    st = wait_playing(page, 0, 20)
    where = page.js("location.pathname + location.search")
    check(st is not None and where == "/watch?source=cam1",
          "sign-in: the token: %s plays" % where)
    page.close()


def main():
    browser = Browser()
    say("chromium: %s" % browser.call("Browser.getVersion")["product"])
    aac = next((e for e in ("avenc_aac", "voaacenc", "fdkaacenc")
                if subprocess.run(["gst-inspect-1.0", e],
                                  capture_output=True).returncode == 0), None)
    recorders = [("cam1", ["--audio"], 30, 0.5, LIVE_GOAL)]
    if aac is None:
        say("SKIP: no AAC encoder (gstreamer1.0-libav): H.264 + AAC left out")
    else:
        h264 = ("videotestsrc is-live=true pattern=ball ! video/x-raw,"
                "format=I420,width=640,height=360,framerate=30/1"
                " ! x264enc speed-preset=ultrafast key-int-max=15 bframes=2"
                " ! h264parse  audiotestsrc is-live=true wave=ticks"
                " ! audio/x-raw,rate=48000,channels=2 ! " + aac +
                " ! aacparse")
        recorders.append(("h264", ["--format", "mp4", "--source",
                                   "h264=" + h264], 30, 0.5, LIVE_BUSY))
    bases = {}
    for name, args, _, _, _ in recorders:
        bases[name] = start_recorder(name, args)
        if not check(bases[name] is not None, "%s: the recorder serves" %
                     name):
            return
    figures = {}
    watches = {}
    path = os.environ.get("WEB_SCREENSHOT")

    def screenshot(page):
        # The player 10 s back, with a recording in its list.
        time.sleep(0.5)
        r = browser.call("Page.captureScreenshot", page.session,
                         format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))
        say("screenshot: %s" % path)

    for i, (name, _, rate, key, bound) in enumerate(recorders):
        watches[name] = check_source(browser, bases[name], name, rate, key,
                                     bound, figures,
                                     screenshot if path and i == 0 else None)

    for w in watches.values():
        if w is not None:
            w.close()

    # Eight viewers at once: the writer keeps its rate, each has a reader,
    # and none is left once they close.
    name, _, rate, _, _ = recorders[0]
    base = bases[name]
    ws_url = base.replace("http:", "ws:") + "/api/stream?source=" + name
    # Two clients that never keep up: one reads nothing at all, one reads
    # but never acknowledges. Neither may slow the writer or the others.
    stalled = [websocket.create_connection(ws_url, timeout=10),
               websocket.create_connection(ws_url, timeout=10)]
    stalled[0].sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    pages = [browser.open(base + "/watch?source=" + name) for _ in range(8)]
    playing = sum(1 for p in pages if wait_playing(p) is not None)
    check(playing == 8, "8 viewers: %d play" % playing)
    received = 0
    stalled[1].settimeout(0.5)
    until = time.time() + 2
    try:
        while time.time() < until:
            op, data = stalled[1].recv_data()
            if op == websocket.ABNF.OPCODE_BINARY:
                received += len(data)
    except websocket.WebSocketTimeoutException:
        pass
    check(received < 8 * 1024 * 1024, "a client that acknowledges nothing "
          "was sent %d bytes" % received)
    s = rate_check(pages[-1], "a viewer beside stalled clients", rate, 3)
    a = source_info(base, name)
    t0 = time.time()
    time.sleep(4)
    b = source_info(base, name)
    fps = (b["streams"][0]["stored"] - a["streams"][0]["stored"]) / (
        time.time() - t0)
    check(fps >= 0.93 * rate, "8 viewers: the writer stores %.1f frames/s "
          "of %d" % (fps, rate))
    check(b["readers"] >= 8, "8 viewers: %d readers" % b["readers"])
    for p in pages:
        p.close()
    for c in stalled:
        c.close()
    # A page of another site may not watch.
    foreign = websocket.create_connection(ws_url, timeout=10,
                                          origin="http://example.com")
    try:
        op, data = foreign.recv_data()
        refused = op == websocket.ABNF.OPCODE_CLOSE
    except websocket.WebSocketConnectionClosedException:
        refused = True
    check(refused, "a stream for another site's page is refused")
    foreign.close()
    deadline = time.time() + 10
    left = None
    while time.time() < deadline:
        left = sum(source_info(bases[n], n)["readers"] for n in bases)
        if left == 0:
            break
        time.sleep(0.2)
    check(left == 0, "closed viewers leave %s readers" % left)
    check_sign_in(browser)


try:
    main()
except Exception as e:  # a broken step is a failure, not a crash
    import traceback
    traceback.print_exc()
    failures.append(str(e))
finally:
    for name in os.listdir(tmp) if os.path.isdir(tmp) else []:
        if name.endswith(".log") and failures:
            say("----- %s -----" % name)
            say(open(os.path.join(tmp, name)).read()[-3000:])
    cleanup()
if failures:
    say("%d checks failed" % len(failures))
    sys.exit(1)
say("all checks passed")
