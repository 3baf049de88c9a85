// The viewer on desktops that lack something: no tray host, no display, no HOME. Run through
// tests/app/xvfb-session --no-tray (CTest does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitFor, sleep, xwindows, screenshot } from './lib/shell-driver.mjs';

const shots = process.env.VOSTEL_SHOTS_DIR || process.env.VOSTEL_SESSION_DIR || '/tmp';
const bin = process.env.VOSTEL_VIEWER_BIN;

// Runs the binary to its end; resolves with its status and output.
function runToEnd(env, cwd) {
  return new Promise((resolve) => {
    const child = spawn(bin, [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c.toString('utf8'); });
    child.stderr.on('data', () => {});
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

test('without a tray host, closing the main window ends the application with status 0', async () => {
  const app = await startApp({ env: { VOSTEL_LOG: 'vostel_viewer=info' } });
  try {
    const page = await app.page('main');
    await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
    await app.waitForLine(/ WARN vostel_viewer: no hay bandeja del sistema: cerrar la ventana principal cierra la aplicación$/);
    await waitFor('the main window', () => xwindows('Vostel').length === 1);
    screenshot(path.join(shots, 'sin-bandeja.png'));
    await app.disconnect();
    const [id] = xwindows('Vostel');
    const { execFileSync } = await import('node:child_process');
    execFileSync('xdotool', ['windowactivate', '--sync', id]);
    execFileSync('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    const { code, signal } = await Promise.race([app.exited, sleep(15000).then(() => ({ code: 'timeout' }))]);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

test('without a display: "no se pudo levantar el visor" and status 1', async () => {
  const env = { ...process.env, QT_QPA_PLATFORM: 'xcb' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const { code, signal, out } = await runToEnd(env);
  assert.deepEqual({ code, signal }, { code: 1, signal: null }, out);
  assert.match(out, /^no se pudo levantar el visor: \S.*$/m);
});

test('without HOME the data folder is the relative ".vostel-viewer"', async () => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'vostel-sin-home-'));
  const env = { VOSTEL_LOG: 'vostel_viewer=info' };
  const app = await startApp({ env: { ...env, HOME: '' }, cwd });
  try {
    const line = await app.waitForLine(/ INFO vostel_viewer: visor listo /);
    assert.equal(line.split('datos=')[1], '.vostel-viewer');
    assert.ok(fs.existsSync(path.join(cwd, '.vostel-viewer', 'vostel.db')));
  } finally {
    await app.stop();
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

test('the command line is not read: Qt options given to the viewer change nothing', async () => {
  const app = await startApp({ args: ['-platform', 'offscreen', '-display', ':4242'], env: { VOSTEL_LOG: 'vostel_viewer=info' } });
  try {
    await app.waitForLine(/ INFO vostel_viewer: visor listo /, 20000);
    await waitFor('the main window on the test display', () => xwindows('Vostel').length === 1, 15000);
    screenshot(path.join(shots, 'sin-argumentos.png'));
  } finally {
    await app.stop();
  }
});

test('a relative XDG_DATA_HOME is ignored, as if it were unset', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vostel-xdg-home-'));
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'vostel-xdg-cwd-'));
  const app = await startApp({ env: { VOSTEL_LOG: 'vostel_viewer=info', HOME: home, XDG_DATA_HOME: 'datos-relativos' }, cwd });
  try {
    const line = await app.waitForLine(/ INFO vostel_viewer: visor listo /);
    const folder = line.split('datos=')[1];
    assert.ok(folder.startsWith(path.join(home, '.local', 'share') + '/'), folder);
    assert.ok(fs.existsSync(path.join(folder, 'vostel.db')), folder);
    assert.ok(!fs.existsSync(path.join(cwd, 'datos-relativos')));
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});
