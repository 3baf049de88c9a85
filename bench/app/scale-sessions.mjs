// Many sessions at once in the real application under Xvfb: one test signaling server with four test
// devices (vostel-test-peer --devices 4), each showing two monitors at 1280x720, 30 pictures a second.
// The sessions are connected one by one through the page as a user does it, with the resident memory
// sampled after each; then, with the debugging connection detached, for BENCH_SECONDS (60): the
// pictures painted per second on every monitor's canvas, the CPU of the application with its
// web-engine processes, and their memory; last, every session is ended and the memory read again.
//
//   tests/app/xvfb-session node bench/app/scale-sessions.mjs [BUILD_DIR]
// BENCH_SESSIONS (4), BENCH_SIZE (1280x720), BENCH_MONITORS (2), BENCH_FPS (30) and BENCH_CONTENT
// (the devices' screens: solid, box, still or noise; see vostel-test-peer --content) change the load.
// VOSTEL_PEER_BIN names another build's test device (to measure an older viewer on the same content).
//
// Besides the readable report, every figure is printed once on a line of its own for scripts:
//   result key=value key=value ...
// (see bench/run-all).
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startApp } from '../../tests/app/lib/shell-driver.mjs';
import { startPeer, until, sleep } from '../../tests/app/e2e/lib.mjs';
import { treePids, treeTicks, threadTicks, threadProfile, printThreadProfile } from './measure.mjs';

const build = resolve(process.argv[2] ?? 'build/release');
const SECONDS = Number(process.env.BENCH_SECONDS ?? 60);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 4);
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS ?? 5000);
// Other shapes of the same run (large pictures): BENCH_SIZE=2560x1440 BENCH_MONITORS=1.
const SIZE = process.env.BENCH_SIZE ?? '1280x720';
const MONITORS = process.env.BENCH_MONITORS === '1' ? ['0'] : ['0', '1'];
const FPS = Number(process.env.BENCH_FPS ?? 30);
const CONTENT = process.env.BENCH_CONTENT ?? 'solid';
const bin = process.env.VOSTEL_VIEWER_BIN ?? join(build, 'apps/viewer/vostel-viewer');
const out = process.env.VOSTEL_SESSION_DIR ?? '/tmp';

// ---- the process tree --------------------------------------------------------------------------

// kB fields of /proc/PID/smaps_rollup (Rss, Pss, Private_Dirty, ...).
function rollup(pid) {
  const r = {};
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
      const m = /^(\w+):\s+(\d+) kB/.exec(line);
      if (m) r[m[1]] = +m[2];
    }
  } catch { /* gone */ }
  return r;
}

const mb = (kb) => kb / 1024;
// The viewer's highest resident size so far (VmHWM).
function peak(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? mb(+m[1]) : NaN;
}
function memory(root) {
  const { pids } = treePids(root);
  const own = rollup(root);
  let rss = 0, pss = 0;
  for (const p of pids) {
    const r = rollup(p);
    rss += r.Rss ?? 0;
    pss += r.Pss ?? 0;
  }
  return { viewer: mb(own.Rss ?? 0), viewerDirty: mb(own.Private_Dirty ?? 0), tree: mb(rss), treePss: mb(pss), processes: pids.length };
}

const fmt = (v) => (Number.isFinite(v) ? (Math.round(v * 10) / 10).toString() : 'nan');
const result = (fields) => console.log(`result ${Object.entries(fields).map(([k, v]) => `${k}=${typeof v === 'number' ? fmt(v) : v}`).join(' ')}`);

// ---- the page ------------------------------------------------------------------------------------

