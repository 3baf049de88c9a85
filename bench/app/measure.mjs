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
