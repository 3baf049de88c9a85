import { describe, expect, it } from 'vitest';
import {
  formatDeviceId,
  formatDuration,
  formatFingerprint,
  formatSize,
  isCompleteCode,
  isValidDeviceId,
  isValidMac,
  mbpsDetail,
  relativeTime,
  shortFingerprint,
  typedCode,
  typedDeviceId,
} from './format';

describe('device ids', () => {
  it.each([
    ['905114267', '905 114 267'],
    ['905-114-267', '905 114 267'],
    ['12345', '12345'],
    ['1234567890', '1234567890'],
    ['', ''],
  ])('formatDeviceId(%s) = %s', (i, o) => expect(formatDeviceId(i)).toBe(o));

  it('valid only with exactly nine digits after dropping the rest', () => {
    expect(isValidDeviceId('905 114 267')).toBe(true);
    expect(isValidDeviceId('90511426')).toBe(false);
    expect(isValidDeviceId('9051142671')).toBe(false);
  });

  it('the id field keeps the first nine digits, grouped as typed', () => {
    expect(typedDeviceId('9a0b5')).toBe('905');
    expect(typedDeviceId('9051')).toBe('905 1');
    expect(typedDeviceId('905114267999')).toBe('905 114 267');
    expect(typedDeviceId('x')).toBe('');
  });
});

describe('one-time codes', () => {
  it.each([
    ['k7m 2qx', 'K7M-2QX'],
    ['k7', 'K7'],
    ['k7m', 'K7M'],
    ['k7m2', 'K7M-2'],
    ['ñáK7M-2QXZZZ', 'K7M-2QX'],
  ])('typedCode(%s) = %s', (i, o) => expect(typedCode(i)).toBe(o));

  it('complete with six characters besides the hyphen', () => {
    expect(isCompleteCode('K7M-2QX')).toBe(true);
    expect(isCompleteCode('K7M-2Q')).toBe(false);
  });
});

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  it.each([
    [59_000, 'recién'],
    [60_000, 'hace 1 min'],
    [3599_000, 'hace 59 min'],
    [3600_000, 'hace 1 h'],
    [86399_000, 'hace 23 h'],
    [86400_000, 'ayer'],
    [2 * 86400_000, 'hace 2 días'],
    [29 * 86400_000, 'hace 29 días'],
  ])('%i ms ago reads %s', (ago, text) => expect(relativeTime(now - ago, now)).toBe(text));

  it('from 30 days on writes the date', () => {
    expect(relativeTime(now - 30 * 86400_000, now)).toBe(new Date(now - 30 * 86400_000).toLocaleDateString('es-AR'));
  });
});

describe('sizes, durations, bitrates', () => {
  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [12_582_912, '12 MB'],
    [0, ''],
    [NaN, ''],
    [Infinity, ''],
    [1024 ** 5 * 3, '3072 TB'],
  ])('formatSize(%s) = %s', (n, t) => expect(formatSize(n)).toBe(t));

  it.each([
    [3725, '1:02:05'],
    [59, '0:59'],
    [600, '10:00'],
    [-5, '0:00'],
    [59.9, '0:59'],
  ])('formatDuration(%s) = %s', (n, t) => expect(formatDuration(n)).toBe(t));

  it('bitrate detail in Mbit/s with one decimal', () => {
    expect(mbpsDetail(8000)).toBe('8.0 Mbps');
    expect(mbpsDetail(500)).toBe('0.5 Mbps');
  });
});

describe('fingerprints and MACs', () => {
  it('normalises 32 hex digits to 16 pairs and shortens to six', () => {
    const fp = 'd4718adc1f054ec7ab1c75c983ef6485';
    expect(formatFingerprint(fp)).toBe('D4:71:8A:DC:1F:05:4E:C7:AB:1C:75:C9:83:EF:64:85');
    expect(shortFingerprint(fp)).toBe('D4:71:8A:DC:1F:05…');
    expect(formatFingerprint('abc')).toBe('abc');
    expect(shortFingerprint('AA:BB')).toBe('AA:BB');
  });

  it.each([
    ['00:1a:2b:3c:4d:5e', true],
    ['00-1A-2B-3C-4D-5E', true],
    ['00:1A-2B:3C-4D:5E', true],
    ['  00:1A:2B:3C:4D:5E  ', true],
    ['001A2B3C4D5E', false],
    ['00:1A:2B:3C:4D:5E0', false],
    ['000:1A:2B:3C:4D:5E', false],
    ['00:1A:2B:3C:4D', false],
  ])('isValidMac(%s) = %s', (m, ok) => expect(isValidMac(m)).toBe(ok));
});
