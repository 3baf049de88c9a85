import { describe, expect, it } from 'vitest';
import { boundsOf, buttonName, InputBatcher, mapPointer, placeOf, wheelDelta } from './input';

describe('pointer position on the drawn picture', () => {
  const box = { left: 100, top: 50, width: 400, height: 300 };
  it('letterboxes a wide picture vertically and maps corners to 0 and 1', () => {
    // 1600x900 in 400x300: drawn 400x225, 37.5 px bars above and below.
    expect(mapPointer(box, 1600, 900, 100, 50 + 37.5)).toEqual({ x: 0, y: 0, inside: true });
    expect(mapPointer(box, 1600, 900, 500, 50 + 262.5)).toEqual({ x: 1, y: 1, inside: true });
    expect(mapPointer(box, 1600, 900, 300, 60)?.inside).toBe(false);
  });
  it('drops events while the box has no size', () => {
    expect(mapPointer({ left: 0, top: 0, width: 0, height: 10 }, 10, 10, 0, 0)).toBeNull();
  });
});

describe('buttons and wheel', () => {
  it.each([
    [0, 'left'],
    [1, 'middle'],
    [2, 'right'],
    [3, 'back'],
    [4, 'forward'],
    [7, 'left'],
  ])('button %i is %s', (b, n) => expect(buttonName(b)).toBe(n));

  it('120 pixels down is -1.2, one line down is -1', () => {
    expect(wheelDelta(0, 120, 0)).toEqual({ dx: 0, dy: -1.2 });
    expect(wheelDelta(0, 1, 1)).toEqual({ dx: 0, dy: -1 });
    expect(wheelDelta(-3, 0, 2)).toEqual({ dx: 3, dy: 0 });
  });
});

describe('InputBatcher', () => {
  it('counts t_off from the first event of each batch and starts anew after take', () => {
    const b = new InputBatcher();
    expect(b.push({ k: 'mouse_move', x: 0, y: 0 }, 1000)).toBe(true);
    expect(b.push({ k: 'key', code: 'KeyA', pressed: true }, 1003.6)).toBe(false);
    expect(b.push({ k: 'text', text: 'a' }, 1016.2)).toBe(false);
    expect(b.take().map((e) => e.t_off)).toEqual([0, 4, 16]);
    expect(b.size).toBe(0);
    // After a pause the next event opens a new batch at 0.
    expect(b.push({ k: 'mouse_move', x: 1, y: 1 }, 9000)).toBe(true);
    b.push({ k: 'mouse_move', x: 1, y: 1 }, 9002);
    expect(b.take().map((e) => e.t_off)).toEqual([0, 2]);
  });
});

describe('monitor layout', () => {
  it('a single monitor at (1920, 0) fills the right half of a box holding the origin', () => {
    const m = { x: 1920, y: 0, width: 1920, height: 1080 };
    const b = boundsOf([m]);
    expect(b).toEqual({ left: 0, top: 0, W: 3840, H: 1080 });
    expect(placeOf(m, b)).toEqual({ left: 0.5, top: 0, width: 0.5, height: 1 });
  });
  it('monitors left of and above the origin widen the rectangle', () => {
    const b = boundsOf([
      { x: -1280, y: -200, width: 1280, height: 1024 },
      { x: 0, y: 0, width: 1920, height: 1080 },
    ]);
    expect(b).toEqual({ left: -1280, top: -200, W: 3200, H: 1280 });
  });
});
