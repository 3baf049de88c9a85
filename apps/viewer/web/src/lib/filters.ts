import type { UiDevice, UiHistoryEntry } from '../state/types';
import { digitsOnly } from './format';

export function filterDevices(list: UiDevice[], search: string, onlyOnline: boolean): UiDevice[] {
  const q = search.trim().toLowerCase();
  const qd = digitsOnly(q);
  return list.filter((d) => {
    if (onlyOnline && !d.online) return false;
    if (q === '') return true;
    if (d.name.toLowerCase().includes(q)) return true;
    return qd.length > 0 && digitsOnly(d.deviceId).includes(qd);
  });
}

export const NO_GROUP = 'SIN GRUPO';

export function groupDevices(list: UiDevice[]): { group: string; devices: UiDevice[] }[] {
  const map = new Map<string, UiDevice[]>();
  for (const d of list) {
    const g = d.group ?? NO_GROUP;
    const arr = map.get(g);
    if (arr) arr.push(d);
    else map.set(g, [d]);
  }
  const collator = new Intl.Collator();
  return [...map.entries()]
    .sort(([a], [b]) => (a === NO_GROUP ? 1 : b === NO_GROUP ? -1 : collator.compare(a, b)))
    .map(([group, devices]) => ({ group, devices }));
}

export type HistoryFilter = 'todas' | 'out' | 'in' | 'relay';

export function filterHistory(list: UiHistoryEntry[], filter: HistoryFilter, search: string): UiHistoryEntry[] {
  const q = search.trim().toLowerCase();
  return list.filter((h) => {
    if (filter === 'out' && h.direction !== 'out') return false;
    if (filter === 'in' && h.direction !== 'in') return false;
    if (filter === 'relay' && h.transport !== 'relay') return false;
    if (q === '') return true;
    return h.peerName.toLowerCase().includes(q) || digitsOnly(h.deviceId).includes(q);
  });
}
