// Picture path benchmark: pictures made in the back end at 60 per second, carried over the
// loopback stream, painted by the page with putImageData, at 1280x720 and 1920x1080; beside
// painting alone (pictures made in the page) in the same run. Debugging is detached while it
// measures. Run:  tests/app/xvfb-session -- node bench/app/frames-bench.mjs
import fs from 'node:fs';
import { startApp, sleep } from '../../tests/app/lib/shell-driver.mjs';
import path from 'node:path';

const seconds = Number(process.env.BENCH_SECONDS || 8);
const bin = process.env.VOSTEL_VIEWER_BIN || path.resolve('build/release/tests/app/vostel-viewer-test');

function ticksOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { ppid: +f[1], ticks: +f[11] + +f[12] };
}

// CPU ticks of the application and every process below it (the web engine's renderer).
function treeTicks(root) {
  const all = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try { all.set(+d, ticksOf(d)); } catch (e) { /* gone */ }
  }
  let total = 0;
  const queue = [root];
  while (queue.length) {
    const pid = queue.pop();
    total += all.get(pid)?.ticks ?? 0;
    for (const [p, v] of all) if (v.ppid === pid) queue.push(p);
  }
  return total;
}

function installPainter(page, w, h) {
  return page.evaluate(([w, h]) => {
    document.querySelectorAll('canvas.bench').forEach((c) => c.remove());
    const canvas = Object.assign(document.createElement('canvas'), { width: w, height: h, className: 'bench' });
    canvas.style.cssText = 'position:fixed;left:0;top:0;width:400px;z-index:99999';
    document.body.appendChild(canvas);
    const ctx = canvas.getContext('2d');
    const image = ctx.createImageData(w, h);
    window.__bench = { latencies: [], paints: [], ctx, image };
  }, [w, h]);
}

async function streamed(app, page, w, h) {
  await installPainter(page, w, h);
  await page.evaluate(([w, h, count]) => {
    const b = window.__bench;
    const shell = window.__VOSTEL_SHELL__;
    const ch = shell.createChannel((buf) => {
      const bytes = new Uint8Array(buf);
      const at = 1 + bytes[0] + 8;
      const v = new DataView(buf, at, 8);
      const made = v.getUint32(0, true) + v.getUint32(4, true) * 2 ** 32;
      b.image.data.set(bytes.subarray(at, at + w * h * 4));
      b.ctx.putImageData(b.image, 0, 0);
      const now = (performance.timeOrigin + performance.now()) * 1000;
      b.latencies.push((now - made) / 1000);
      b.paints.push(performance.now());
    });
    shell.invoke('prueba_cuadros', { cuadros: ch.arg, ancho: w, alto: h, cuantos: count, fps: 60 });
  }, [w, h, seconds * 60]);
  return measure(app, page);
}

async function alone(app, page, w, h) {
  await installPainter(page, w, h);
  await page.evaluate(([w, h, ms]) => {
    const b = window.__bench;
    const source = new Uint8Array(w * h * 4);
    const end = performance.now() + ms;
    let n = 0;
    const frame = () => {
      source.fill(n++ & 0xff);
      b.image.data.set(source);
      b.ctx.putImageData(b.image, 0, 0);
      b.paints.push(performance.now());
      if (performance.now() < end) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, [w, h, seconds * 1000]);
  return measure(app, page);
}

async function measure(app, page) {
  await app.disconnect();
  const t0 = Date.now();
  const c0 = treeTicks(app.child.pid);
  await sleep(seconds * 1000);
  const c1 = treeTicks(app.child.pid);
  const wall = (Date.now() - t0) / 1000;
  await sleep(1000);
  const p = await app.page('main');
  const r = await p.evaluate(() => ({ latencies: window.__bench.latencies, paints: window.__bench.paints }));
  const paints = r.paints;
  const span = (paints[paints.length - 1] - paints[0]) / 1000;
  const sorted = [...r.latencies].sort((a, b) => a - b);
  const q = (f) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] : NaN);
  return { page: p, fps: (paints.length - 1) / span, cpu: ((c1 - c0) / 100 / wall) * 100, p50: q(0.5), p95: q(0.95), n: paints.length };
}

const app = await startApp({ bin, env: { VOSTEL_LOG: '' } });
let page = await app.page('main');
await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
const rows = [];
for (const [w, h] of [[1280, 720], [1920, 1080]]) {
  let r = await streamed(app, page, w, h);
  page = r.page;
  rows.push({ what: `stream ${w}x${h}`, ...r });
  r = await alone(app, page, w, h);
  page = r.page;
  rows.push({ what: `paint alone ${w}x${h}`, ...r });
}
console.log(`offered 60 pictures/s for ${seconds} s each; CPU is the whole process tree (100% = one core)`);
console.log('case                      fps    CPU%   p50 ms  p95 ms  painted');
for (const r of rows) {
  const lat = Number.isNaN(r.p50) ? '     -       -' : `${r.p50.toFixed(1).padStart(7)} ${r.p95.toFixed(1).padStart(7)}`;
  console.log(`${r.what.padEnd(24)} ${r.fps.toFixed(1).padStart(5)} ${r.cpu.toFixed(0).padStart(6)} ${lat} ${String(r.n).padStart(8)}`);
}
await app.stop();
process.exit(0);
