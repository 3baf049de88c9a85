// Reads one picture stream of a page's byte channels and hands the page whole ScreenFrame messages,
// each as one transferred ArrayBuffer. It says "ended" once the stream has gone, and the page lets
// the worker go.
//
// The stream carries only what changed (frames_listener.cpp writes it). Each message is:
//   u32 LE length of what follows, u8 kind, u32 LE sequence, then by kind
//   0 whole:   a ScreenFrame message as the page reads it (u8 n, n bytes of monitor id, u32 LE width,
//              u32 LE height, RGBA pixels); it replaces that monitor's picture
//   1 changed: u32 LE base sequence, u8 n, n bytes of monitor id, u32 LE width, u32 LE height,
//              u32 LE count, then count regions, each u32 LE x, y, w, h and w*h RGBA pixels row by
//              row; they change the monitor's picture numbered `base` into the one numbered `sequence`
// Sequences count a monitor's pictures on this stream. The stream is one ordered response, so
// nothing is lost inside it, and a new stream (a new worker) starts with whole pictures; still,
// pieces whose base is not the picture held here, whose size differs or whose regions do not fit
// are refused: that monitor paints nothing more until a whole picture comes, which the worker asks
// the back end for ({want: id}), again every 2 s until it comes.
//
// The stream is read as fast as it comes, whatever the page does; the page holds one picture at a
// time (it hands the buffer back once painted, and painting copies it). Each monitor keeps its
// rebuilt picture here; the one lent to the page is the monitor's own buffer, and pieces that come
// meanwhile wait and are put on it when it comes back, so no picture is copied whole and nothing is
// allocated per picture. Monitors with a newer picture than the page saw take turns: a slow page
// gets the newest picture, never a backlog. Each picture lent carries how many messages have been
// read so far, which the page reports back as it takes it; the back end lets that many more in flight.
// A picture that does not change is not carried again, and the page may have had no canvas for the
// last one (a view still mounting, a session view shown again): each monitor's picture is lent
// again once a second while nothing new comes.
'use strict';

const KIND_WHOLE = 0;
const KIND_CHANGED = 1;
const kSparePerSize = 3;
const kSpareSizes = 4;
const kMonitors = 16;
// Pieces waiting for a lent picture beyond this many bytes are dropped for a whole picture instead.
const kPendingBytes = 64 * 1024 * 1024;
// The reader's `tick` runs this often; a picture not lent during a whole tick is lent again.
const kTickMs = 500;
// While a monitor waits for a whole picture, the back end is asked again every this many ticks (2 s:
// an answer on its way is not asked for twice): a request that found no stream yet, or came when it
// had nothing to carry, is not answered.
const kWantTicks = 4;

const utf8 = new TextDecoder('utf-8');

// Width and height of a ScreenFrame message, when it is one.
function pictureOf(bytes) {
  const n = bytes[0];
  if (bytes.length < 9 + n) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(1 + n, true);
  const height = view.getUint32(5 + n, true);
  if (width === 0 || height === 0 || bytes.length !== 9 + n + width * height * 4) return null;
  return { width, height, at: 9 + n };
}

