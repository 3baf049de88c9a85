// Picture painting in the real session view against painting alone on a bare canvas, in Debian's
// Chromium: per picture, the time from the message's arrival to its pixels being on the surface,
// and the pictures painted per second when they arrive at 60 a second.
import { launch, serveDist } from './harness.mjs';
import { join } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
const server = await serveDist();
const browser = await launch();
const SECONDS = Number(process.env.BENCH_SECONDS ?? 3);

async function sessionPage(w, h) {
  const ctx = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await ctx.addInitScript({ path: join(here, 'fake-shell.js') });
  const page = await ctx.newPage();
  await page.goto(`${server.url}/index.html`);
  await page.getByLabel('ID del equipo').fill('905114267');
  await page.getByLabel('ID del equipo').press('Enter');
  await page.getByLabel('Contraseña', { exact: true }).fill('x');
  await page.getByLabel('Contraseña', { exact: true }).press('Enter');
  await page.waitForFunction(() => window.__fake.callsOf('conectar').length === 1);
  await page.evaluate(([w, h]) => {
    const f = window.__fake;
    f.emit(1, { tipo: 'lista', monitors: [{ id: 'm1', name: 'D', x: 0, y: 0, width: w, height: h, primary: true, track_id: 'v' }], active_monitor: 'm1', quality: {} });
    f.emit(1, { tipo: 'formato' });
  }, [w, h]);
  await page.locator('canvas[data-monitor="m1"]').waitFor();
  return { page, ctx };
}

// Runs in the page: pictures at 60 a second for `seconds`, each timed from hand-over to painted.
async function drive([w, h, seconds, bare]) {
  const name = new TextEncoder().encode('m1');
  const bufs = [0, 1, 2].map((k) => {
    const b = new Uint8Array(9 + name.length + w * h * 4);
    b[0] = name.length;
    b.set(name, 1);
    new DataView(b.buffer).setUint32(1 + name.length, w, true);
    new DataView(b.buffer).setUint32(5 + name.length, h, true);
    b.fill(40 * k + 20, 9 + name.length);
    return b.buffer;
  });
  let deliver;
  if (bare) {
    const c = document.createElement('canvas');
    c.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;object-fit:contain;z-index:99';
    document.body.appendChild(c);
    c.width = w;
    c.height = h;
    const ctx = c.getContext('2d');
    const img = ctx.createImageData(w, h);
    deliver = (buf) => {
      img.data.set(new Uint8ClampedArray(buf, 9 + name.length, w * h * 4));
      ctx.putImageData(img, 0, 0);
    };
  } else {
    deliver = (buf) => window.__fake.emitBytes(2, buf);
  }
  deliver(bufs[0]);
  await new Promise((r) => setTimeout(r, 300));
  const times = [];
  let frames = 0;
  let counting = true;
  const tick = () => {
    frames++;
    if (counting) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const t0 = performance.now();
  let i = 0;
  await new Promise((done) => {
    const timer = setInterval(() => {
      const a = performance.now();
      deliver(bufs[i++ % 3]);
      times.push(performance.now() - a);
      if (performance.now() - t0 > seconds * 1000) {
        clearInterval(timer);
        done();
      }
    }, 1000 / 60);
  });
  counting = false;
  const secs = (performance.now() - t0) / 1000;
  times.sort((x, y) => x - y);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  return { fps: times.length / secs, frameRate: frames / secs, p50: q(0.5), p95: q(0.95) };
}

for (const [w, h] of [[1280, 720], [1920, 1080]]) {
  for (const bare of [true, false]) {
    const { page, ctx } = await sessionPage(w, h);
    const r = await page.evaluate(drive, [w, h, SECONDS, bare]);
    console.log(
      `${w}x${h} ${bare ? 'painting alone  ' : 'session view    '}: ${r.fps.toFixed(1)} pictures/s painted, page ${r.frameRate.toFixed(1)} frames/s, arrival to painted p50 ${r.p50.toFixed(2)} ms p95 ${r.p95.toFixed(2)} ms`,
    );
    await ctx.close();
  }
}
await browser.close();
server.close();
