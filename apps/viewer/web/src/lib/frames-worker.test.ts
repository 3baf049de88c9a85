import { describe, expect, it } from 'vitest';
import source from '../../../src/frames-worker.js?raw';
import { parseFrame } from './frame';

// The picture stream's reader, as the worker runs it, fed the stream's bytes as the listener writes
// them; what it lends is read with the page's own parseFrame.
interface Reader {
  feed(bytes: Uint8Array): void;
  returned(buf: ArrayBuffer | null): void;
  end(): void;
  tick(): void;
}
type Out = { lend(buf: ArrayBuffer, received: number): void; want(): void; ended(): void };
const mod: { createReader?: (out: Out) => Reader } = {};
new Function('exports', source)(mod);

interface Pic { w: number; h: number; px: Uint8Array }
const enc = new TextEncoder();
const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

function pic(w: number, h: number, seed: number): Pic {
  const px = new Uint8Array(w * h * 4);
  for (let i = 0; i < px.length; i++) px[i] = (i * 7 + seed * 13) & 0xff;
  return { w, h, px };
}
function edit(p: Pic, x: number, y: number, w: number, h: number, seed: number): Pic {
  const px = p.px.slice();
  for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) px.fill((seed + i + j) & 0xff, (j * p.w + i) * 4, (j * p.w + i) * 4 + 4);
  return { w: p.w, h: p.h, px };
}

function message(kind: number, seq: number, body: Uint8Array): Uint8Array {
  const m = new Uint8Array(9 + body.length);
  const v = new DataView(m.buffer);
  v.setUint32(0, 5 + body.length, true);
  m[4] = kind;
  v.setUint32(5, seq, true);
  m.set(body, 9);
  return m;
}
function whole(monitor: string, seq: number, p: Pic): Uint8Array {
  const id = enc.encode(monitor);
  const b = new Uint8Array(9 + id.length + p.px.length);
  b[0] = id.length;
  b.set(id, 1);
  const v = new DataView(b.buffer);
  v.setUint32(1 + id.length, p.w, true);
  v.setUint32(5 + id.length, p.h, true);
  b.set(p.px, 9 + id.length);
  return message(0, seq, b);
}
type Rect = [number, number, number, number];
// The regions of `p` named by `rects`, as a piece changing picture `base` into `seq`; `size` lies about the picture's size.
function changed(monitor: string, seq: number, base: number, p: Pic, rects: Rect[], size = [p.w, p.h]): Uint8Array {
  const id = enc.encode(monitor);
  const parts: number[] = [];
  const u32 = (n: number) => parts.push(n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, n >>> 24);
  u32(base);
  parts.push(id.length, ...id);
  u32(size[0]);
  u32(size[1]);
  u32(rects.length);
  for (const [x, y, w, h] of rects) {
    [x, y, w, h].forEach(u32);
    for (let j = y; j < y + h; j++)
      for (let i = x; i < x + w; i++) for (let c = 0; c < 4; c++) parts.push(j < p.h && i < p.w ? p.px[(j * p.w + i) * 4 + c] : 0);
  }
  return message(1, seq, new Uint8Array(parts));
}

// A page that paints each lent picture once the stream's bytes so far are read (`hold` keeps the
// first one lent until the next step, as a slow page does), and what it painted.
function page() {
  const painted: { monitor: string; w: number; h: number; px: Uint8Array }[] = [];
  const lent: ArrayBuffer[] = [];
  let wants = 0;
  const reader = mod.createReader!({ lend: (buf) => lent.push(buf), want: () => { wants++; }, ended: () => {} });
  const paint = () => {
    while (lent.length) {
      const buf = lent.shift()!;
      const f = parseFrame(buf);
      if (f) painted.push({ monitor: f.monitor, w: f.width, h: f.height, px: new Uint8Array(f.pixels) });
      reader.returned(buf);
    }
  };
  return {
    painted,
    wants: () => wants,
    // Split at odd places: the reader must not care where the engine's chunks end.
    send(bytes: Uint8Array, hold = false) {
      for (let at = 0; at < bytes.length; at += 5) reader.feed(bytes.subarray(at, Math.min(bytes.length, at + 5)));
      if (!hold) paint();
    },
    paint,
    tick() { reader.tick(); paint(); },
  };
}

const A = pic(8, 6, 1);
const A2 = edit(A, 2, 1, 3, 2, 50);
const A3 = edit(A2, 7, 5, 1, 1, 90);
const B = pic(5, 3, 2);
const A_wide = pic(10, 4, 3);

