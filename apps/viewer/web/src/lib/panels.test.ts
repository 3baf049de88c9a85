import { describe, expect, it } from 'vitest';
import { clipRefusal, MAX_MESSAGE_BYTES, terminalSize, transferPercent, tunnelFormValid } from './panels';

describe('tunnel form', () => {
  it.each([
    ['127.0.0.1', '80', '18080', true],
    ['127.0.0.1', '80', '80', false], // local ports start at 1024
    ['  ', '80', '18080', false],
    ['db', '0', '18080', false],
    ['db', '65536', '18080', false],
    ['db', '22.5', '18080', false],
    ['db', '', '18080', false],
    ['db', ' 22 ', '1024', true],
    ['db', '22', '65535', true],
  ])('host %j remote %j local %j -> %s', (h, r, l, ok) => expect(tunnelFormValid(h, r, l)).toBe(ok));
});

describe('transfer percentage', () => {
  it('is 0 without a total and never above 100', () => {
    expect(transferPercent(500, 0)).toBe(0);
    expect(transferPercent(50, 200)).toBe(25);
    expect(transferPercent(300, 200)).toBe(100);
  });
});

describe('terminal size', () => {
  it('floors to whole cells with at least 20 columns and 5 rows; 18 px lines when unknown', () => {
    expect(terminalSize(805, 370, 8, 18)).toEqual({ cols: 100, rows: 20 });
    expect(terminalSize(100, 50, 8, 18)).toEqual({ cols: 20, rows: 5 });
    expect(terminalSize(800, 360, 8, NaN)).toEqual({ cols: 100, rows: 20 });
    expect(terminalSize(800, 360, 0, 18)).toBeNull();
  });
});

describe('clipRefusal', () => {
  // The message the back end seals for a text: its JSON plus the frame's 30 bytes.
  const sealed = (t: string) =>
    new TextEncoder().encode(JSON.stringify({ d: { text: t }, id: 'm_0123456789', t: 'clipboard.push', ts: 1700000000000, v: 1 })).length + 30;
  it('a text whose message fits goes; one byte more is refused with its size', () => {
    const fixed = sealed('');
    const fits = 'a'.repeat(MAX_MESSAGE_BYTES - fixed);
    expect(sealed(fits)).toBe(MAX_MESSAGE_BYTES);
    expect(clipRefusal(fits)).toBeNull();
    expect(clipRefusal(fits + 'a')).toBe('No se mandó: el texto ocupa 64 KB y lo más que cabe en un mensaje son 64 KB.');
    // Escapes and multi-byte characters count as they travel.
    expect(clipRefusal('\n'.repeat(40000))).not.toBeNull();
    expect(clipRefusal('ñ'.repeat(30000))).toBeNull();
    expect(clipRefusal('ñ'.repeat(40000))).toBe('No se mandó: el texto ocupa 78 KB y lo más que cabe en un mensaje son 64 KB.');
  });
});
