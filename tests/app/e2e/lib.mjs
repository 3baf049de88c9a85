// Pieces shared by the demonstration (scripts/run) and the in-application end-to-end suite: the test
// device in a process of its own, the viewer started with Chromium's remote debugging port, its pages
// reached with playwright-core over CDP, and the steps of a session done the way a user does them.
import { execFileSync, spawn } from 'node:child_process';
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
// A setting the test script must give; its absence stops the run with the variable's name.
export const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`falta ${k}`);
  return v;
};

// Every wait's bound is this many times what a quiet machine needs: a loaded or slower machine
// (or a sanitizer build) is slower, never wrong, and a bound only ends a wait that would never end.
export const SLACK = Number(process.env.VOSTEL_WAIT_SLACK || 4);

export async function until(what, fn, timeout = 15000, every = 100) {
  const end = Date.now() + timeout * SLACK;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`tiempo agotado esperando: ${what}`);
    await sleep(every);
  }
}

// A promise that gives up after `ms` (a page that stops answering must not hang a run).
export function within(ms, promise, what = 'la página') {
  ms *= SLACK;
  let t;
  return Promise.race([promise, new Promise((_, reject) => (t = setTimeout(() => reject(new Error(`${what} no respondió en ${ms} ms`)), ms)))]).finally(() => clearTimeout(t));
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
export async function startPeer(bin, { files, secondMonitor = true, size, fps, log, extra = [] } = {}) {
  const args = [...extra];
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

// Chromium 102 (Qt 6.4) has no Element.checkVisibility, which Playwright's injected script calls in
// every world it uses. Each JavaScript world of a page gets a stand-in: an element is visible when
// neither it nor an ancestor is display:none.
const CHECK_VISIBILITY = `if (!Element.prototype.checkVisibility) Element.prototype.checkVisibility = function () {
  for (let e = this; e; e = e.parentElement) if (getComputedStyle(e).display === 'none') return false;
  return this.isConnected;
};`;
const patched = new WeakSet();
async function patchPage(page) {
  if (patched.has(page)) return page;
  patched.add(page);
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Runtime.executionContextCreated', ({ context }) =>
    cdp.send('Runtime.evaluate', { expression: CHECK_VISIBILITY, contextId: context.id }).catch(() => {}));
  await cdp.send('Runtime.enable');
  // Playwright makes its own world on first use: make it now, then patch it too.
  await page.locator('body').count();
  await sleep(200);
  return page;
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
    page: (monitor = null, timeout = 20000, { patch = true } = {}) =>
      until(`la ventana ${monitor ?? 'main'}`, () => {
        for (const ctx of browser.contexts())
          for (const p of ctx.pages()) {
            const u = p.url();
            if (!u.includes('index.html')) continue;
            const m = new URL(u).searchParams.get('monitor');
            if (monitor === null ? m === null : m === monitor) return p;
          }
        return null;
      }, timeout).then((p) => (patch ? within(10000, patchPage(p), `la ventana ${monitor ?? 'main'}`) : p)),
    pages: () => browser.contexts().flatMap((c) => c.pages().map((p) => p.url())),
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

// Qt 6.4's Chromium lacks Element.checkVisibility, which Playwright's visibility checks use: waits
// for "shown" are our own (in the page's layout, not hidden), and actions are forced.
export async function waitShown(locator, timeout = 15000) {
  const end = Date.now() + timeout * SLACK;
  for (;;) {
    const left = end - Date.now();
    await locator.waitFor({ state: 'attached', timeout: Math.max(1, left) });
    const shown = await locator
      .evaluate((el) => {
        const r = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
      }, null, { timeout: 2000 })
      .catch(() => false);
    if (shown) return locator;
    if (Date.now() > end) throw new Error(`no se ve: ${locator}`);
    await sleep(100);
  }
}
// Whether an element whose own text is `text` is laid out in the page now (no waiting).
export const shown = (page, text) =>
  within(5000, page.evaluate((t) => {
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT);
    for (let e = w.nextNode(); e; e = w.nextNode()) {
      if ((e.textContent ?? '').trim() !== t) continue;
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden') return true;
    }
    return false;
  }, text)).catch(() => false);
export const seeText = (page, text, timeout = 15000) => waitShown(page.getByText(text, { exact: true }).first(), timeout);
export const seeSome = (page, text, timeout = 15000) => waitShown(page.getByText(text, { exact: false }).first(), timeout);
export const fill = (locator, value) => locator.fill(value, { force: true });
// Qt 6.4's Chromium lacks what Playwright's actionability checks use: clicks are forced.
export const click = (locator) => locator.click({ force: true });
export const button = (page, name, exact = true) => page.getByRole('button', { name, exact }).first();

// The RGBA of a canvas's centre and its size, or null while nothing is painted.
export const canvasPixel = (page, selector) =>
  within(5000, page.evaluate((s) => {
    const c = document.querySelector(s);
    if (!c || !c.width || !c.height) return null;
    const d = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    return { width: c.width, height: c.height, rgba: [...d] };
  }, selector));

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
  const t0 = Date.now();
  const at = () => `${((Date.now() - t0) / 1000).toFixed(1).padStart(5)} s`;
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
      console.log(`  ok    ${at()}  ${what}`);
    },
    fail(what, err) {
      checks.push({ ok: false, what, err: String(err?.message ?? err) });
      console.log(`  FAIL  ${at()}  ${what}\n        ${String(err?.stack ?? err).split('\n').slice(0, 3).join('\n        ')}`);
    },
    // A window as it is on the display (X screenshot of its area): fine for full-screen windows, whose
    // page screenshots Qt's Chromium does not answer.
    async shotWindow(page, name) {
      const file = join(shotDir, `${String(++n).padStart(2, '0')}-${name}.png`);
      const g = await within(5000, page.evaluate(() => [window.screenX, window.screenY, window.outerWidth, window.outerHeight]));
      execFileSync('import', ['-window', 'root', '-crop', `${g[2]}x${g[3]}+${g[0]}+${g[1]}`, '+repage', file]);
      return file;
    },
    write(file, data) {
      writeFileSync(join(shotDir, file), data);
    },
  };
}
