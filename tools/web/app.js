// SPDX-License-Identifier: LicenseRef-Proprietary
// The page of cache-recorder: every source live in a tile, and a player
// that rewinds through what the cache holds, records and lists the clips.
//
// A player streams over a WebSocket: the server names the stream's type
// and its first frame's time, then sends an init segment and media
// segments, each appended to a Media Source Extensions buffer and then
// acknowledged (the server sends only so much ahead of the
// acknowledgements). Times on the timeline are the source's own: a
// segment's media time plus the offset found when the first one is
// buffered.
'use strict';

const $ = (id) => document.getElementById(id);

class Player {
  // back: seconds before the newest frame to start at; 0: live.
  constructor(video, source, back) {
    this.video = video;
    this.source = source;
    this.back = back;
    this.generation = -1;
    this.offset = NaN;    // source time - media time
    this.first = NaN;     // the first frame's source time
    this.target = NaN;    // the moment asked for
    this.oldest = NaN;    // what the cache holds, source time
    this.newest = NaN;
    this.newestWall = NaN;
    this.statusAt = 0;
    this.live = back === 0;
    this.openedAt = 0;      // performance.now() of the last (re)start
    this.firstFrameMs = NaN; // from then to the first frame shown
    this.firstFrameTime = NaN; // that frame's source time
    this.error = '';
    this.onstatus = null;
    this.onstart = null;
    this.queue = [];
    this.seq = 0;
    this.appending = 0;
    this.closed = false;
    this.open();
    this.timer = setInterval(() => this.tick(), 200);
  }

  open() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let url = `${proto}//${location.host}/api/stream?source=${encodeURIComponent(this.source)}`;
    if (this.back > 0)
      url += `&start=-${this.back.toFixed(3)}`;
    this.openedAt = performance.now();
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onmessage = (e) => this.message(e.data);
    this.ws.onclose = (e) => {
      if (!this.closed && !this.error)
        this.error = e.reason || 'the stream ended';
    };
  }

  message(data) {
    if (typeof data !== 'string') {
      this.queue.push({ data, seq: ++this.seq, generation: this.generation });
      this.pump();
      return;
    }
    const m = JSON.parse(data);
    if (m.type === 'start')
      this.begin(m);
    else if (m.type === 'status') {
      this.oldest = m.oldest;
      this.newest = m.newest;
      this.newestWall = m.newest_wall;
      this.statusAt = performance.now();
      if (this.onstatus)
        this.onstatus(this);
    } else if (m.type === 'error')
      this.error = m.error;
  }

  // A new reader: a new media source, since its segments start anew.
  begin(m) {
    this.generation = m.generation;
    this.live = m.live;
    this.first = m.first;
    this.target = m.target;
    this.offset = NaN;
    this.firstFrameMs = NaN;
    this.firstFrameTime = NaN;
    this.error = '';
    this.queue = [];
    this.seq = 0;
    this.buffer = null;
    if (!window.MediaSource || !MediaSource.isTypeSupported(m.mime)) {
      this.error = `this browser cannot play ${m.mime}`;
      return;
    }
    if (this.video.src)
      URL.revokeObjectURL(this.video.src);
    const ms = new MediaSource();
    this.mediaSource = ms;
    ms.addEventListener('sourceopen', () => {
      if (this.mediaSource !== ms)
        return;
      this.buffer = ms.addSourceBuffer(m.mime);
      this.buffer.addEventListener('updateend', () => this.appended());
      this.buffer.addEventListener('error', () => { this.error = 'the browser could not append'; });
      this.pump();
    }, { once: true });
    this.video.src = URL.createObjectURL(ms);
    this.watchFirstFrame();
    if (this.onstart)
      this.onstart(this);
  }

  watchFirstFrame() {
    const generation = this.generation;
    if (!this.video.requestVideoFrameCallback)
      return;
    this.video.requestVideoFrameCallback((now, meta) => {
      if (generation !== this.generation)
        return;
      this.firstFrameMs = now - this.openedAt;
      this.firstFrameTime = meta.mediaTime + this.offset;
    });
  }

  // Appends everything that has arrived at once: one append per message
  // falls behind a live stream on a busy machine.
  pump() {
    const b = this.buffer;
    if (!b || b.updating)
      return;
    this.queue = this.queue.filter((item) => item.generation === this.generation);
    if (this.queue.length === 0)
      return;
    const items = this.queue;
    let size = 0;
    for (const item of items)
      size += item.data.byteLength;
    const data = new Uint8Array(size);
    let at = 0;
    for (const item of items) {
      data.set(new Uint8Array(item.data), at);
      at += item.data.byteLength;
    }
    try {
      b.appendBuffer(data);
      this.queue = [];
      this.appending = items[items.length - 1].seq;
    } catch (e) {
      if (e.name === 'QuotaExceededError' && this.trim(5))
        return;
      this.error = `append: ${e.message}`;
    }
  }

  appended() {
    const b = this.buffer;
    if (this.appending) {
      this.send({ type: 'ack', generation: this.generation, seq: this.appending });
      this.appending = 0;
    }
    if (Number.isNaN(this.offset) && b.buffered.length > 0) {
      const start = b.buffered.start(0);
      this.offset = this.first - start;
      this.video.currentTime = start;
      this.video.play().catch(() => {});
    }
    this.pump();
  }

  // Drops what was played long ago, keeping `keep` seconds behind.
  trim(keep) {
    const b = this.buffer;
    if (!b || b.updating || b.buffered.length === 0)
      return false;
    const until = this.video.currentTime - keep;
    if (until <= b.buffered.start(0))
      return false;
    b.remove(b.buffered.start(0), until);
    return true;
  }

  tick() {
    const v = this.video;
    const b = this.buffer;
    if (!b || Number.isNaN(this.offset))
      return;
    const r = v.buffered;
    // A skip of the server's reader leaves a hole: jump over it.
    let inside = false;
    for (let i = 0; i < r.length; i++)
      if (v.currentTime >= r.start(i) && v.currentTime < r.end(i) - 0.05)
        inside = true;
    if (!inside) {
      for (let i = 0; i < r.length; i++)
        if (r.start(i) > v.currentTime && r.start(i) - v.currentTime < 5) {
          v.currentTime = r.start(i);
          break;
        }
    }
    // Live starts at the newest key frame, up to a key interval behind the
    // newest frame; stay close to the newest buffered frame.
    if (this.live && r.length > 0 && r.end(r.length - 1) - v.currentTime > 0.8)
      v.currentTime = r.end(r.length - 1) - 0.25;
    if (v.paused && v.readyState >= 2)
      v.play().catch(() => {});
    if (v.currentTime - (r.length ? r.start(0) : 0) > 40)
      this.trim(20);
  }

  send(obj) {
    if (this.ws.readyState === WebSocket.OPEN)
      this.ws.send(JSON.stringify(obj));
  }

  // The source's time of what is shown now.
  streamTime() { return this.video.currentTime + this.offset; }
  // The newest stored frame's time, moved on since the server told it.
  newestNow() { return this.newest + (performance.now() - this.statusAt) / 1000; }

  seek(back) {
    this.back = back;
    this.openedAt = performance.now();
    this.send({ type: 'seek', back });
  }

  goLive() {
    this.back = 0;
    this.openedAt = performance.now();
    this.send({ type: 'live' });
  }

  close() {
    this.closed = true;
    clearInterval(this.timer);
    this.ws.close();
    if (this.video.src)
      URL.revokeObjectURL(this.video.src);
    this.video.removeAttribute('src');
  }
}