// The picture stream's reader: `feed` takes the stream's bytes as they come, `returned` a buffer
// the page painted, `end` the stream's end. `out` receives lend(buffer, received), want() and ended().
function createReader(out) {
  const spare = new Map();  // byte length -> buffers handed back
  const monitors = new Map();  // id -> {buf, picture, seq, lent, stale, pending, pendingBytes, broken}
  const waiting = [];  // ids of monitors with a picture the page has not had, in turn order
  let received = 0;  // messages read off the stream
  let lent = null;  // the monitor whose picture the page holds
  let ending = false;
  let wanted = false;
  let wantTicks = 0;  // ticks since the back end was last asked for whole pictures

  // Reading state: the 9 bytes in front of each body, then the body.
  const head = new Uint8Array(9);
  const headView = new DataView(head.buffer);
  let headLength = 0;
  let body = null;
  let filled = 0;
  let scratch = new Uint8Array(64 * 1024);

  function take(length) {
    const list = spare.get(length);
    return list && list.length ? new Uint8Array(list.pop()) : new Uint8Array(length);
  }

  function giveBack(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) return;
    let list = spare.get(buffer.byteLength);
    if (!list) {
      // A size no longer streamed (a monitor resized) makes room for the new one.
      if (spare.size >= kSpareSizes) spare.delete(spare.keys().next().value);
      list = [];
      spare.set(buffer.byteLength, list);
    }
    if (list.length < kSparePerSize) list.push(buffer);
  }

  function fresh(id) {
    if (!waiting.includes(id)) waiting.push(id);
  }

  function lendNext() {
    while (!lent && waiting.length) {
      const id = waiting.shift();
      const m = monitors.get(id);
      if (!m || !m.buf || m.broken) continue;
      lent = id;
      m.lent = true;
      m.lentSinceTick = true;
      const buf = m.buf;
      m.buf = null;
      out.lend(buf, received);
    }
  }

  function forget(id) {
    const m = monitors.get(id);
    if (m && m.buf) giveBack(m.buf);
    monitors.delete(id);
    const at = waiting.indexOf(id);
    if (at >= 0) waiting.splice(at, 1);
  }

  function refuse(m) {
    if (m) {
      m.broken = true;
      m.pending = [];
      m.pendingBytes = 0;
    }
    if (!wanted) {
      wanted = true;
      wantTicks = 0;
      out.want();
    }
  }

  function whole(seq, bytes) {
    const id = utf8.decode(bytes.subarray(1, 1 + Math.min(bytes[0], bytes.length - 1)));
    let m = monitors.get(id);
    if (!m) {
      // A device that shows more monitors loses the one that waited longest.
      if (monitors.size >= kMonitors) {
        const oldest = [...monitors.keys()].find((k) => k !== lent);
        if (oldest !== undefined) forget(oldest);
      }
      m = { buf: null, picture: null, seq: 0, lent: false, lentSinceTick: false, stale: false, pending: [], pendingBytes: 0, broken: false };
      monitors.set(id, m);
    }
    if (m.buf) giveBack(m.buf);
    if (m.lent) m.stale = true;  // the page's copy goes to the spares when it comes back
    m.buf = bytes.buffer;
    m.picture = pictureOf(bytes);
    m.seq = seq;
    m.pending = [];
    m.pendingBytes = 0;
    m.broken = false;
    wanted = false;
    fresh(id);
  }

  // The regions of a changed piece, checked against the picture they change; null when they do not fit.
  function regionsOf(bytes, m) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const n = bytes[4];
    let at = 5 + n;
    if (bytes.length < at + 12) return null;
    const width = view.getUint32(at, true);
    const height = view.getUint32(at + 4, true);
    const count = view.getUint32(at + 8, true);
    at += 12;
    if (!m.picture || width !== m.picture.width || height !== m.picture.height) return null;
    const regions = [];
    for (let i = 0; i < count; i++) {
      if (bytes.length < at + 16) return null;
      const x = view.getUint32(at, true);
      const y = view.getUint32(at + 4, true);
      const w = view.getUint32(at + 8, true);
      const h = view.getUint32(at + 12, true);
      at += 16;
      if (w === 0 || h === 0 || x >= width || y >= height || w > width - x || h > height - y) return null;
      const size = w * h * 4;
      if (bytes.length - at < size) return null;
      regions.push({ x, y, w, h, at });
      at += size;
    }
    return at === bytes.length ? regions : null;
  }

  function put(buf, picture, bytes, regions) {
    const target = new Uint8Array(buf);
    const stride = picture.width * 4;
    for (const r of regions) {
      const row = r.w * 4;
      let from = bytes.byteOffset + r.at;
      let to = picture.at + r.y * stride + r.x * 4;
      const src = new Uint8Array(bytes.buffer);
      for (let y = 0; y < r.h; y++, from += row, to += stride) target.set(src.subarray(from, from + row), to);
    }
  }

  function changed(seq, bytes) {
    if (bytes.length < 5) { refuse(null); return; }
    const base = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
    const n = bytes[4];
    if (bytes.length < 5 + n) { refuse(null); return; }
    const m = monitors.get(utf8.decode(bytes.subarray(5, 5 + n)));
    if (!m || m.broken) { refuse(m); return; }
    const regions = base === m.seq ? regionsOf(bytes, m) : null;
    if (!regions) { refuse(m); return; }
    m.seq = seq;
    if (m.buf) {
      put(m.buf, m.picture, bytes, regions);
    } else {
      // Lent to the page: put on it when it comes back.
      m.pendingBytes += bytes.length;
      if (m.pendingBytes > kPendingBytes) { refuse(m); return; }
      m.pending.push({ bytes: bytes.slice(), regions });
    }
    fresh(utf8.decode(bytes.subarray(5, 5 + n)));
  }

  function arrived(kind, seq, bytes) {
    ++received;
    if (kind === KIND_WHOLE) whole(seq, bytes);
    else if (kind === KIND_CHANGED) changed(seq, bytes);
    else refuse(null);
    lendNext();
  }

  function finish() {
    // The last picture of each monitor still reaches the page.
    for (const id of waiting) {
      const m = monitors.get(id);
      if (m && m.buf && !m.broken) out.lend(m.buf, received);
    }
    waiting.length = 0;
    out.ended();
  }

  return {
    feed(value) {
      let at = 0;
      while (at < value.length) {
        if (body === null) {
          const n = Math.min(9 - headLength, value.length - at);
          head.set(value.subarray(at, at + n), headLength);
          headLength += n;
          at += n;
          if (headLength < 9) continue;
          headLength = 0;
          const length = headView.getUint32(0, true);
          if (length < 5) throw new Error('mensaje de cuadros inválido');
          const size = length - 5;
          if (head[4] === KIND_WHOLE) {
            body = take(size);
          } else {
            if (scratch.length < size) scratch = new Uint8Array(Math.max(size, scratch.length * 2));
            body = scratch.subarray(0, size);
          }
          filled = 0;
        } else {
          const n = Math.min(body.length - filled, value.length - at);
          body.set(value.subarray(at, at + n), filled);
          filled += n;
          at += n;
        }
        if (body !== null && filled === body.length) {
          const done = body;
          body = null;
          arrived(head[4], headView.getUint32(5, true), done);
        }
      }
    },
    returned(buffer) {
      const m = lent === null ? null : monitors.get(lent);
      lent = null;
      if (!m) {
        giveBack(buffer);
      } else {
        m.lent = false;
        if (m.stale || !(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) {
          // A newer whole picture came meanwhile, or the page kept the buffer.
          if (m.stale) giveBack(buffer);
          else if (!m.buf) refuse(m);
          m.stale = false;
        } else {
          m.buf = buffer;
          for (const p of m.pending) put(buffer, m.picture, p.bytes, p.regions);
        }
        m.pending = [];
        m.pendingBytes = 0;
      }
      if (ending) { finish(); return; }
      lendNext();
    },
    end() {
      ending = true;
      if (lent === null) finish();
    },
    tick() {
      if (ending) return;
      let broken = wanted;
      for (const [id, m] of monitors) {
        if (!m.lentSinceTick && m.buf && !m.broken) fresh(id);
        m.lentSinceTick = false;
        broken ||= m.broken;
      }
      if (!broken) wantTicks = 0;
      else if (++wantTicks >= kWantTicks) {
        wantTicks = 0;
        wanted = true;
        out.want();
      }
      lendNext();
    },
  };
}

async function read(id, url) {
  const reader = createReader({
    lend(buf, received) { postMessage({ id, buf, received }, [buf]); },
    want() { postMessage({ want: id }); },
    ended() { postMessage({ ended: id }); },
  });
  current = reader;
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    postMessage({ ended: id });
    return;
  }
  if (!response.ok || !response.body) { postMessage({ ended: id }); return; }
  const stream = response.body.getReader();
  const ticks = setInterval(() => reader.tick(), kTickMs);
  for (;;) {
    let chunk;
    try {
      chunk = await stream.read();
      if (!chunk.done) reader.feed(chunk.value);
    } catch (e) {
      chunk = { done: true };
    }
    if (chunk.done) {
      clearInterval(ticks);
      reader.end();
      return;
    }
  }
}

let current = null;
if (typeof importScripts === 'function') {
  onmessage = (e) => {
    if (e.data.buf !== undefined) { if (current) current.returned(e.data.buf); }
    else read(e.data.id, e.data.url);
  };
} else if (typeof exports === 'object') {
  exports.createReader = createReader;
}
