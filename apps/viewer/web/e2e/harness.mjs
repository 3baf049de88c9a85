// A small runner for the page tests: a static server for dist/ on 127.0.0.1, Debian's Chromium,
// one fresh page per test with the scripted shell, screenshots under test-results/screens.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { mkdir, readFile, rm } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
const dist = join(here, '..', 'dist');
export const shotDir = join(here, '..', 'test-results', 'screens');
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html; charset=utf-8', '.svg': 'image/svg+xml' };

export async function serveDist() {
  const srv = createServer(async (req, res) => {
    const p = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = await readFile(join(dist, p === '/' ? 'index.html' : p));
      res.writeHead(200, { 'content-type': TYPES[extname(p)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, close: () => srv.close() };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu'],
  });
}

const tests = [];
export const test = (name, fn, opts = {}) => tests.push({ name, fn, opts });

export async function runAll() {
  await rm(shotDir, { recursive: true, force: true });
  await mkdir(shotDir, { recursive: true });
  const server = await serveDist();
  const browser = await launch();
  const only = process.argv[2];
  let failed = 0;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const ctx = await browser.newContext({ viewport: { width: 1180, height: 760 }, reducedMotion: 'reduce', permissions: ['clipboard-read', 'clipboard-write'] });
    if (t.opts.shell !== false) await ctx.addInitScript({ path: join(here, 'fake-shell.js') });
    if (t.opts.init) await ctx.addInitScript(t.opts.init, t.opts.initArg);
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const started = Date.now();
    try {
      await page.goto(`${server.url}/index.html${t.opts.query ?? ''}`);
      await t.fn(page, { url: server.url, shot: (name) => page.screenshot({ path: join(shotDir, `${name}.png`) }) });
      if (errors.length) throw new Error(`errores de la página: ${errors.join(' | ')}`);
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(e.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`);
      await page.screenshot({ path: join(shotDir, `FAILED-${t.name.replace(/[^a-z0-9]+/gi, '_')}.png`) }).catch(() => {});
    }
    await ctx.close();
  }
  await browser.close();
  server.close();
  console.log(failed ? `${failed} page test(s) failed` : 'all page tests passed');
  process.exit(failed ? 1 : 0);
}

export function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}

export function assertEq(a, b, msg) {
  const ja = JSON.stringify(a);
  const jb = JSON.stringify(b);
  if (ja !== jb) throw new Error(`${msg}: ${ja} != ${jb}`);
}

/** Waits for a visible element holding exactly this text. */
export const seeText = (page, text, timeout = 10000) => page.getByText(text, { exact: true }).first().waitFor({ state: 'visible', timeout });

export const calls = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name);

export async function waitCalls(page, name, n = 1, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const c = await calls(page, name);
    if (c.length >= n) return c;
    if (Date.now() > end) throw new Error(`esperaba ${n} llamada(s) a ${name}, hubo ${c.length}`);
    await page.waitForTimeout(20);
  }
}

export const emit = (page, ch, msg) => page.evaluate(([c, m]) => window.__fake.emit(c, m), [ch, msg]);

/** Builds a ScreenFrame in the page and hands it to a byte channel. */
export const emitFrame = (page, ch, monitor, w, h, rgba = [255, 0, 0, 255]) =>
  page.evaluate(
    ([c, id, w, h, px]) => {
      const name = new TextEncoder().encode(id);
      const b = new Uint8Array(9 + name.length + w * h * 4);
      b[0] = name.length;
      b.set(name, 1);
      const v = new DataView(b.buffer);
      v.setUint32(1 + name.length, w, true);
      v.setUint32(5 + name.length, h, true);
      for (let i = 9 + name.length; i < b.length; i += 4) b.set(px, i);
      window.__fake.emitBytes(c, b.buffer);
    },
    [ch, monitor, w, h, rgba],
  );
