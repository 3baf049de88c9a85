// Pictures made in the application's back end and painted by the page, inside the real application
// under Xvfb: the real session view (a session with the test device, its main frames channel fed
// at the case's rate) beside painting alone (pictures made in the page and painted on a full-page
// canvas on every animation frame), for 1280x720 at 60 and 1920x1080 at 30 and 60 pictures a
// second. Per picture, the time from its making in the back end (where a decoded picture enters
// the frames path) to its putImageData in the page; fps = pictures painted a second; CPU of the
// application with its web-engine processes (100% = one core). The debugging connection is
// detached while the pictures flow. Each case ends in one line "result case=session size=WxH offered=N key=value ...".
//
//   tests/app/xvfb-session node bench/app/session-paint.mjs BUILD_DIR
// BENCH_SECONDS sets each measurement's length, BENCH_CASES the cases ("1280x720@60,1920x1080@30"),
// BENCH_CONTENT=caja pictures that change in a small part (a moving box) instead of everywhere.
import { join, resolve } from 'node:path';
import { startApp } from '../../tests/app/lib/shell-driver.mjs';
import { startPeer, until, sleep } from '../../tests/app/e2e/lib.mjs';
import { treeTicks, quantile, threadTicks, threadProfile, printThreadProfile } from './measure.mjs';

const build = resolve(process.argv[2] ?? 'build/default');
const SECONDS = Number(process.env.BENCH_SECONDS ?? 6);
const cases = (process.env.BENCH_CASES || '1280x720@60,1920x1080@30,1920x1080@60').split(',').map((c) => {
  const [size, fps] = c.split('@');
  const [w, h] = size.split('x').map(Number);
  return { w, h, fps: Number(fps) };
});
const out = process.env.VOSTEL_SESSION_DIR ?? '/tmp';
const CONTENT = process.env.BENCH_CONTENT ?? '';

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
      // The device's own pictures carry no making time.
      if (Math.abs(now - made) > 1e7) return r;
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

  console.log(`each case ${SECONDS} s; CPU is the application's process tree (100% = one core)`);
  for (const { w, h, fps } of cases) {
    const result = {};
    for (const kind of ['session', 'alone']) {
      const name = `${w}x${h}@${fps}-${kind}`;
      const pg = await app.page('main');
      await pg.evaluate(([name, kind, w, h, count, fps, framesArg, ms, contenido]) => {
        const b = window.__bench;
        b.runs[name] = { lat: [], paints: 0 };
        b.current = name;
        if (kind === 'alone') {
          const c = document.createElement('canvas');
          c.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;object-fit:contain;z-index:99';
          document.body.appendChild(c);
          c.width = w;
          c.height = h;
          const ctx = c.getContext('2d', { alpha: false });
          const img = ctx.createImageData(w, h);
          const run = b.runs[name];
          const end = performance.now() + ms;
          let n = 0;
          b.current = null;  // no making time in these pictures
          const frame = () => {
            img.data.fill(n++ & 0xff);
            ctx.putImageData(img, 0, 0);
            run.last = performance.now();
            if (!run.first) run.first = run.last;
            run.paints++;
            if (performance.now() < end) requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
          b.bare = c;
          b.done = new Promise((r) => setTimeout(r, ms));
          return;
        }
        // Held by the application after its pictures: the page ends a channel whose senders have
        // all gone, and the next case feeds the same one.
        b.done = window.__VOSTEL_SHELL__.invoke('prueba_cuadros', { cuadros: framesArg, monitor: '0', ancho: w, alto: h, cuantos: count, fps, retener: true, contenido })
          .then((v) => { b.sent = v; });
      }, [name, kind, w, h, Math.round(SECONDS * fps), fps, framesArg, SECONDS * 1000, CONTENT]);
      // Nothing but the pictures while they flow.
      await app.disconnect();
      const t0 = Date.now();
      const c0 = treeTicks(app.child.pid);
      const th0 = threadTicks(app.child.pid);
      await sleep(SECONDS * 1000);
      const cpu = ((treeTicks(app.child.pid) - c0) / 100 / ((Date.now() - t0) / 1000)) * 100;
      const threads = threadProfile(th0, threadTicks(app.child.pid), (Date.now() - t0) / 1000);
      await sleep(1500);
      const p = await app.page('main');
      const run = await p.evaluate(async (name) => {
        const b = window.__bench;
        await b.done;
        b.current = null;
        if (b.bare) { b.bare.remove(); b.bare = null; }
        const r = b.runs[name];
        const lat = [...r.lat].sort((x, y) => x - y);
        const painted = r.paints || lat.length;
        return { painted, sent: b.sent?.enviados, fps: (painted - 1) / ((r.last - r.first) / 1000), lat };
      }, name);
      result[kind] = { ...run, cpu, threads, p50: quantile(run.lat, 0.5), p95: quantile(run.lat, 0.95) };
    }
    const s = result.session;
    const a = result.alone;
    const name = `${w}x${h}@${fps}`;
    console.log(`${name.padEnd(14)} session ${s.fps.toFixed(1).padStart(5)} fps (${s.painted}/${s.sent} pictures)  making-to-painted p50 ${s.p50.toFixed(1)} ms  p95 ${s.p95.toFixed(1)} ms  CPU ${s.cpu.toFixed(0)}%  | alone ${a.fps.toFixed(1)} fps CPU ${a.cpu.toFixed(0)}%`);
    printThreadProfile('threads, session', s.threads);
    printThreadProfile('threads, alone', a.threads);
    console.log(`result case=session size=${w}x${h} offered=${fps} fps=${s.fps.toFixed(2)} alone_fps=${a.fps.toFixed(2)} ratio=${(s.fps / a.fps).toFixed(3)} p50_ms=${s.p50.toFixed(1)} p95_ms=${s.p95.toFixed(1)} cpu_pct=${s.cpu.toFixed(1)} alone_cpu_pct=${a.cpu.toFixed(1)} painted=${s.painted} sent=${s.sent}`);
  }
} finally {
  await app.stop();
  await peer.stop();
}
