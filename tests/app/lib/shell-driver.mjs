// Starts the viewer under the display of tests/app/xvfb-session and drives its pages through
// Chromium's remote debugging port with playwright-core (from apps/viewer/web's packages).
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
const webRequire = createRequire(path.join(repoRoot, 'apps/viewer/web/package.json'));
export const { chromium } = webRequire('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Bounds far above need (see SLACK in e2e/lib.mjs): a slow machine only waits longer.
const SLACK = Number(process.env.VOSTEL_WAIT_SLACK || 4);

export async function waitFor(what, check, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs * SLACK;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// The running application: its output lines, its exit, and its pages by window label.
export class App {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.cdpUrl = `http://127.0.0.1:${port}`;
    this.lines = [];
    this.browser = null;
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let partial = '';
    child.stdout.on('data', (chunk) => {
      partial += chunk.toString('utf8');
      const parts = partial.split('\n');
      partial = parts.pop();
      // Colour codes stripped: tests read the text.
      for (const line of parts) this.lines.push(line.replace(/\x1b\[[0-9;]*m/g, ''));
    });
    child.stderr.on('data', () => {});
  }

  async connect() {
    this.browser = await chromium.connectOverCDP(this.cdpUrl, { noDefaults: true });
    return this.browser;
  }

  // Detaches the debugging client; the application keeps running.
  async disconnect() {
    if (this.browser) await this.browser.close();
    this.browser = null;
  }

  async page(label, timeoutMs = 15000) {
    if (!this.browser) await this.connect();
    return waitFor(`the page of window ${label}`, async () => {
      for (const context of this.browser.contexts()) {
        for (const page of context.pages()) {
          try {
            const l = await page.evaluate(() => window.__VOSTEL_SHELL__ && window.__VOSTEL_SHELL__.label);
            if (l === label) return page;
          } catch (e) { /* page navigating or closed */ }
        }
      }
      return null;
    }, timeoutMs, 100);
  }

  line(pattern) { return this.lines.find((l) => pattern.test(l)); }
  waitForLine(pattern, timeoutMs = 15000) { return waitFor(`a line ${pattern}`, () => this.line(pattern), timeoutMs); }

  async stop() {
    await this.disconnect().catch(() => {});
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    return this.exited;
  }
}

// Starts the application binary (VOSTEL_VIEWER_BIN unless given) with a debugging port of its own.
export async function startApp({ bin = process.env.VOSTEL_VIEWER_BIN, env = {}, cwd } = {}) {
  if (!bin) throw new Error('VOSTEL_VIEWER_BIN is not set');
  const port = await freePort();
  const child = spawn(bin, [], {
    cwd,
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const app = new App(child, port);
  await waitFor('the debugging port', async () => child.exitCode !== null || (await portOpen(port)), 30000, 100);
  if (child.exitCode !== null) throw new Error(`the application exited with ${child.exitCode}`);
  return app;
}

// Window lookups through xdotool: ids of windows whose name matches exactly.
export function xwindows(name, { visible = true } = {}) {
  try {
    const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', `^${name}$`];
    return execFileSync('xdotool', args, { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch (e) {
    return [];
  }
}

export function xgeometry(id) {
  const out = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' });
  const g = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
  return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
}

export function xdo(...args) { return execFileSync('xdotool', args.map(String), { encoding: 'utf8' }); }

// The centre of the tray host's panel (trayer holds only our icon; it also owns a tiny helper window).
export function trayIconPoint() {
  const ids = execFileSync('xdotool', ['search', '--class', 'trayer'], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const panels = ids.map(xgeometry).sort((a, b) => b.width * b.height - a.width * a.height);
  const g = panels[0];
  return { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) };
}

export function screenshot(file) { execFileSync('import', ['-window', 'root', file]); }
