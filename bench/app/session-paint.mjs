// Pictures made in the application's back end and painted by the page, inside the real application
// under Xvfb: the real session view (a session with the test device, its main frames channel fed at
// 60 pictures a second) beside painting alone (a bare canvas on a channel of its own), at 1280x720
// and 1920x1080. Per picture, the time from its making in the back end (where a decoded picture
// enters the frames path) to its putImageData in the page; fps = pictures painted a second. The
// debugging connection is detached while the pictures flow.
//
//   tests/app/xvfb-session node bench/app/session-paint.mjs BUILD_DIR
import { join, resolve } from 'node:path';
import { startApp } from '../../tests/app/lib/shell-driver.mjs';
import { startPeer, until, sleep } from '../../tests/app/e2e/lib.mjs';

const build = resolve(process.argv[2] ?? 'build/default');
const SECONDS = Number(process.env.BENCH_SECONDS ?? 4);
const FPS = 60;
const out = process.env.VOSTEL_SESSION_DIR ?? '/tmp';

const peer = await startPeer(join(build, 'tests/support/tools/vostel-test-peer'), { secondMonitor: false, fps: 1, log: join(out, 'bench-peer.log') });
const app = await startApp({ bin: join(build, 'tests/app/vostel-viewer-test'), env: { VOSTEL_ICE_ADDRESSES: '127.0.0.1' } });

const attr = (page, sel) => page.locator(sel).first();
const click = (loc) => loc.click({ force: true });
async function evalUntil(page, what, fn, arg, timeout = 30000) {
  return until(what, () => page.evaluate(fn, arg).catch(() => false), timeout);
}

// In the page: time every putImageData whose picture carries a making time in its first 8 bytes.
function install() {
  if (window.__bench) return;
  const b = (window.__bench = { runs: {} });
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (img, ...rest) {
    const r = put.call(this, img, ...rest);
    const run = b.current && b.runs[b.current];
    if (run) {
      const d = img.data;
      let made = 0;
      for (let i = 7; i >= 0; i--) made = made * 256 + d[i];
      const now = (performance.timeOrigin + performance.now()) * 1000;
      run.lat.push((now - made) / 1000);
      run.last = performance.now();
      if (!run.first) run.first = run.last;
    }
    return r;
  };
}

try {
  const page = await app.page('main');
  await evalUntil(page, 'the page', () => !!document.querySelector('[aria-label="ID del equipo"]'));
  await page.evaluate((url) => window.__VOSTEL_SHELL__.invoke('set_ajuste', { clave: 'signal_url', valor: url }), peer.server);
  // The page numbers its channels in order: the next two are the connection's progress and pictures.
  const next = await page.evaluate(() => window.__VOSTEL_SHELL__.createChannel(() => {}).id + 1);
  const framesArg = `__CHANNEL__:${next + 1}`;
  const id = attr(page, '[aria-label="ID del equipo"]');
  await id.fill(peer.device, { force: true });
  await id.press('Enter');
  const pw = attr(page, '[aria-label="Contraseña"]');
  await evalUntil(page, 'the password view', () => !!document.querySelector('[aria-label="Contraseña"]'));
  await pw.fill(peer.password, { force: true });
  await pw.press('Enter');
  await evalUntil(page, 'the verification', () => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Coincide, conectar'))
    .catch(async (e) => { throw new Error(`${e.message}: ${(await page.evaluate(() => document.body.innerText)).slice(0, 300)}`); });
  await click(page.locator('button:text-is("Coincide, conectar")'));
  await evalUntil(page, 'the session picture', () => {
    const c = document.querySelector('canvas[data-monitor="0"]');
    return !!c && c.width > 0;
  });
  await page.evaluate(install);

  const rows = [];
  for (const [w, h] of [[1280, 720], [1920, 1080]]) {
    for (const bare of [true, false]) {
      const name = `${w}x${h}-${bare ? 'alone' : 'session'}`;
      const count = SECONDS * FPS;
      const pg = await app.page('main');
      await pg.evaluate(([name, bare, w, h, count, fps, framesArg]) => {
        const b = window.__bench;
        b.runs[name] = { lat: [] };
        b.current = name;
        let arg = framesArg;
        if (bare) {
          const c = document.createElement('canvas');
          c.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;object-fit:contain;z-index:99';
          document.body.appendChild(c);
          c.width = w;
          c.height = h;
          const ctx = c.getContext('2d');
          const img = ctx.createImageData(w, h);
          const ch = window.__VOSTEL_SHELL__.createChannel((buf) => {
            const n = new Uint8Array(buf)[0];
            img.data.set(new Uint8Array(buf, 9 + n, w * h * 4));
            ctx.putImageData(img, 0, 0);
          });
          b.bare = c;
          arg = ch.arg;
        }
        b.done = window.__VOSTEL_SHELL__.invoke('prueba_cuadros', { cuadros: arg, monitor: '0', ancho: w, alto: h, cuantos: count, fps })
          .then((v) => { b.sent = v; });
      }, [name, bare, w, h, count, FPS, framesArg]);
      // Nothing but the pictures while they flow.
      await app.disconnect();
      await sleep(SECONDS * 1000 + 1500);
      const p = await app.page('main');
      const run = await p.evaluate(async (name) => {
        const b = window.__bench;
        await b.done;
        b.current = null;
        if (b.bare) { b.bare.remove(); b.bare = null; }
        const r = b.runs[name];
        const lat = [...r.lat].sort((x, y) => x - y);
        const q = (f) => lat[Math.min(lat.length - 1, Math.floor(f * lat.length))];
        return { painted: lat.length, sent: b.sent?.enviados, fps: (lat.length - 1) / ((r.last - r.first) / 1000), p50: q(0.5), p95: q(0.95) };
      }, name);
      rows.push({ name, ...run });
      console.log(`${name.padEnd(18)} ${run.fps.toFixed(1).padStart(5)} fps painted (${run.painted}/${run.sent} pictures)  making-to-painted p50 ${run.p50.toFixed(1)} ms  p95 ${run.p95.toFixed(1)} ms`);
    }
  }
} finally {
  await app.stop();
  await peer.stop();
}