// Looked at by the tests.
window.cacheRecorder = { players: [] };

function addPlayer(video, source, back) {
  const p = new Player(video, source, back);
  window.cacheRecorder.players.push(p);
  return p;
}

function clock(unix) {
  if (!Number.isFinite(unix))
    return '';
  return new Date(unix * 1000).toLocaleTimeString([], { hour12: false });
}

async function getJson(path, options) {
  const r = await fetch(path, options);
  const body = await r.json();
  if (!r.ok)
    throw new Error(body.error || r.statusText);
  return body;
}

/* ----- every source ----- */

async function showHome() {
  $('home').hidden = false;
  $('where').textContent = 'every source, live';
  const sources = await getJson('/api/sources');
  const tiles = $('tiles');
  for (const s of sources) {
    const a = document.createElement('a');
    a.className = 'tile';
    a.href = `/watch?source=${encodeURIComponent(s.name)}`;
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    const label = document.createElement('div');
    label.className = 'label';
    const name = document.createElement('span');
    name.textContent = s.name;
    const depth = document.createElement('span');
    label.append(name, depth);
    a.append(v, label);
    tiles.append(a);
    const p = addPlayer(v, s.name, 0);
    p.onstatus = () => {
      depth.textContent = `${(p.newest - p.oldest).toFixed(0)} s held`;
    };
  }
}

/* ----- one source ----- */

function watchUrl(source, back) {
  let url = `/watch?source=${encodeURIComponent(source)}`;
  if (back > 0)
    url += `&start=-${back.toFixed(1)}`;
  return url;
}

