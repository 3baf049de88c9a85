import { describe, expect, it } from 'vitest';
import { parseFrame } from './frame';

function frame(id: string, w: number, h: number, extra = 0, short = 0): ArrayBuffer {
  const name = new TextEncoder().encode(id);
  const n = 1 + name.length + 8 + w * h * 4 + extra - short;
  const b = new Uint8Array(n);
  b[0] = name.length;
  b.set(name, 1);
  const v = new DataView(b.buffer);
  v.setUint32(1 + name.length, w, true);
  v.setUint32(5 + name.length, h, true);
  for (let i = 9 + name.length; i < n; i++) b[i] = i & 0xff;
  return b.buffer;
}

describe('parseFrame', () => {
  it('reads monitor id, size and exactly the pixels, ignoring bytes after them', () => {
    const f = parseFrame(frame('pantalla-ñ', 3, 2, 5));
    expect(f).not.toBeNull();
    expect(f!.monitor).toBe('pantalla-ñ');
    expect([f!.width, f!.height]).toEqual([3, 2]);
    expect(f!.pixels.length).toBe(24);
    expect(f!.pixels[0]).toBe((9 + 'pantalla-ñ'.length + 1) & 0xff);
  });

  it('reads a frame that is a view into a larger buffer', () => {
    const inner = new Uint8Array(frame('m', 1, 1));
    const outer = new Uint8Array(inner.length + 7);
    outer.set(inner, 7);
    const f = parseFrame(outer.subarray(7));
    expect(f?.monitor).toBe('m');
    expect(f?.pixels.length).toBe(4);
  });

  it.each([
    ['8 bytes', new Uint8Array(8).buffer],
    ['name length past its end', (() => { const b = new Uint8Array(20); b[0] = 255; return b.buffer; })()],
    ['width 0', frame('m', 0, 4)],
    ['height 0', frame('m', 4, 0)],
    ['one byte short of its pixels', frame('m', 2, 2, 0, 1)],
    ['empty', new ArrayBuffer(0)],
  ])('drops %s', (_, buf) => expect(parseFrame(buf)).toBeNull());

  it('a huge announced size with few bytes is dropped, not allocated', () => {
    const b = new Uint8Array(10 + 16);
    b[0] = 1;
    const v = new DataView(b.buffer);
    v.setUint32(2, 0xffffffff, true);
    v.setUint32(6, 0xffffffff, true);
    expect(parseFrame(b.buffer)).toBeNull();
  });
});
