// Pure parts of the input capture: where a pointer falls on the drawn picture, and the batching clock.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Mapped {
  x: number;
  y: number;
  inside: boolean;
}

/** Pointer position as fractions of the picture drawn letterboxed (contain) inside `box`. */
export function mapPointer(box: Box, surfaceW: number, surfaceH: number, px: number, py: number): Mapped | null {
  if (box.width === 0 || box.height === 0 || surfaceW === 0 || surfaceH === 0) return null;
  const scale = Math.min(box.width / surfaceW, box.height / surfaceH);
  const dw = surfaceW * scale;
  const dh = surfaceH * scale;
  const ox = (box.width - dw) / 2;
  const oy = (box.height - dh) / 2;
  const x = (px - box.left - ox) / dw;
  const y = (py - box.top - oy) / dh;
  return { x, y, inside: x >= 0 && x <= 1 && y >= 0 && y <= 1 };
}

export const clamp01 = (v: number): number => (v < 0 ? 0 : v > 1 ? 1 : v);

const BUTTONS = ['left', 'middle', 'right', 'back', 'forward'];
export const buttonName = (b: number): string => BUTTONS[b] ?? 'left';

/** Wheel deltas to the device's units: pixels count 1/100, lines and pages count 1. */
export function wheelDelta(deltaX: number, deltaY: number, deltaMode: number): { dx: number; dy: number } {
  const f = deltaMode === 0 ? 1 / 100 : 1;
  return { dx: -deltaX * f || 0, dy: -deltaY * f || 0 };
}

export type QueuedEvent = Record<string, unknown> & { k: string; t_off: number };

/**
 * Events queued between two animation frames. The first event of an empty queue starts the batch's clock;
 * each event's t_off counts whole milliseconds from it. take() hands the whole queue over and starts anew.
 */
export class InputBatcher {
  private queue: QueuedEvent[] = [];
  private start = 0;

  /** Returns true when this event opened a new batch (the caller then asks for a flush). */
  push(ev: Record<string, unknown> & { k: string }, now: number): boolean {
    const first = this.queue.length === 0;
    if (first) this.start = now;
    this.queue.push({ ...ev, t_off: first ? 0 : Math.round(now - this.start) });
    return first;
  }

  take(): QueuedEvent[] {
    const q = this.queue;
    this.queue = [];
    return q;
  }

  get size(): number {
    return this.queue.length;
  }
}

export interface MonitorRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Bounding rectangle of the monitors, always holding the desktop origin. */
export function boundsOf(ms: MonitorRect[]): { left: number; top: number; W: number; H: number } {
  let left = 0;
  let top = 0;
  let right = 1;
  let bottom = 1;
  for (const m of ms) {
    left = Math.min(left, m.x);
    top = Math.min(top, m.y);
    right = Math.max(right, m.x + m.width);
    bottom = Math.max(bottom, m.y + m.height);
  }
  return { left, top, W: right - left, H: bottom - top };
}

/** A monitor's place in the layout box, as fractions of the box. */
export function placeOf(m: MonitorRect, b: { left: number; top: number; W: number; H: number }) {
  return { left: (m.x - b.left) / b.W, top: (m.y - b.top) / b.H, width: m.width / b.W, height: m.height / b.H };
}
