#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Proprietary
# End-to-end test of cache-recorder as a service: a mosquitto broker started
# here on a free loopback port, the recorder driven with mosquitto_pub and
# curl, and its recordings checked with ffprobe and ffmpeg.
#
# Late triggers (at = 4 s ago) from MQTT and HTTP must start at the same key
# frame as a trigger sent at that moment without "at"; a second trigger of
# an id extends its file, a stop ends it; every notice matches its file;
# hostile payloads change nothing; the token is enforced; /metrics parses.
#
# Usage: check-recorder-service.py PATH-TO-cache-recorder
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

prog = sys.argv[1]
for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub", "curl", "ffprobe",
             "ffmpeg"):
    path = shutil.which(tool) or (os.path.exists("/usr/sbin/" + tool) and
                                  "/usr/sbin/" + tool)
    if not path:
        print("SKIP: %s is not installed (scripts/install-deps.sh)" % tool)
        sys.exit(77)
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"

tmp = tempfile.mkdtemp(prefix="check-recorder-service.")
procs = []
passed = 0
failed = 0
# The key frame interval of the test source (keyframe-max-dist=15 at 30 fps).
KI = 0.5
SOURCE = ("cam1=videotestsrc is-live=true pattern=ball ! video/x-raw,"
          "width=320,height=240,framerate=30/1 ! vp8enc deadline=1 cpu-used=8 "
          "keyframe-max-dist=15")


def ok(text):
    global passed
    passed += 1
    print("ok: " + text, flush=True)


def fail(text):
    global failed
    failed += 1
    print("FAIL: " + text, flush=True)


def check(cond, text, detail=""):
    if cond:
        ok(text)
    else:
        fail(text + (": " + detail if detail else ""))
    return cond


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, name):
    out = open(os.path.join(tmp, name + ".out"), "w")
    err = open(os.path.join(tmp, name + ".err"), "w")
    p = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    procs.append(p)
    return p


def text_of(name, ext="out"):
    try:
        with open(os.path.join(tmp, name + "." + ext)) as f:
            return f.read()
    except OSError:
        return ""


def show(name):
    print("--- %s: stdout\n%s--- %s: stderr\n%s" %
          (name, text_of(name), name, text_of(name, "err")))


def curl(url, *args, token=None):
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10"]
    if token:
        cmd += ["-H", "Authorization: Bearer " + token]
    r = subprocess.run(cmd + list(args) + [url], capture_output=True)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def post(base, path, payload, token=None):
    return curl(base + path, "-X", "POST", "-H",
                "Content-Type: application/json", "--data-binary", payload,
                token=token)


