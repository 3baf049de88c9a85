import { describe, expect, it } from 'vitest';
import { paletteScore, rankEntries } from './palette';

describe('paletteScore', () => {
  it.each([
    ['Ajustes', '', 0],
    ['Ajustes', '   ', 0],
    ['Ajustes', 'a', 5], // at 0: after -1 (+2) and start of text (+3)
    ['Ajustes', 'aj', 7],
    ['Ajustes', 'as', 5], // s is not adjacent to a
    ['Ver PC Oficina', 'pc', 5], // p after a blank (+3), not after -1; c adjacent (+2)
    ['Ver PC Oficina', 'vo', 8],
    ['Ajustes', 'z', null],
    ['Ajustes', 'sa', null], // order matters
  ])('%s / %s -> %s', (t, q, s) => expect(paletteScore(t, q)).toBe(s));

  it('is case-insensitive', () => expect(paletteScore('AJUSTES', 'aJ')).toBe(7));
});

describe('rankEntries', () => {
  const e = (label: string, alias?: string) => ({ label, alias });
  it('keeps building order on empty query and caps at 20', () => {
    const many = Array.from({ length: 25 }, (_, i) => e(`x${i}`));
    const r = rankEntries(many, '');
    expect(r.length).toBe(20);
    expect(r[0].label).toBe('x0');
    expect(r[19].label).toBe('x19');
  });
  it('finds an entry through its alias and sorts by score, ties in order', () => {
    const list = [e('Reenvío de puertos', 'tunel puerto'), e('Anotar sobre la pantalla', 'dibujar flecha señalar marcar'), e('Ajustes')];
    expect(rankEntries(list, 'flecha').map((x) => x.label)).toEqual(['Anotar sobre la pantalla']);
    expect(rankEntries(list, 'a').map((x) => x.label)).toEqual(['Anotar sobre la pantalla', 'Ajustes']);
  });
});
