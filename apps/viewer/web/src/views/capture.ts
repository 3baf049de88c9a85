// Mouse and keyboard on a remote picture, sent to the back end in one batch per animation frame.
import { buttonName, clamp01, InputBatcher, mapPointer, wheelDelta } from '../lib/input';
import * as A from '../state/actions';

const isStatsKey = (e: KeyboardEvent) => e.ctrlKey && e.shiftKey && (e.key === 'd' || e.key === 'D' || e.code === 'KeyD');

export function attachInputCapture(
  canvas: HTMLCanvasElement,
  deviceId: () => string,
  monitorId: () => string,
  active: () => boolean,
): () => void {
  const batcher = new InputBatcher();
  let frameAsked = false;
  const heldButtons = new Set<number>();
  const heldKeys = new Set<string>();

  const flush = () => {
    frameAsked = false;
    const events = batcher.take();
    if (events.length > 0) A.sendInput(deviceId(), { monitor: monitorId(), t0: Date.now(), events });
  };
  const queue = (ev: Record<string, unknown> & { k: string }) => {
    if (batcher.push(ev, performance.now()) && !frameAsked) {
      frameAsked = true;
      requestAnimationFrame(flush);
    }
  };
  const where = (e: MouseEvent) => {
    const r = canvas.getBoundingClientRect();
    return mapPointer(r, canvas.width, canvas.height, e.clientX, e.clientY);
  };

  const onMove = (e: MouseEvent) => {
    if (!active()) return;
    const p = where(e);
    if (p && p.inside) queue({ k: 'mouse_move', x: p.x, y: p.y });
  };
  const onDown = (e: MouseEvent) => {
    if (!active()) return;
    const p = where(e);
    if (!p || !p.inside) return;
    e.preventDefault();
    canvas.focus?.();
    heldButtons.add(e.button);
    queue({ k: 'mouse_move', x: p.x, y: p.y });
    queue({ k: 'mouse_button', button: buttonName(e.button), pressed: true });
  };
  const onUp = (e: MouseEvent) => {
    const held = heldButtons.delete(e.button);
    if (!active() && !held) return;
    const p = where(e);
    if (!p) return;
    // A button pressed on the picture is released on the device even when let go outside it.
    if (!p.inside && !held) return;
    e.preventDefault();
    queue({ k: 'mouse_move', x: clamp01(p.x), y: clamp01(p.y) });
    queue({ k: 'mouse_button', button: buttonName(e.button), pressed: false });
  };
  const onWheel = (e: WheelEvent) => {
    if (!active()) return;
    e.preventDefault();
    const { dx, dy } = wheelDelta(e.deltaX, e.deltaY, e.deltaMode);
    queue({ k: 'mouse_scroll', dx, dy });
  };
  const onContext = (e: Event) => {
    if (active()) e.preventDefault();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!active()) return;
    if (isStatsKey(e)) return;
    const pressed = e.type === 'keydown';
    e.preventDefault();
    if (pressed) heldKeys.add(e.code);
    else heldKeys.delete(e.code);
    queue({ k: 'key', code: e.code, pressed });
    if (pressed && [...e.key].length === 1 && !e.ctrlKey && !e.metaKey) queue({ k: 'text', text: e.key });
  };
  // Nothing stays held on the device when the window loses the keyboard or the capture goes.
  const releaseAll = () => {
    for (const code of heldKeys) queue({ k: 'key', code, pressed: false });
    heldKeys.clear();
    for (const b of heldButtons) queue({ k: 'mouse_button', button: buttonName(b), pressed: false });
    heldButtons.clear();
  };
  const onLeave = () => releaseAll();

  const on: [EventTarget, string, EventListener, AddEventListenerOptions?][] = [
    [canvas, 'mousemove', onMove as EventListener],
    [canvas, 'mousedown', onDown as EventListener],
    [canvas, 'wheel', onWheel as EventListener, { passive: false }],
    [canvas, 'contextmenu', onContext],
    [window, 'mouseup', onUp as EventListener],
    [window, 'keydown', onKey as EventListener],
    [window, 'keyup', onKey as EventListener],
    [window, 'blur', onLeave],
    [document.documentElement, 'mouseleave', onLeave],
  ];
  for (const [t, name, fn, opts] of on) t.addEventListener(name, fn, opts);

  return () => {
    releaseAll();
    if (batcher.size > 0) flush();
    for (const [t, name, fn] of on) t.removeEventListener(name, fn);
  };
}
