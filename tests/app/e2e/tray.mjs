// The tray icon, reached with xdotool on the test display: trayer holds the application's icon.
import { execFileSync } from 'node:child_process';
import { sleep, until } from './lib.mjs';

const xdo = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// Where the icon is: the children of trayer's window are the embedded icons.
function iconCentre() {
  const ids = xdo('search', '--class', 'trayer').split('\n').filter(Boolean);
  for (const id of ids) {
    const g = Object.fromEntries(
      xdo('getwindowgeometry', '--shell', id)
        .split('\n')
        .map((l) => l.split('=')),
    );
    const w = Number(g.WIDTH);
    const h = Number(g.HEIGHT);
    if (w > 4 && h > 4) return { x: Number(g.X) + w - Math.min(w, h) / 2, y: Number(g.Y) + h / 2 };
  }
  return null;
}

// Picks an item of the icon's menu: a right click opens it, the arrow keys walk to the item.
export async function trayMenu(position) {
  const at = await until('the tray icon', () => iconCentre(), 10000);
  xdo('mousemove', String(Math.round(at.x)), String(Math.round(at.y)));
  await sleep(200);
  xdo('click', '3');
  await sleep(600);
  for (let i = 0; i < position; i++) {
    xdo('key', 'Down');
    await sleep(100);
  }
  xdo('key', 'Return');
}

// A left click on the icon shows the main window.
export async function trayClick() {
  const at = await until('the tray icon', () => iconCentre(), 10000);
  xdo('mousemove', String(Math.round(at.x)), String(Math.round(at.y)));
  await sleep(200);
  xdo('click', '1');
}
