// Soak of the whole application: one 1080p30 session held for a while, then many connect/disconnect
// cycles in the same process, driven through the page. The viewer's resident memory (the process and
// its web-engine helpers), CPU and open file descriptors are sampled, and growth is held to a bound.
//   VOSTEL_SOAK_SECONDS (3600), VOSTEL_SOAK_CYCLES (50), VOSTEL_SOAK_SAMPLE (10 s)
import { readdirSync, readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { button, click, startApp, startPeer, seeText, waitPainted, sleep, until } from '../tests/app/e2e/lib.mjs';
import { connect, disconnect, setSignalUrl, verify } from '../tests/app/e2e/session.mjs';

const seconds = Number(process.env.VOSTEL_SOAK_SECONDS ?? 3600);
const cycles = Number(process.env.VOSTEL_SOAK_CYCLES ?? 50);
const every = Number(process.env.VOSTEL_SOAK_SAMPLE ?? 10) * 1000;
const out = process.env.VOSTEL_OUT;
mkdirSync(out, { recursive: true });
// Bounds: after the first minute's warm-up, the held session may grow by at most this much; the
// cycles may leave at most this much behind (measured from the end of the first cycle).
const HOLD_RSS_MB = 64;
const CYCLE_RSS_MB = 64;
const FD_GROWTH = 16;

const TICK = 100; // clock ticks per second on Linux
const children = (pid) => {
  const all = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) all.push(Number(d));
    } catch {}
  }
  return all.flatMap((c) => [c, ...children(c)]);
};
function sample(pid) {
  const pids = [pid, ...children(pid)];
  let rss = 0;
  let cpu = 0;
  for (const p of pids) {
    try {
      rss += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1]) / 1024;
      const st = readFileSync(`/proc/${p}/stat`, 'utf8').slice(readFileSync(`/proc/${p}/stat`, 'utf8').lastIndexOf(')') + 2).split(' ');
      cpu += (Number(st[11]) + Number(st[12])) / TICK;
    } catch {}
  }
  const fds = readdirSync(`/proc/${pid}/fd`).length;
  return { t: Date.now(), rss, cpu, fds, procs: pids.length };
}

