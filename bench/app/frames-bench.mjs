// Picture path benchmark: pictures made in the back end at a set rate, carried over the loopback
// stream and painted by the page the way the session view paints them (putImageData of a view of
// the message), beside painting alone (pictures made in the page, painted on every animation frame)
// in the same run, for 1280x720 at 60 and 1920x1080 at 30 and 60 pictures a second. Per case:
// painted fps, p50/p95 from the picture's making in the back end to its painting, and the CPU of
// the application with its web-engine processes (100% = one core). Debugging is detached while it
// measures. Each case ends in one line "result case=stream size=WxH offered=N key=value ..." for bench/run-all.
//   tests/app/xvfb-session -- node bench/app/frames-bench.mjs
// BENCH_SECONDS sets each measurement's length, BENCH_CASES the cases ("1280x720@60,1920x1080@30").
import path from 'node:path';
import { startApp, sleep } from '../../tests/app/lib/shell-driver.mjs';
import { treeTicks, quantile, threadTicks, threadProfile, printThreadProfile } from './measure.mjs';

const seconds = Number(process.env.BENCH_SECONDS || 8);
const bin = process.env.VOSTEL_VIEWER_BIN || path.resolve('build/release/tests/app/vostel-viewer-test');
const cases = (process.env.BENCH_CASES || '1280x720@60,1920x1080@30,1920x1080@60').split(',').map((c) => {
  const [size, fps] = c.split('@');
  const [w, h] = size.split('x').map(Number);
  return { w, h, fps: Number(fps) };
});

function installPainter(page, w, h) {
  return page.evaluate(([w, h]) => {
    document.querySelectorAll('canvas.bench').forEach((c) => c.remove());
    const canvas = Object.assign(document.createElement('canvas'), { width: w, height: h, className: 'bench' });
    canvas.style.cssText = 'position:fixed;left:0;top:0;width:400px;z-index:99999';
    document.body.appendChild(canvas);
    const ctx = canvas.getContext('2d', { alpha: false });
    window.__bench = { latencies: [], paints: [], ctx, w, h };
  }, [w, h]);
}

async function streamed(app, page, { w, h, fps }) {
  await installPainter(page, w, h);
  await page.evaluate(([count, fps]) => {
    const b = window.__bench;
    const shell = window.__VOSTEL_SHELL__;
    const ch = shell.createChannel((buf) => {
      const bytes = new Uint8Array(buf);
      const at = 1 + bytes[0] + 8;
      const v = new DataView(buf, at, 8);
      const made = v.getUint32(0, true) + v.getUint32(4, true) * 2 ** 32;
      b.ctx.putImageData(new ImageData(new Uint8ClampedArray(buf, at, b.w * b.h * 4), b.w, b.h), 0, 0);
      const now = (performance.timeOrigin + performance.now()) * 1000;
      b.latencies.push((now - made) / 1000);
      b.paints.push(performance.now());
    });
    shell.invoke('prueba_cuadros', { cuadros: ch.arg, ancho: b.w, alto: b.h, cuantos: count, fps });
  }, [Math.round(seconds * fps), fps]);
  return measure(app);
}

async function alone(app, page, { w, h }) {
  await installPainter(page, w, h);
  await page.evaluate((ms) => {
    const b = window.__bench;
    const image = b.ctx.createImageData(b.w, b.h);
    const end = performance.now() + ms;
    let n = 0;
    const frame = () => {
      image.data.fill(n++ & 0xff);
      b.ctx.putImageData(image, 0, 0);
      b.paints.push(performance.now());
      if (performance.now() < end) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, seconds * 1000);
  return measure(app);
}

async function measure(app) {
  await app.disconnect();
  const t0 = Date.now();
  const c0 = treeTicks(app.child.pid);
  const th0 = threadTicks(app.child.pid);
  await sleep(seconds * 1000);
  const c1 = treeTicks(app.child.pid);
  const wall = (Date.now() - t0) / 1000;
  const threads = threadProfile(th0, threadTicks(app.child.pid), wall);
  await sleep(1000);
  const p = await app.page('main');
  const r = await p.evaluate(() => ({ latencies: window.__bench.latencies, paints: window.__bench.paints }));
  const paints = r.paints;
  const span = (paints[paints.length - 1] - paints[0]) / 1000;
  const sorted = [...r.latencies].sort((a, b) => a - b);
  return { page: p, fps: paints.length > 1 ? (paints.length - 1) / span : 0, cpu: ((c1 - c0) / 100 / wall) * 100,
    p50: quantile(sorted, 0.5), p95: quantile(sorted, 0.95), n: paints.length, threads };
}

const app = await startApp({ bin, env: { VOSTEL_LOG: '' } });
let page = await app.page('main');
await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
console.log(`each case ${seconds} s; CPU is the application's process tree (100% = one core)`);
console.log('case              offered  fps   CPU%  p50 ms  p95 ms | alone fps  CPU%');
for (const c of cases) {
  const s = await streamed(app, page, c);
  const a = await alone(app, s.page, c);
  page = a.page;
  const name = `${c.w}x${c.h}@${c.fps}`;
  const ms = (x) => (Number.isNaN(x) ? '-' : x.toFixed(1));
  console.log(`${name.padEnd(18)} ${String(c.fps).padStart(6)} ${s.fps.toFixed(1).padStart(5)} ${s.cpu.toFixed(0).padStart(6)} ${ms(s.p50).padStart(7)} ${ms(s.p95).padStart(7)} | ${a.fps.toFixed(1).padStart(9)} ${a.cpu.toFixed(0).padStart(5)}`);
  printThreadProfile('threads, stream', s.threads);
  printThreadProfile('threads, alone', a.threads);
  console.log(`result case=stream size=${c.w}x${c.h} offered=${c.fps} fps=${s.fps.toFixed(2)} alone_fps=${a.fps.toFixed(2)} ratio=${(s.fps / a.fps).toFixed(3)} p50_ms=${ms(s.p50)} p95_ms=${ms(s.p95)} cpu_pct=${s.cpu.toFixed(1)} alone_cpu_pct=${a.cpu.toFixed(1)} painted=${s.n}`);
}
await app.stop();
process.exit(0);
