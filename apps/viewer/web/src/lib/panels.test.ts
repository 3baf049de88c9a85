import { describe, expect, it } from 'vitest';
import { terminalSize, transferPercent, tunnelFormValid } from './panels';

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
