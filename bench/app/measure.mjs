// Shared measuring helpers of the application benchmarks: the process tree and its CPU ticks.
import fs from 'node:fs';

function statOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { ppid: +f[1], ticks: +f[11] + +f[12] };
}

// The process and every process below it (the web engine's renderer and its helpers).
export function treePids(root) {
  const all = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try { all.set(+d, statOf(d)); } catch (e) { /* gone */ }
  }
  const out = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.pop();
    if (!all.has(pid)) continue;
    out.push(pid);
    for (const [p, v] of all) if (v.ppid === pid) queue.push(p);
  }
  return { pids: out, all };
}

// CPU ticks (1/100 s) of the tree.
export function treeTicks(root) {
  const { pids, all } = treePids(root);
  return pids.reduce((sum, pid) => sum + all.get(pid).ticks, 0);
}

export function quantile(sorted, f) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(f * sorted.length))] : NaN;
}

function commOf(path) {
  try { return fs.readFileSync(path, 'utf8').trim(); } catch (e) { return '?'; }
}

// CPU ticks of every thread of the tree, keyed by "pid/tid", with "process/thread" names.
export function threadTicks(root) {
  const out = new Map();
  for (const pid of treePids(root).pids) {
    const proc = commOf(`/proc/${pid}/comm`);
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { continue; }
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.set(`${pid}/${tid}`, { name: `${proc}/${commOf(`/proc/${pid}/task/${tid}/comm`)}`, ticks: +f[11] + +f[12] });
      } catch (e) { /* gone */ }
    }
  }
  return out;
}

// The busiest threads between two threadTicks samples, same-named threads summed:
// [{name, threads, pct}] with pct of one core, highest first.
export function threadProfile(before, after, seconds, top = 12) {
  const byName = new Map();
  for (const [key, a] of after) {
    const ticks = a.ticks - (before.get(key)?.ticks ?? 0);
    const e = byName.get(a.name) ?? { name: a.name, threads: 0, ticks: 0 };
    e.threads++;
    e.ticks += ticks;
    byName.set(a.name, e);
  }
  return [...byName.values()].map((e) => ({ name: e.name, threads: e.threads, pct: (e.ticks / 100 / seconds) * 100 }))
    .filter((e) => e.pct > 0).sort((x, y) => y.pct - x.pct).slice(0, top);
}

export function printThreadProfile(title, profile) {
  console.log(`  ${title}: ${profile.map((e) => `${e.name}${e.threads > 1 ? `x${e.threads}` : ''} ${e.pct.toFixed(0)}%`).join(', ')}`);
}