function showWatch(source, back) {
  $('watch').hidden = false;
  $('where').textContent = source;
  document.title = `${source} - cache-recorder`;
  const p = addPlayer($('video'), source, back);
  const line = $('timeline');

  const fraction = (t) => (t - p.oldest) / Math.max(p.newestNow() - p.oldest, 0.001);
  const timeAt = (x) => {
    const r = line.getBoundingClientRect();
    const f = Math.min(Math.max((x - r.left) / r.width, 0), 1);
    return p.oldest + f * (p.newestNow() - p.oldest);
  };
  const draw = () => {
    if (!Number.isFinite(p.oldest))
      return;
    const t = p.streamTime();
    if (Number.isFinite(t))
      $('playhead').style.left = `${(Math.min(Math.max(fraction(t), 0), 1) * 100).toFixed(2)}%`;
    const behind = p.newestNow() - t;
    $('badge').textContent = p.live ? 'LIVE'
      : Number.isFinite(behind) ? `-${behind.toFixed(1)} s` : '';
    $('badge').classList.toggle('live', p.live);
    $('oldest').textContent = `${clock(p.newestWall - (p.newest - p.oldest))} (-${(p.newest - p.oldest).toFixed(0)} s)`;
    $('newest').textContent = `${clock(p.newestWall)} (now)`;
    if (p.error)
      $('message').textContent = p.error;
  };
  setInterval(draw, 100);

  // Click or drag: play from where the pointer is let go.
  let dragging = false;
  const showHover = (x) => {
    const t = timeAt(x);
    const h = $('hover');
    h.hidden = false;
    h.style.left = `${(fraction(t) * 100).toFixed(2)}%`;
    h.textContent = `-${(p.newestNow() - t).toFixed(1)} s`;
  };
  line.addEventListener('pointerdown', (e) => {
    dragging = true;
    line.setPointerCapture(e.pointerId);
    showHover(e.clientX);
  });
  line.addEventListener('pointermove', (e) => showHover(e.clientX));
  line.addEventListener('pointerleave', () => { if (!dragging) $('hover').hidden = true; });
  line.addEventListener('pointerup', (e) => {
    if (!dragging)
      return;
    dragging = false;
    $('hover').hidden = true;
    const back = Math.max(p.newestNow() - timeAt(e.clientX), 0);
    if (back < 0.5) {
      p.goLive();
      history.replaceState(null, '', watchUrl(source, 0));
    } else {
      p.seek(back);
      history.replaceState(null, '', watchUrl(source, back));
    }
  });
  $('live').addEventListener('click', () => {
    p.goLive();
    history.replaceState(null, '', watchUrl(source, 0));
  });
  $('sound').addEventListener('change', (e) => { p.video.muted = !e.target.checked; });

  $('record').addEventListener('submit', async (e) => {
    e.preventDefault();
    const pre = Number($('pre').value);
    const post = Number($('post').value);
    $('message').textContent = 'recording...';
    try {
      const notices = await getJson('/api/trigger', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ source, pre, post }),
      });
      $('message').textContent = notices.length
        ? `recording ${notices.map((n) => n.file).join(', ')}` : 'nothing to record';
    } catch (err) {
      $('message').textContent = `cannot record: ${err.message}`;
    }
    listRecordings(source);
  });
  listRecordings(source);
  setInterval(() => listRecordings(source), 2000);
}

async function listRecordings(source) {
  let list;
  try {
    list = await getJson('/api/recordings');
  } catch (err) {
    return;
  }
  const body = $('recordings').tBodies[0];
  body.replaceChildren();
  for (const n of list.filter((r) => r.source === source).reverse()) {
    const tr = document.createElement('tr');
    tr.dataset.file = n.file;
    tr.dataset.status = n.status;
    const cells = [n.file, clock(n.at),
      Number.isFinite(n.duration) ? `${n.duration.toFixed(1)} s` : '', n.status];
    for (const text of cells) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    const td = document.createElement('td');
    if (n.status !== 'recording' && n.status !== 'failed') {
      const href = `/recordings/${encodeURIComponent(n.file)}`;
      const play = document.createElement('button');
      play.type = 'button';
      play.className = 'play';
      play.textContent = 'Play';
      play.addEventListener('click', () => {
        const clip = $('clip');
        clip.hidden = false;
        clip.src = href;
        clip.play().catch(() => {});
      });
      const get = document.createElement('a');
      get.href = href;
      get.download = n.file;
      get.textContent = 'Download';
      td.append(play, get);
    }
    tr.append(td);
    body.append(tr);
  }
}

function main() {
  const q = new URLSearchParams(location.search);
  if (location.pathname === '/watch' && q.get('source')) {
    const start = Number(q.get('start') || '0');
    showWatch(q.get('source'), Number.isFinite(start) && start < 0 ? -start : 0);
  } else {
    showHome().catch((err) => { $('where').textContent = `cannot list the sources: ${err.message}`; });
  }
}

main();