const peer = await startPeer(process.env.VOSTEL_TEST_PEER, { size: '1920x1080', fps: 30, log: join(out, 'test-peer.log') });
const app = await startApp(process.env.VOSTEL_VIEWER, { log: join(out, 'app.log'), env: { NO_COLOR: '1' } });
const rows = [];
let failed = false;
let retries = 0;
try {
  const page = await app.page();
  await seeText(page, 'Conectar a un equipo', 30000);
  await setSignalUrl(page, peer.server);
  await connect(page, peer.device, peer.password);
  // A 1080p30 encoder beside a busy machine can make the first set-up slow; wait for it generously.
  await seeText(page, 'Verificá la identidad del equipo', 120000);
  await verify(page, peer.fingerprint);
  const px = await waitPainted(page, '0', 60000);
  console.log(`session up: ${px.width}x${px.height} pictures from the test device at 30 fps`);

  const start = Date.now();
  let prev = sample(app.pid);
  while (Date.now() - start < seconds * 1000) {
    await sleep(every);
    const s = sample(app.pid);
    const row = { fase: 'sesión', s: Math.round((s.t - start) / 1000), rss_mb: +s.rss.toFixed(1), cpu_pct: +((100 * (s.cpu - prev.cpu)) / ((s.t - prev.t) / 1000)).toFixed(1), fds: s.fds };
    rows.push(row);
    console.log(`  ${row.fase} ${String(row.s).padStart(5)} s  rss ${row.rss_mb} MB  cpu ${row.cpu_pct} %  fds ${row.fds}`);
    prev = s;
  }
  const painted = await waitPainted(page, '0', 10000).then(() => true, () => false);
  if (!painted) throw new Error('the picture stopped during the held session');
  await disconnect(page, peer);

  for (let i = 1; i <= cycles; i++) {
    // A page busy tearing down a 1080p session on a loaded machine can miss a keystroke: a cycle's
    // connection is tried up to three times, and every retry is counted in the result.
    for (let attempt = 1; ; attempt++) {
      try {
        await connect(page, peer.device, peer.password);
        // The remembered device still asks for a confirmation, now as "Equipo verificado".
        await seeText(page, 'Equipo verificado', 120000);
        await click(button(page, 'Coincide, conectar'));
        await waitPainted(page, '0', 120000);
        break;
      } catch (e) {
        if (attempt >= 3) throw e;
        retries++;
        console.log(`  ciclo ${i}: retry after ${String(e.message).split('\n')[0]}`);
        // Back to the Conectar view: a session that came up late is disconnected, a pending one cancelled.
        if (await button(page, 'Desconectar').count()) await disconnect(page, peer).catch(() => {});
        else await click(button(page, 'Cancelar')).catch(() => {});
        await seeText(page, 'Conectar a un equipo', 30000).catch(() => {});
      }
    }
    await disconnect(page, peer);
    await until('the device idle', () => peer.record.findLast((m) => m.etapa)?.etapa === 'idle', 15000).catch(() => {});
    const s = sample(app.pid);
    const row = { fase: 'ciclo', n: i, rss_mb: +s.rss.toFixed(1), fds: s.fds };
    rows.push(row);
    if (i === 1 || i % 5 === 0) console.log(`  ciclo ${String(i).padStart(3)}  rss ${row.rss_mb} MB  fds ${row.fds}`);
  }
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack ?? e}`);
  // What the window showed and what the device last heard, to tell a viewer fault from a device one.
  const page = await app.page().catch(() => null);
  await page?.screenshot({ path: join(out, 'FALLO.png') }).catch(() => {});
  writeFileSync(join(out, 'device-record.json'), JSON.stringify(peer.record.slice(-50), null, 1));
} finally {
  await app.stop().catch(() => {});
  await peer.stop().catch(() => {});
}

writeFileSync(join(out, 'soak.json'), JSON.stringify(rows, null, 1));
const held = rows.filter((r) => r.fase === 'sesión');
// A long hold's first five minutes are the web engine's warm-up (caches, script heap); a short
// run's first minute.
const WARM_S = seconds >= 1200 ? 300 : 60;
const warm = held.filter((r) => r.s >= WARM_S);
const cyc = rows.filter((r) => r.fase === 'ciclo');
const verdicts = [];
// The web engine's memory swings by tens of MB from one picture to the next, so growth is read
// between medians: of the first and last five minutes after the warm-up (of five samples for a
// short hold), and of the first and last five cycles.
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const ends = (xs, k = 5) => {
  k = Math.max(1, Math.min(k, xs.length >> 1));
  return [median(xs.slice(0, k)), median(xs.slice(-k))];
};
if (warm.length >= 2) {
  const [a, b] = ends(warm.map((r) => r.rss_mb), seconds >= 1200 ? Math.round(300000 / every) : 5);
  const cpu = held.reduce((s, r) => s + r.cpu_pct, 0) / held.length;
  const peak = Math.max(...held.map((r) => r.rss_mb));
  verdicts.push([b - a <= HOLD_RSS_MB, `held session ${held.at(-1).s} s: rss median ${a} -> ${b} MB after the first ${WARM_S} s (growth ${(b - a).toFixed(1)} MB, bound ${HOLD_RSS_MB}); peak ${peak} MB; mean CPU ${cpu.toFixed(1)} % of one core; fds ${warm[0].fds} -> ${warm.at(-1).fds}`]);
  verdicts.push([warm.at(-1).fds - warm[0].fds <= FD_GROWTH, `held session fds growth ${warm.at(-1).fds - warm[0].fds} (bound ${FD_GROWTH})`]);
}
if (cyc.length >= 2) {
  const [a, b] = ends(cyc.map((r) => r.rss_mb));
  verdicts.push([b - a <= CYCLE_RSS_MB, `${cyc.length} cycles: rss median of the first five ${a} MB -> of the last five ${b} MB (growth ${(b - a).toFixed(1)} MB, bound ${CYCLE_RSS_MB})`]);
  verdicts.push([cyc.at(-1).fds - cyc[0].fds <= FD_GROWTH, `${cyc.length} cycles: fds ${cyc[0].fds} -> ${cyc.at(-1).fds} (bound +${FD_GROWTH})`]);
}
if (cyc.length) verdicts.push([true, `connection retries in the cycles: ${retries ?? 0}`]);
for (const [ok, text] of verdicts) console.log(`${ok ? 'ok  ' : 'OVER'} ${text}`);
console.log(`samples: ${join(out, 'soak.json')}`);
process.exit(failed || verdicts.some(([ok]) => !ok) ? 1 : 0);