def request(port, method, path, headers=None, body=None):
    """One request, redirects not followed: (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def upgrade(port, headers):
    """The status of a WebSocket handshake on /api/stream."""
    req = ("GET /api/stream?source=cam1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" % port +
           "".join("%s: %s\r\n" % h for h in headers.items()) + "\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(req.encode())
        line = s.recv(4096).split(b"\r\n")[0].split()
    return int(line[1]) if len(line) > 1 else 0


def sign_in(port, token, next_path="/", origin=True):
    """POST /login as the sign-in form does: (status, headers, body)."""
    from urllib.parse import urlencode
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if origin:
        headers["Origin"] = "http://127.0.0.1:%d" % port
    return request(port, "POST", "/login", headers,
                   urlencode({"token": token, "next": next_path}))


def check_sign_in(port, token, log):
    """A browser off loopback: the sign-in page, a session cookie for the
    right token only, the cookie opening the page, the API and the stream
    of this server's own page, no redirect to another site, sign-out."""
    own = "http://127.0.0.1:%d" % port
    player = b'src="/web/app.js"'
    for path in ("/", "/watch?source=cam1&start=-10", "/web/app.js"):
        code, _, body = request(port, "GET", path)
        check(code == 401 and b'type="password"' in body and
              b'action="/login"' in body and player not in body and
              b"function" not in body,
              "sign-in: GET %s without a token: the sign-in page" % path,
              "%d %r" % (code, body[:200]))
    code, _, body = request(port, "GET", "/watch?source=cam1&start=-10")
    check(b'value="/watch?source=cam1&amp;start=-10"' in body,
          "sign-in: the form goes back to the page asked for", body[-400:])
    code, _, body = request(port, "GET", "/api/sources")
    check(code == 401 and b'"error"' in body and b"password" not in body,
          "sign-in: the API without a token: 401 JSON as before")

    wrong = "not-the-token-" + os.urandom(4).hex()
    for given in (wrong, token[:-1], token + "x", ""):
        code, headers, body = sign_in(port, given)
        check(code == 401 and headers.get("Set-Cookie") is None and
              b"not the token" in body,
              "sign-in: a wrong token (%d chars): 401, no cookie" % len(given),
              "%d %s" % (code, headers.get("Set-Cookie")))
    code, headers, _ = request(port, "POST", "/login", {
        "Content-Type": "application/x-www-form-urlencoded"},
        "token=" + "a" * 5000)
    check(code == 413 and headers.get("Set-Cookie") is None,
          "sign-in: a 5000-byte form: 413", str(code))
    code, headers, _ = sign_in(port, token, origin=False)
    code2, headers2, _ = request(port, "POST", "/login", {
        "Content-Type": "application/x-www-form-urlencoded",
        "Origin": "http://evil.example"}, "token=" + token)
    check(code == 303 and code2 == 403 and
          headers2.get("Set-Cookie") is None,
          "sign-in: posted without an Origin: 303; by another site's page: "
          "403, no cookie", "%d %d" % (code, code2))

    code, headers, _ = sign_in(port, token, "/watch?source=cam1")
    cookie_line = headers.get("Set-Cookie") or ""
    m = re.match(r"cache-recorder-session=([0-9a-f]{64});", cookie_line)
    attrs = [a.strip() for a in cookie_line.split(";")]
    check(code == 303 and headers.get("Location") == "/watch?source=cam1" and
          m is not None and token not in cookie_line and
          {"HttpOnly", "SameSite=Strict", "Path=/"} <= set(attrs) and
          "Secure" not in attrs,
          "sign-in: the token: 303 to the page, a session cookie",
          "%d %s %s" % (code, headers.get("Location"), cookie_line))
    if not m:
        return
    cookie = {"Cookie": "cache-recorder-session=" + m.group(1)}
    code, _, body = request(port, "GET", "/", cookie)
    check(code == 200 and player in body, "sign-in: the cookie opens /")
    code, _, body = request(port, "GET", "/web/app.js", cookie)
    check(code == 200 and b"WebSocket" in body,
          "sign-in: the cookie opens the page's files")
    code, _, body = request(port, "GET", "/api/sources", cookie)
    check(code == 200 and json.loads(body)[0]["name"] == "cam1",
          "sign-in: the cookie opens /api/sources", "%d %r" % (code, body))
    statuses = {
        "cookie, own Origin": upgrade(port, dict(cookie, Origin=own)),
        "cookie, another Origin": upgrade(
            port, dict(cookie, Origin="http://evil.example")),
        "no cookie, own Origin": upgrade(port, {"Origin": own}),
        "a made-up cookie": upgrade(port, {
            "Cookie": "cache-recorder-session=" + "0" * 64, "Origin": own}),
        "the token as the cookie": upgrade(port, {
            "Cookie": "cache-recorder-session=" + token, "Origin": own}),
        "bearer token": upgrade(port, {"Authorization": "Bearer " + token}),
    }
    check(statuses == {"cookie, own Origin": 101,
                       "cookie, another Origin": 401,
                       "no cookie, own Origin": 401,
                       "a made-up cookie": 401,
                       "the token as the cookie": 401,
                       "bearer token": 101},
          "sign-in: WebSocket handshakes", str(statuses))
    # A form of another page may not act with the browser's cookie; the
    # page's own request is let through (to the check of its body).
    json_type = {"Content-Type": "application/json"}
    code, _, _ = request(port, "POST", "/api/trigger",
                         dict(cookie, Origin="http://127.0.0.1:1", **json_type),
                         "{")
    code2, _, _ = request(port, "POST", "/api/trigger",
                          dict(cookie, **json_type), "{")
    code3, _, _ = request(port, "POST", "/api/trigger",
                          dict(cookie, Origin=own, **json_type), "{")
    check((code, code2, code3) == (401, 401, 400),
          "sign-in: a cookie POST from another origin or none: 401; from "
          "the page: read", str((code, code2, code3)))

    for bad in ("//evil.example/", "http://evil.example/", "/\evil.example/",
                "https:evil.example"):
        code, headers, _ = sign_in(port, token, bad)
        check(code == 303 and headers.get("Location") == "/",
              "sign-in: next=%s is not followed" % bad,
              "%d %s" % (code, headers.get("Location")))

    code, headers, _ = request(port, "POST", "/logout",
                               dict(cookie, Origin=own, **{
                                   "Content-Length": "0"}))
    check(code == 303 and "Max-Age=0" in (headers.get("Set-Cookie") or ""),
          "sign-out: 303, the cookie cleared", str(code))
    code, _, body = request(port, "GET", "/", cookie)
    code2, _, _ = request(port, "GET", "/api/sources", cookie)
    check(code == 401 and b'type="password"' in body and code2 == 401 and
          upgrade(port, dict(cookie, Origin=own)) == 401,
          "sign-out: the old cookie opens nothing", "%d %d" % (code, code2))
    logged = text_of(log) + text_of(log, "err")
    check("sign-in from" in logged and "failed" in logged and
          wrong not in logged and token not in logged and
          m.group(1) not in logged,
          "sign-in: failures logged, nothing secret", logged[-600:])


