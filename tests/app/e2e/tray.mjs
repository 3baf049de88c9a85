// The tray icon, reached with xdotool on the test display: trayer holds the application's icon.
import { execFileSync } from 'node:child_process';
import { trayIconPoint, xdo } from '../lib/shell-driver.mjs';
import { until } from './lib.mjs';

// The application's windows on the display now (its menus among them).
function shownWindows(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const iconPoint = () => until('the tray icon', () => {
  try {
    return trayIconPoint();
  } catch {
    return null;
  }
}, 10000);

// Picks an item of the icon's menu: a right click opens it, the arrow keys walk to the item.
export async function trayMenu(pid, position) {
  const at = await iconPoint();
  const before = new Set(shownWindows(pid));
  xdo('mousemove', at.x, at.y);
  xdo('click', 3);
  await until('the tray menu on the display', () => shownWindows(pid).some((w) => !before.has(w)), 10000);
  for (let i = 0; i < position; i++) xdo('key', 'Down');
  xdo('key', 'Return');
}