type Step = { send?: Uint8Array; hold?: boolean; tick?: boolean };
const ticks = (n: number): Step[] => Array.from({ length: n }, () => ({ tick: true }));
const cases: { name: string; steps: Step[]; painted: [string, Pic][]; wants: number }[] = [
  {
    name: 'a changed region rebuilds the whole picture',
    steps: [{ send: whole('0', 1, A) }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }, { send: changed('0', 3, 2, A3, [[7, 5, 1, 1]]) }],
    painted: [['0', A], ['0', A2], ['0', A3]],
    wants: 0,
  },
  {
    name: 'pieces that come while the page holds the picture are put on it when it comes back',
    steps: [{ send: whole('0', 1, A), hold: true }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]), hold: true }, { send: changed('0', 3, 2, A3, [[7, 5, 1, 1]]) }],
    painted: [['0', A], ['0', A3]],
    wants: 0,
  },
  {
    name: 'a whole picture that comes while the page holds the last one replaces it',
    steps: [{ send: whole('0', 1, A), hold: true }, { send: whole('0', 2, A_wide) }],
    painted: [['0', A], ['0', A_wide]],
    wants: 0,
  },
  {
    name: 'a picture that does not change is lent again only after a whole tick without it',
    steps: [{ send: whole('0', 1, A) }, { tick: true }, { tick: true }, { tick: true }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }, { tick: true }, { tick: true }],
    painted: [['0', A], ['0', A], ['0', A2], ['0', A2]],
    wants: 0,
  },
  {
    name: 'a size change comes whole, and a piece of the old size is refused',
    steps: [{ send: whole('0', 1, A) }, { send: whole('0', 2, A_wide) }, { send: changed('0', 3, 2, A2, [[2, 1, 3, 2]]) }],
    painted: [['0', A], ['0', A_wide]],
    wants: 1,
  },
  {
    name: 'a new monitor comes whole and its pieces touch only its own picture',
    steps: [{ send: whole('0', 1, A) }, { send: whole('1', 1, B) }, { send: changed('1', 2, 1, edit(B, 0, 0, 1, 1, 9), [[0, 0, 1, 1]]) },
      { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }],
    painted: [['0', A], ['1', B], ['1', edit(B, 0, 0, 1, 1, 9)], ['0', A2]],
    wants: 0,
  },
  {
    name: 'a lost piece: what follows is refused until a whole picture',
    steps: [{ send: whole('0', 1, A) }, { send: changed('0', 3, 2, A3, [[7, 5, 1, 1]]) }, { send: changed('0', 4, 3, A3, [[0, 0, 1, 1]]) },
      { send: whole('0', 5, A2) }, { send: changed('0', 6, 5, A3, [[2, 1, 3, 2], [7, 5, 1, 1]]) }],
    painted: [['0', A], ['0', A2], ['0', A3]],
    wants: 1,
  },
  {
    name: 'reordered pieces are refused',
    steps: [{ send: whole('0', 1, A) }, { send: changed('0', 3, 2, A3, [[7, 5, 1, 1]]) }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }],
    painted: [['0', A]],
    wants: 1,
  },
  {
    name: 'a region outside the picture is refused, and nothing of its piece is put',
    steps: [{ send: whole('0', 1, A) }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2], [6, 4, 3, 2]]) }, { send: changed('0', 2, 1, A2, [[2, 1, 3, 2]], [9, 6]) }],
    painted: [['0', A]],
    wants: 1,
  },
  {
    name: 'a piece for a monitor never seen is refused',
    steps: [{ send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }, { send: whole('0', 3, A) }],
    painted: [['0', A]],
    wants: 1,
  },
  {
    // The back end does not answer a request that found no stream yet or came before it had carried anything.
    name: 'while a monitor waits for a whole picture, the request is repeated every 2 s',
    steps: [{ send: changed('0', 2, 1, A2, [[2, 1, 3, 2]]) }, ...ticks(8), { send: whole('0', 3, A) }, ...ticks(6)],
    painted: [['0', A], ['0', A], ['0', A], ['0', A]],
    wants: 3,
  },
  {
    name: 'a whole picture of one monitor does not stop the requests for another that waits',
    steps: [{ send: whole('0', 1, A) }, { send: whole('1', 1, B) }, { send: changed('0', 3, 2, A3, [[7, 5, 1, 1]]) },
      { send: whole('1', 2, B) }, ...ticks(4), { send: whole('0', 4, A2) }, ...ticks(2)],
    painted: [['0', A], ['1', B], ['1', B], ['1', B], ['1', B], ['0', A2], ['0', A2], ['1', B]],
    wants: 2,
  },
];

describe('the picture stream reader', () => {
  it.each(cases)('$name', ({ steps, painted, wants }) => {
    const p = page();
    for (const s of steps) {
      if (s.send) p.send(s.send, s.hold);
      if (s.tick) p.tick();
    }
    p.paint();
    expect(p.painted.map((f) => [f.monitor, f.w, f.h, hex(f.px)]))
      .toEqual(painted.map(([m, pic]) => [m, pic.w, pic.h, hex(pic.px)]));
    expect(p.wants()).toBe(wants);
  });
});