def mqtt_pub(port, topic, payload):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q",
                    "1", "-t", topic, "-m", payload], check=True)


def wait_until(what, timeout):
    end = time.time() + timeout
    while time.time() < end:
        v = what()
        if v:
            return v
        time.sleep(0.1)
    return None


class Sub:
    """mosquitto_sub of every topic below a prefix, with arrival times."""

    def __init__(self, port, prefix, name):
        self.path = os.path.join(tmp, name + ".mqtt")
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v", "-t",
             prefix + "/#", "-F", "%U %t %p"],
            stdout=open(self.path, "w"), stderr=subprocess.DEVNULL)
        procs.append(self.proc)

    def messages(self):
        out = []
        with open(self.path) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3:
                    out.append((float(parts[0]), parts[1], parts[2]))
        return out

    def on(self, topic):
        return [(t, p) for t, tp, p in self.messages() if tp == topic]

    def notices(self, prefix):
        out = []
        for t, tp, p in self.messages():
            if tp.startswith(prefix + "/") and tp.endswith("/recording"):
                out.append(json.loads(p))
        return out


def probe(path):
    """Frames and duration of the file's video, from ffprobe."""
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
         "-show_entries", "stream=nb_read_packets:format=duration", "-of",
         "json", path], capture_output=True, text=True)
    info = json.loads(r.stdout or "{}")
    frames = int(info.get("streams", [{}])[0].get("nb_read_packets", -1))
    duration = float(info.get("format", {}).get("duration", "nan"))
    return frames, duration


def packets(path):
    """(pts, md5) of each video packet, in file order."""
    r = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy",
         "-f", "framemd5", "-"], capture_output=True, text=True)
    out = []
    for line in r.stdout.splitlines():
        if line.startswith("#"):
            continue
        f = [x.strip() for x in line.split(",")]
        if len(f) >= 6:
            out.append((int(f[2]), f[5]))
    return out


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)


