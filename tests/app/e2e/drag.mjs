// A file dragged from another window (vostel-drag-source) and dropped on the viewer's main window,
// with the test display's real pointer (xdotool): the shell sees an ordinary drop.
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { sleep, until } from './lib.mjs';

const xdo = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function geometry(id) {
  const g = Object.fromEntries(
    xdo('getwindowgeometry', '--shell', id)
      .split('\n')
      .map((l) => l.split('=')),
  );
  return { x: Number(g.X), y: Number(g.Y), w: Number(g.WIDTH), h: Number(g.HEIGHT) };
}

function windowNamed(name) {
  try {
    return xdo('search', '--onlyvisible', '--name', `^${name}$`).split('\n').filter(Boolean)[0] ?? null;
  } catch {
    return null;
  }
}

// With `whileOver`, it is awaited while the file hangs over the window; with `afterLeave` the file
// is then carried back off the window, `afterLeave` is awaited, and it is let go over its source
// (the drag ends refused there).
export async function dragFile(file, page, { whileOver, afterLeave } = {}) {
  const bin = process.env.VOSTEL_DRAG_SOURCE;
  if (!bin) throw new Error('falta VOSTEL_DRAG_SOURCE');
  const target = geometry(await until('the main window', () => windowNamed('Vostel'), 10000));
  // The source sits beside the main window, on the right-hand monitor when the main one is full.
  const sx = Math.min(target.x + target.w + 40, 3840 - 200);
  const sy = target.y + 40;
  const child = spawn(bin, [file, String(sx), String(sy)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  try {
    await until('the drag source', () => lines.includes('listo'), 10000);
    const source = geometry(await until('the drag source window', () => windowNamed('vostel-arrastre'), 10000));
    const from = { x: source.x + source.w / 2, y: source.y + source.h / 2 };
    const to = { x: target.x + target.w / 2, y: target.y + target.h / 2 };
    xdo('mousemove', String(from.x), String(from.y));
    await sleep(200);
    xdo('mousedown', '1');
    await sleep(100);
    for (let i = 1; i <= 12; i++) {
      xdo('mousemove', String(Math.round(from.x + ((to.x - from.x) * i) / 12)), String(Math.round(from.y + ((to.y - from.y) * i) / 12)));
      await sleep(60);
    }
    await sleep(300);
    if (whileOver) await whileOver();
    if (afterLeave) {
      for (let i = 11; i >= 0; i--) {
        xdo('mousemove', String(Math.round(from.x + ((to.x - from.x) * i) / 12)), String(Math.round(from.y + ((to.y - from.y) * i) / 12)));
        await sleep(60);
      }
      await sleep(300);
      await afterLeave();
    }
    xdo('mouseup', '1');
    const code = await Promise.race([exited, sleep(10000).then(() => 'tiempo')]);
    const wanted = afterLeave ? 1 : 0;
    if (code !== wanted) throw new Error(`el arrastre terminó con ${code}, se esperaba ${wanted} (${lines.join(' ')})`);
  } finally {
    if (child.exitCode === null) child.kill();
  }
}
