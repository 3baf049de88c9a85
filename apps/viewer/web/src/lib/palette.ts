export function paletteScore(text: string, query: string): number | null {
  const q = query.trim().toLowerCase();
  if (q === '') return 0;
  const t = text.toLowerCase();
  let score = 0;
  let prev = -1;
  for (const ch of q) {
    const at = t.indexOf(ch, prev + 1);
    if (at < 0) return null;
    if (at === prev + 1) score += 2;
    if (at === 0 || t[at - 1] === ' ') score += 3;
    prev = at;
  }
  return score;
}

export interface Rankable {
  label: string;
  alias?: string;
}

export function rankEntries<T extends Rankable>(entries: T[], query: string, max = 20): T[] {
  const scored: { e: T; s: number; i: number }[] = [];
  entries.forEach((e, i) => {
    const a = paletteScore(e.label, query);
    const b = e.alias !== undefined ? paletteScore(e.alias, query) : null;
    const s = a === null ? b : b === null ? a : Math.max(a, b);
    if (s !== null) scored.push({ e, s, i });
  });
  scored.sort((x, y) => y.s - x.s || x.i - y.i);
  return scored.slice(0, max).map((x) => x.e);
}