def main():
    mport = free_port()
    hport = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % mport)
    broker = start([MOSQUITTO, "-c", conf], "broker")
    up = wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(mport), "-t", "probe",
         "-m", "x"], capture_output=True).returncode == 0, 10)
    if not up or broker.poll() is not None:
        print("SKIP: mosquitto does not start here")
        show("broker")
        return 77
    # Raw video, 3.5 MB/s: the default 20 MiB would keep under 6 s of it.
    raw = ("cam1=videotestsrc is-live=true ! video/x-raw,format=I420,"
           "width=320,height=240,framerate=30/1 ! identity")
    keeps = [start([prog, "-q", "-i", "--run-time", "13", "--keep", "6",
                    "--output", os.path.join(tmp, "k"), "--max-size", m,
                    "--source", raw], "keep" + m) for m in ("64M", "10M")]
    sub = Sub(mport, "svc", "svc")
    out_dir = os.path.join(tmp, "rec")
    token = "t0k3n-" + os.urandom(8).hex()
    token_file = os.path.join(tmp, "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    started = time.time()
    rec = start([prog, "-q", "--output", out_dir, "--pre", "2", "--post", "2",
                 "--mqtt", "mqtt://127.0.0.1:%d" % mport, "--mqtt-prefix",
                 "svc", "--http-port", str(hport), "--http-token-file",
                 token_file, "--source", SOURCE], "svc")
    base = "http://127.0.0.1:%d" % hport

    # ----- up: state online, sources with their depth -----
    def depth():
        code, body = curl(base + "/api/sources", token=token)
        if code != 200:
            return None
        s = json.loads(body)[0]
        return s if s["depth_seconds"] >= 7.0 else None
    src = wait_until(depth, 20)
    if not check(src is not None, "the cache holds 7 s of the source"):
        show("svc")
        return 1
    check(src["name"] == "cam1" and src["depth_bytes"] > 0 and
          src["bitrate"] > 0 and src["streams"][0]["media"] == "video" and
          src["streams"][0]["caps"].startswith("video/x-vp8"),
          "/api/sources: cam1, depth %.1f s, %d bytes, %.0f bit/s, %s" %
          (src["depth_seconds"], src["depth_bytes"], src["bitrate"],
           src["streams"][0]["caps"][:11]))
    check(("svc/cam1/state", "online") in
          [(tp, p) for _, tp, p in sub.messages()] and
          sub.on("svc/cam1/depth"), "mqtt: state online (retained), depth")
    if os.path.isdir("/dev/shm"):
        check("caching in /dev/shm" in text_of("svc"),
              "the cache is in /dev/shm by default")

    # ----- late triggers against one sent at the event -----
    t0 = time.time()
    mqtt_pub(mport, "svc/cam1/trigger", json.dumps(
        {"id": "ref", "pre": 2, "post": 1}))
    time.sleep(4)
    mqtt_pub(mport, "svc/cam1/trigger", json.dumps(
        {"id": "late-mqtt", "at": t0, "pre": 2, "post": 1}))
    iso = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t0)) + \
        ("%.3fZ" % (t0 % 1))[1:]
    code, body = post(base, "/api/trigger", json.dumps(
        {"source": "cam1", "id": "late-http", "at": iso, "pre": 2,
         "post": 1}), token=token)
    check(code == 200 and json.loads(body)[0]["status"] == "recording",
          "http: a late trigger with an ISO 8601 time is taken", body)

    # ----- extend by id, stop by id -----
    t1 = time.time()
    mqtt_pub(mport, "svc/cam1/trigger", json.dumps(
        {"id": "ext", "pre": 1, "post": 2}))
    time.sleep(1)
    t2 = time.time()
    mqtt_pub(mport, "svc/cam1/trigger", json.dumps(
        {"id": "ext", "pre": 1, "post": 3}))
    code, body = post(base, "/api/trigger", json.dumps(
        {"id": "stp", "pre": 1, "post": 30}), token=token)
    time.sleep(1)
    code, body = post(base, "/api/stop", json.dumps({"id": "stp"}),
                      token=token)
    check(code == 200, "http: stop by id", body)

    # An event so early that the cache never held its pre-roll.
    mqtt_pub(mport, "svc/cam1/trigger", json.dumps(
        {"id": "part", "at": started + 3, "pre": 30, "post": 1}))

    ids = ("ref", "late-mqtt", "late-http", "ext", "stp", "part")
    got = wait_until(lambda: {n["id"] for n in sub.notices("svc")} >=
                     set(ids) or None, 15)
    notices = sub.notices("svc")
    if not check(got, "mqtt: a notice for each recording"):
        print(notices)
        show("svc")
        return 1
    by_id = {}
    for n in notices:
        by_id.setdefault(n["id"], []).append(n)
    check(len(by_id["ext"]) == 1, "extend: one file for the id ext",
          str(by_id["ext"]))

    part = by_id["part"][0]
    check(part["status"] == "partial" and part["first_frame"] >
          part["requested_start"] + 25 and part["preroll_error"] > 25,
          "an event older than the cache: %s, from %.1f s after the start "
          "asked" % (part["status"], part["preroll_error"]))
    # Each notice against its file.
    for n in notices:
        path = os.path.join(out_dir, n["file"])
        frames, duration = probe(path)
        check(n["status"] == ("partial" if n is part else "ok") and
              frames == n["frames"] and
              abs(duration - n["duration"]) <= 0.05,
              "notice %s: %s, %d frames, %.3f s; ffprobe %d frames, %.3f s" %
              (n["id"], n["status"], n["frames"], n["duration"], frames,
               duration))
    # The late triggers start where the one sent at the event did (its
    # arrival was its event), at the key frame at or before at - pre.
    # Either may start one key frame before the other: the on-time
    # trigger arrived a few milliseconds after the moment it was sent.
    ref = packets(os.path.join(out_dir, by_id["ref"][0]["file"]))
    for name in ("late-mqtt", "late-http"):
        n = by_id[name][0]
        late = packets(os.path.join(out_dir, n["file"]))
        offset = [pts for pts, md5 in ref if md5 == late[0][1]] + \
            [-pts for pts, md5 in late if md5 == ref[0][1]]
        check(offset and abs(offset[0]) <= (KI + 0.04) * 1000 and
              -KI - 0.04 <= n["preroll_error"] <= 0.001,
              "%s: starts %s ms from the on-time recording, pre-roll "
              "error %.3f s" % (name, offset[0] if offset else "far",
                                n["preroll_error"]))
    ext = by_id["ext"][0]
    # Without the extension: pre 1 + post 2 s.
    moved = t2 - t1 + 3
    check(ext["duration"] >= 1 + moved - 0.2 and
          abs(ext["end"] - ext["at"] - moved) < 0.3,
          "extend: %.2f s, its end moved to %.2f s after the first trigger" %
          (ext["duration"], ext["end"] - ext["at"]))
    stp = by_id["stp"][0]
    check(stp["duration"] < 1 + KI + 2.5,
          "stop: ended after %.2f s instead of 31 s" % stp["duration"])

    code, body = curl(base + "/api/recordings", token=token)
    listed = {r["file"]: r for r in json.loads(body)} if code == 200 else {}
    check(all(n["file"] in listed and listed[n["file"]]["frames"] ==
              n["frames"] and listed[n["file"]]["status"] == n["status"]
              for n in notices) and len(listed) == len(notices),
          "/api/recordings lists the %d notices" % len(notices))

    # A download is the file itself.
    f = by_id["ref"][0]["file"]
    code, body = curl(base + "/recordings/" + f, token=token)
    with open(os.path.join(out_dir, f), "rb") as fh:
        check(code == 200 and body == fh.read(),
              "GET /recordings/%s: %d bytes" % (f, len(body)))

    # ----- what must change nothing -----
    os.symlink("/etc/passwd", os.path.join(out_dir, "link.mkv"))
    with open(os.path.join(tmp, "outside.mkv"), "w") as fh:
        fh.write("outside")
    for path in ("/recordings/../outside.mkv", "/recordings/..%2Foutside.mkv",
                 "/recordings/%2e%2e/outside.mkv", "/recordings/link.mkv",
                 "/recordings/%2Fetc%2Fpasswd", "/recordings/.",
                 "/recordings/"):
        code, body = curl(base + path, "--path-as-is", token=token)
        # libsoup itself answers 400 to some of them.
        check(code in (400, 404) and b"root:" not in body and
              b"outside" not in body, "GET %s refused (%d)" % (path, code))
    big = "{\"pre\": 1, \"x\": \"" + "a" * (1 << 20) + "\"}"
    big_file = os.path.join(tmp, "big.json")
    with open(big_file, "w") as fh:
        fh.write(big)
    hostile = [
        ("bad JSON", "{\"pre\": 1,"),
        ("not an object", "[1, 2]"),
        ("huge pre", "{\"pre\": 1e308}"),
        ("negative post", "{\"post\": -1}"),
        ("huge at", "{\"at\": 1e30}"),
        ("at as text", "{\"at\": \"yesterday\"}"),
        ("at without a zone", "{\"at\": \"2027-01-03T08:00:00\"}"),
        ("at in the future", json.dumps({"at": time.time() + 3600})),
        ("at older than the cache", json.dumps({"at": time.time() - 600})),
        ("../ in the id", "{\"id\": \"../../etc/passwd\"}"),
        ("format avi", "{\"format\": \"avi\"}"),
    ]
    before = len(sub.notices("svc"))
    files_before = sorted(os.listdir(out_dir))
    errors_before = len(sub.on("svc/error"))
    for name, payload in hostile:
        mqtt_pub(mport, "svc/cam1/trigger", payload)
        code, body = post(base, "/api/trigger", payload, token=token)
        check(400 <= code < 500 and b"error" in body,
              "http: %s refused (%d)" % (name, code))
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(mport), "-t",
                    "svc/cam1/trigger", "-f", big_file], check=True)
    mqtt_pub(mport, "svc/nosuch/trigger", "{}")
    mqtt_pub(mport, "svc/..%2F/trigger", "{}")
    mqtt_pub(mport, "svc/cam1/stop", "{\"id\": \"nothing-runs\"}")
    code, _ = curl(base + "/api/trigger", "-X", "POST", "--data-binary",
                   "@" + big_file, token=token)
    check(code == 413, "http: a 1 MiB body refused (%d)" % code)
    code, body = post(base, "/api/trigger", "{\"source\": \"../cam1\"}",
                      token=token)
    check(code == 400, "http: ../ in the source refused (%d)" % code)
    n_mqtt = len(hostile) + 4
    got = wait_until(lambda: len(sub.on("svc/error")) - errors_before >=
                     n_mqtt or None, 10)
    check(got, "mqtt: %d of %d hostile payloads answered on svc/error" %
          (len(sub.on("svc/error")) - errors_before, n_mqtt))
    time.sleep(0.5)
    check(len(sub.notices("svc")) == before and
          sorted(os.listdir(out_dir)) == files_before and rec.poll() is None,
          "no recording started, no file made, the recorder runs")
    code, body = curl(base + "/api/sources")
    check(code == 401, "http: no token, 401")
    code, body = curl(base + "/api/sources", token=token + "x")
    check(code == 401, "http: a wrong token, 401")

    # ----- /metrics -----
    code, body = curl(base + "/metrics", token=token)
    check(code == 200, "GET /metrics")
    metrics = body.decode()
    with open(os.path.join(tmp, "metrics.txt"), "w") as fh:
        fh.write(metrics)
    promtool = shutil.which("promtool")
    if promtool:
        r = subprocess.run([promtool, "check", "metrics"], input=metrics,
                           capture_output=True, text=True)
        check(r.returncode == 0, "promtool check metrics", r.stdout + r.stderr)
    problems = prometheus_problems(metrics)
    check(not problems, "/metrics is Prometheus text: %d samples" %
          metrics.count("\n") if not problems else "/metrics",
          "; ".join(problems))
    values = dict(re.findall(r'^(cache_recorder_\w+)\{source="cam1"\} (\S+)$',
                             metrics, re.M))
    check(float(values.get("cache_recorder_depth_seconds", 0)) > 5 and
          float(values.get("cache_recorder_recordings_total", 0)) ==
          len(notices) and
          float(values.get("cache_recorder_recordings_failed_total", 1)) == 0,
          "/metrics: depth %s s, %s recordings" %
          (values.get("cache_recorder_depth_seconds"),
           values.get("cache_recorder_recordings_total")))

    rec.send_signal(signal.SIGINT)
    try:
        rec.wait(20)
    except subprocess.TimeoutExpired:
        pass
    check(rec.returncode == 0, "the recorder ends with status 0 (%s)" %
          rec.returncode)
    check(wait_until(lambda: sub.on("svc/cam1/state")[-1:] ==
                     [(sub.on("svc/cam1/state")[-1][0], "offline")], 5),
          "mqtt: state offline on a clean stop")
    if failed:
        show("svc")

    # ----- --keep sizes the cache from the measured rate, within
    # --max-size -----
    for p in keeps:
        p.wait(30)
    held = {}
    for m in ("64M", "10M"):
        found = re.search(r"the cache held ([0-9.]+) s of it", text_of("keep" + m))
        held[m] = float(found.group(1)) if found else 0
    check(held["64M"] >= 6 and "every source keeps 6.000 s" in
          text_of("keep64M"), "--keep 6: the cache held %.1f s" % held["64M"])
    check(held["10M"] < 4 and "the ceiling" in text_of("keep10M"),
          "--keep 6 --max-size 10M: held %.1f s, the ceiling said" %
          held["10M"])

    # ----- off loopback: a token is needed; a killed recorder goes
    # offline through its last will -----
    r = subprocess.run([prog, "--output", os.path.join(tmp, "u"),
                        "--http-port", str(free_port()), "--http-address",
                        "0.0.0.0"], capture_output=True, text=True,
                       timeout=30)
    check(r.returncode == 2 and "needs --http-token-file" in r.stderr,
          "--http-address 0.0.0.0 without a token file: refused")
    r = subprocess.run([prog, "--output", os.path.join(tmp, "u"),
                        "--mqtt", "mqtt://user:secret@127.0.0.1:%d" % mport],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 2 and "must not hold a password" in r.stderr and
          "secret" not in r.stderr.replace("must not", ""),
          "a password in the --mqtt URL: refused, not shown")
    sub2 = Sub(mport, "svc2", "svc2")
    hport2 = free_port()
    rec2 = start([prog, "-q", "--output", os.path.join(tmp, "rec2"),
                  "--mqtt", "mqtt://127.0.0.1:%d" % mport, "--mqtt-prefix",
                  "svc2", "--http-port", str(hport2), "--http-address",
                  "0.0.0.0", "--http-token-file", token_file, "--source",
                  SOURCE], "svc2")
    base2 = "http://127.0.0.1:%d" % hport2
    up = wait_until(lambda: curl(base2 + "/api/sources", token=token)[0] ==
                    200 and sub2.on("svc2/cam1/state"), 15)
    check(up and curl(base2 + "/api/sources")[0] == 401 and
          curl(base2 + "/metrics")[0] == 401,
          "--http-address 0.0.0.0: 401 without the token, 200 with it")
    code, _, body = request(hport2, "GET", "/", {
        "Authorization": "Bearer " + token})
    check(code == 200 and b'src="/web/app.js"' in body,
          "--http-address 0.0.0.0: the bearer token opens the page")
    check_sign_in(hport2, token, "svc2")
    rec2.kill()
    rec2.wait()
    check(wait_until(lambda: sub2.on("svc2/cam1/state")[-1:][0][1] ==
                     "offline", 5), "mqtt: killed, offline by the last will")
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def prometheus_problems(text):
    """A strict reading of the text format: HELP and TYPE before samples,
    valid names, labels and values, counters named *_total."""
    problems = []
    types = {}
    seen = set()
    name_re = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
    sample_re = re.compile(r"^(%s)(\{(%s=\"(?:[^\"\\\n]|\\.)*\")"
                           r"(,%s=\"(?:[^\"\\\n]|\\.)*\")*\})? "
                           r"(\S+)( -?\d+)?$" % (name_re, name_re, name_re))
    if not text.endswith("\n"):
        problems.append("no newline at the end")
    for line in text.splitlines():
        if line.startswith("# HELP "):
            parts = line.split(" ", 3)
            if len(parts) < 4 or not re.fullmatch(name_re, parts[2]):
                problems.append("bad HELP: " + line)
        elif line.startswith("# TYPE "):
            parts = line.split(" ")
            if len(parts) != 4 or parts[3] not in (
                    "counter", "gauge", "histogram", "summary", "untyped"):
                problems.append("bad TYPE: " + line)
            elif parts[2] in types:
                problems.append("TYPE twice: " + parts[2])
            else:
                types[parts[2]] = parts[3]
        elif line.startswith("#") or not line:
            continue
        else:
            m = sample_re.match(line)
            if not m:
                problems.append("bad sample: " + line)
                continue
            name, value = m.group(1), m.group(5)
            try:
                float(value)
            except ValueError:
                problems.append("bad value: " + line)
            if name not in types:
                problems.append("sample before its TYPE: " + name)
            elif types[name] == "counter" and not name.endswith("_total"):
                problems.append("counter not *_total: " + name)
            key = (name, m.group(2))
            if key in seen:
                problems.append("sample twice: " + line)
            seen.add(key)
    return problems


try:
    status = main()
finally:
    cleanup()
sys.exit(status)
