// Pieces shared by the demonstration (scripts/run) and the in-application end-to-end suite: the test
// device in a process of its own, the viewer started with Chromium's remote debugging port, its pages
// reached with playwright-core over CDP, and the steps of a session done the way a user does them.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { createServer, connect as tcpConnect } from 'node:net';
import { mkdirSync, writeFileSync, openSync } from 'node:fs';
import { join, resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
export const repo = resolve(here, '..', '..', '..');
// playwright-core is a dependency of the web front end; take it from there.
const { chromium } = createRequire(join(repo, 'apps/viewer/web/package.json'))('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, timeout = 15000, every = 100) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`tiempo agotado esperando: ${what}`);
    await sleep(every);
  }
}

export async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// ---- the test device ------------------------------------------------------------------------------

// vostel-test-peer: a test signaling server and one test device on 127.0.0.1. Its first line says
// where they are; every later line is a message the device received, kept in `record`.
export async function startPeer(bin, { files, secondMonitor = true, size, fps, log } = {}) {
  const args = [];
  if (files) args.push('--files', files);
  if (secondMonitor) args.push('--second-monitor');
  if (size) args.push('--size', size);
  if (fps) args.push('--fps', String(fps));
  const child = spawn(bin, args, {
    stdio: ['pipe', 'pipe', log ? openSync(log, 'a') : 'ignore'],
    env: { ...process.env, VOSTEL_ICE_ADDRESSES: '127.0.0.1' },
  });
  const record = [];
  let info = null;
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (l) => {
    let j;
    try {
      j = JSON.parse(l);
    } catch {
      return;
    }
    if (!info) info = j;
    else record.push(j);
  });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  await until('vostel-test-peer', () => info || child.exitCode !== null, 15000, 50);
  if (!info) throw new Error(`vostel-test-peer terminó sin arrancar (${child.exitCode})`);
  return {
    ...info,
    record,
    // The `nth` (from 0) received message matching `pred`.
    waitFor: (what, pred, timeout = 15000, nth = 0) => until(what, () => record.filter(pred)[nth], timeout),
    count: (pred) => record.filter(pred).length,
    act: (line) => child.stdin.write(line + '\n'),
    async stop() {
      child.stdin.end();
      const t = setTimeout(() => child.kill('SIGKILL'), 8000);
      await exited;
      clearTimeout(t);
    },
  };
}

// ---- the application -------------------------------------------------------------------------------

// Starts the viewer with its remote debugging port on loopback; its standard output is its log.
export async function startApp(bin, { log, env = {} } = {}) {
  const port = await freePort();
  const out = openSync(log, 'a');
  const t0 = Date.now();
  const child = spawn(bin, [], {
    stdio: ['ignore', out, out],
    env: { ...process.env, ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
  });
  let status = null;
  const exited = new Promise((r) =>
    child.on('exit', (code, signal) => {
      status = { code, signal };
      r(status);
    }),
  );
  const cdp = `http://127.0.0.1:${port}`;
  await until(
    'el puerto de depuración de la aplicación',
    async () => {
      if (status) throw new Error(`la aplicación terminó al arrancar (${JSON.stringify(status)}); ver ${log}`);
      try {
        return (await fetch(`${cdp}/json/version`)).ok;
      } catch {
        return false;
      }
    },
    30000,
  );
  const browser = await chromium.connectOverCDP(cdp, { noDefaults: true });
  const app = {
    child,
    pid: child.pid,
    startedAt: t0,
    browser,
    status: () => status,
    exited,
    // The page of a window: "main", or a remote-screen window showing `monitor`.
    page: (monitor = null, timeout = 20000) =>
      until(`la ventana ${monitor ?? 'main'}`, () => {
        for (const ctx of browser.contexts())
          for (const p of ctx.pages()) {
            const u = p.url();
            if (!u.includes('index.html')) continue;
            const m = new URL(u).searchParams.get('monitor');
            if (monitor === null ? m === null : m === monitor) return p;
          }
        return null;
      }, timeout),
    async stop() {
      await browser.close().catch(() => {});
      if (!status) child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(t);
    },
  };
  return app;
}

// ---- what the user sees -----------------------------------------------------------------------------

export const seeText = (page, text, timeout = 15000) =>
  page.getByText(text, { exact: true }).first().waitFor({ state: 'visible', timeout });
export const seeSome = (page, text, timeout = 15000) =>
  page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout });
// Qt 6.4's Chromium lacks what Playwright's actionability checks use: clicks are forced.
export const click = (locator) => locator.click({ force: true });
export const button = (page, name, exact = true) => page.getByRole('button', { name, exact }).first();

// The RGBA of a canvas's centre and its size, or null while nothing is painted.
export const canvasPixel = (page, selector) =>
  page.evaluate((s) => {
    const c = document.querySelector(s);
    if (!c || !c.width || !c.height) return null;
    const d = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return { width: c.width, height: c.height, rgba: [...d] };
  }, selector);

export const near = (rgba, want, tol = 24) => want.every((v, i) => Math.abs(rgba[i] - v) <= tol);

// The remote monitors' colours of the test device, by monitor id.
export const DEVICE_COLOURS = { 0: [200, 40, 40], 1: [40, 40, 200] };

export async function waitPainted(page, monitor, timeout = 20000) {
  const sel = `canvas[data-monitor="${monitor}"]`;
  return until(`la imagen del monitor ${monitor}`, async () => {
    const px = await canvasPixel(page, sel);
    return px && near(px.rgba, DEVICE_COLOURS[monitor]) ? px : null;
  }, timeout);
}

export async function openActions(page) {
  if ((await page.getByRole('dialog', { name: 'Acciones' }).count()) === 0) await click(button(page, 'Acciones'));
}

export async function palette(page, what) {
  await page.keyboard.press('Control+k');
  await page.getByLabel('Buscar un equipo o una acción').waitFor();
  await page.keyboard.type(what);
  await page.keyboard.press('Enter');
}

// A TCP round trip through a local port: what comes back.
export function echoThrough(port, text, timeout = 10000) {
  return new Promise((resolveEcho, reject) => {
    const s = tcpConnect(port, '127.0.0.1');
    let got = '';
    const t = setTimeout(() => {
      s.destroy();
      reject(new Error(`sin respuesta por el túnel en ${port}`));
    }, timeout);
    s.on('connect', () => s.write(text));
    s.on('data', (d) => {
      got += d.toString('utf8');
      if (got.length >= text.length) {
        clearTimeout(t);
        s.end();
        resolveEcho(got);
      }
    });
    s.on('error', (e) => {
      clearTimeout(t);
      reject(e);
    });
  });
}

// ---- the report -------------------------------------------------------------------------------------

// Checks in order, screenshots of the window after each, a failure's screenshot and the log's tail.
export function reporter(shotDir) {
  mkdirSync(shotDir, { recursive: true });
  const checks = [];
  let n = 0;
  return {
    checks,
    shotDir,
    async shot(page, name) {
      const file = join(shotDir, `${String(++n).padStart(2, '0')}-${name}.png`);
      await page.screenshot({ path: file, timeout: 10000 });
      return file;
    },
    ok(what) {
      checks.push({ ok: true, what });
      console.log(`  ok    ${what}`);
    },
    fail(what, err) {
      checks.push({ ok: false, what, err: String(err?.message ?? err) });
      console.log(`  FAIL  ${what}\n        ${String(err?.stack ?? err).split('\n').slice(0, 3).join('\n        ')}`);
    },
    write(file, data) {
      writeFileSync(join(shotDir, file), data);
    },
  };
}