// In the main page: every picture put on a monitor's canvas is counted, per session and monitor.
function installCounters() {
  if (window.__scale) return;
  const counts = (window.__scale = new Map());
  const count = (canvas) => {
    const m = canvas?.dataset?.monitor;
    if (m === undefined) return;
    const key = `${canvas.closest('[data-session]')?.dataset.session ?? '?'}/${m}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  };
  for (const [proto, names] of [
    [CanvasRenderingContext2D.prototype, ['putImageData', 'drawImage']],
    [WebGLRenderingContext.prototype, ['texImage2D', 'texSubImage2D']],
    [WebGL2RenderingContext.prototype, ['texImage2D', 'texSubImage2D']],
  ]) {
    for (const name of names) {
      const original = proto[name];
      proto[name] = function (...args) {
        count(this.canvas);
        return original.apply(this, args);
      };
    }
  }
}
const snapshot = (page) => page.evaluate(() => ({ at: performance.now(), counts: Object.fromEntries(window.__scale) }));

const peer = await startPeer(process.env.VOSTEL_PEER_BIN ?? join(build, 'tests/support/tools/vostel-test-peer'), {
  secondMonitor: MONITORS.length > 1, size: SIZE, fps: FPS, log: join(out, 'scale-peer.log'),
  extra: ['--devices', String(SESSIONS), ...(CONTENT === 'solid' ? [] : ['--content', CONTENT])],
});
const devices = peer.devices ?? [{ device: peer.device, password: peer.password }];
const app = await startApp({ bin, env: { VOSTEL_ICE_ADDRESSES: '127.0.0.1' } });
const pid = app.child.pid;

async function evalUntil(page, what, fn, arg, timeout = 30000) {
  return until(what, () => page.evaluate(fn, arg).catch(() => false), timeout);
}
const click = (loc) => loc.click({ force: true });

async function connect(page, d, first) {
  if (!first) await click(page.locator('button[aria-label="Conectar a otro equipo"]'));
  await evalUntil(page, 'the connect view', () => !!document.querySelector('[aria-label="ID del equipo"]'));
  const id = page.locator('[aria-label="ID del equipo"]').first();
  await id.fill(d.device, { force: true });
  await id.press('Enter');
  await evalUntil(page, 'the password view', () => !!document.querySelector('[aria-label="Contraseña"]'));
  const pw = page.locator('[aria-label="Contraseña"]').first();
  await pw.fill(d.password, { force: true });
  const t0 = Date.now();
  await pw.press('Enter');
  await until(`the verification of ${d.device}`,
    () => page.evaluate(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Coincide, conectar')).catch(() => false), 30000, 10)
    .catch(async (e) => { throw new Error(`${e.message}: ${(await page.evaluate(() => document.body.innerText)).slice(0, 300)}`); });
  const toVerify = Date.now() - t0;
  await click(page.locator('button:text-is("Coincide, conectar")'));
  await evalUntil(page, `the monitors of ${d.device} painted`, ([id, monitors]) =>
    monitors.every((m) => (window.__scale.get(`${id}/${m}`) ?? 0) > 0), [d.device, MONITORS], 60000);
  return toVerify;
}

let failed = false;
try {
  let page = await app.page('main');
  await evalUntil(page, 'the page', () => !!document.querySelector('[aria-label="ID del equipo"]'));
  await page.evaluate((url) => window.__VOSTEL_SHELL__.invoke('set_ajuste', { clave: 'signal_url', valor: url }), peer.server);
  await page.evaluate(installCounters);
  await sleep(SETTLE_MS);
  const base = memory(pid);
  console.log(`${SESSIONS} sessions x ${MONITORS.length} monitors, ${SIZE} at ${FPS} fps offered (${CONTENT}); CPU is the whole process tree (100% = one core); memory in MB`);
  console.log(`before any session: viewer RSS ${fmt(base.viewer)} (private dirty ${fmt(base.viewerDirty)}), tree RSS ${fmt(base.tree)} PSS ${fmt(base.treePss)} in ${base.processes} processes`);
  result({ case: 'rss-step', sessions: 0, rss_viewer_mb: base.viewer, dirty_viewer_mb: base.viewerDirty, rss_tree_mb: base.tree, pss_tree_mb: base.treePss });

  const steps = [base];
  const toVerify = [];
  for (let i = 0; i < devices.length; i++) {
    toVerify.push(await connect(page, devices[i], i === 0));
    await sleep(SETTLE_MS);
    const m = memory(pid);
    const prev = steps[steps.length - 1];
    steps.push(m);
    console.log(`after session ${i + 1}: viewer RSS ${fmt(m.viewer)} (+${fmt(m.viewer - prev.viewer)}), private dirty ${fmt(m.viewerDirty)}, tree RSS ${fmt(m.tree)} (+${fmt(m.tree - prev.tree)}) PSS ${fmt(m.treePss)} (+${fmt(m.treePss - prev.treePss)})`);
    console.log(`session ${i + 1}: password sent to the verification shown in ${toVerify[i]} ms`);
    result({ case: 'rss-step', sessions: i + 1, to_verify_ms: toVerify[i], rss_viewer_mb: m.viewer, dirty_viewer_mb: m.viewerDirty, rss_tree_mb: m.tree, pss_tree_mb: m.treePss });
  }

  // The first connection of the process against the later ones (the media stack's first load).
  const later = toVerify.slice(1);
  const laterMean = later.length ? later.reduce((a, b) => a + b, 0) / later.length : NaN;
  result({ case: 'first-connection', first_to_verify_ms: toVerify[0], later_to_verify_ms: laterMean, first_to_later: toVerify[0] / laterMean });

  // Nothing but the pictures while they flow.
  const before = await snapshot(page);
  await app.disconnect();
  const c0 = treeTicks(pid);
  const th0 = threadTicks(pid);
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const c1 = treeTicks(pid);
  const wall = (Date.now() - t0) / 1000;
  printThreadProfile('threads', threadProfile(th0, threadTicks(pid), wall, 16));
  const during = memory(pid);
  page = await app.page('main');
  const after = await snapshot(page);
  const span = (after.at - before.at) / 1000;
  const fps = [];
  for (const d of devices)
    for (const m of MONITORS) {
      const key = `${d.device}/${m}`;
      const f = ((after.counts[key] ?? 0) - (before.counts[key] ?? 0)) / span;
      fps.push(f);
      result({ case: 'monitor', device: d.device, monitor: m, fps: f });
    }
  const cpu = ((c1 - c0) / 100 / wall) * 100;
  const min = Math.min(...fps), mean = fps.reduce((a, b) => a + b, 0) / fps.length;
  console.log(`fps per monitor: ${fps.map(fmt).join(' ')} (min ${fmt(min)}, mean ${fmt(mean)}) over ${fmt(span)} s`);
  console.log(`CPU ${fmt(cpu)} %; viewer RSS ${fmt(during.viewer)} (private dirty ${fmt(during.viewerDirty)}), tree RSS ${fmt(during.tree)} PSS ${fmt(during.treePss)}`);
  const perSession = (during.viewer - base.viewer) / devices.length;
  const perSessionTree = (during.tree - base.tree) / devices.length;
  const perSessionPss = (during.treePss - base.treePss) / devices.length;
  console.log(`per added session: viewer RSS +${fmt(perSession)}, tree RSS +${fmt(perSessionTree)}, tree PSS +${fmt(perSessionPss)}`);

  // Every session ended: what stays.
  for (const d of devices) await click(page.locator(`button[aria-label^="Cortar la sesión con"]`).first()).catch(() => {});
  await evalUntil(page, 'every session ended', () => document.querySelectorAll('[data-session]').length === 0, undefined, 30000).catch(() => {});
  await app.disconnect();
  await sleep(SETTLE_MS * 2);
  const ended = memory(pid);
  const highest = peak(pid);
  console.log(`viewer peak RSS ${fmt(highest)}`);
  console.log(`after every session ended: viewer RSS ${fmt(ended.viewer)} (private dirty ${fmt(ended.viewerDirty)}), tree RSS ${fmt(ended.tree)} PSS ${fmt(ended.treePss)}`);
  result({
    case: 'scale', size: SIZE, content: CONTENT, offered: FPS, sessions: devices.length, monitors: fps.length, seconds: span,
    fps_min: min, fps_mean: mean, painted_fraction: mean / FPS, cpu_pct: cpu,
    rss_viewer_mb: during.viewer, dirty_viewer_mb: during.viewerDirty, rss_tree_mb: during.tree, pss_tree_mb: during.treePss,
    rss_viewer_per_session_mb: perSession, rss_tree_per_session_mb: perSessionTree, pss_tree_per_session_mb: perSessionPss,
    rss_viewer_base_mb: base.viewer, rss_viewer_peak_mb: highest, rss_viewer_ended_mb: ended.viewer, rss_tree_ended_mb: ended.tree,
    load1: Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]),
  });
} catch (e) {
  failed = true;
  console.error(`scale-sessions: ${e.stack ?? e}`);
} finally {
  await app.stop();
  await peer.stop();
}
process.exit(failed ? 1 : 0);
