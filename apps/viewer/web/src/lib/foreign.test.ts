import { describe, expect, it } from 'vitest';
import { bidiPieces, cutText, showControls } from './foreign';

describe('foreign text', () => {
  it('spells out every bidi control and keeps the rest as it is', () => {
    const cases: [string, string][] = [
      ['\u202egnp.exe', '\\u202Egnp.exe'],
      ['a\u200eb\u200fc', 'a\\u200Eb\\u200Fc'],
      ['\u2066x\u2069\u202a\u202b\u202c\u202d\u061c', '\\u2066x\\u2069\\u202A\\u202B\\u202C\\u202D\\u061C'],
      ['عربي and ñandú', 'عربي and ñandú'],
      ['', ''],
    ];
    for (const [text, shown] of cases) expect(showControls(text)).toBe(shown);
    expect(bidiPieces('PC \u202eexe.txt')).toEqual([
      { text: 'PC ', control: false },
      { text: '\\u202E', control: true },
      { text: 'exe.txt', control: false },
    ]);
  });

  it('cuts long text without splitting a surrogate pair', () => {
    expect(cutText('abc', 3)).toBe('abc');
    expect(cutText('abcdef', 3)).toBe('abc…');
    expect(cutText('ab😀cd', 3)).toBe('ab…');
    expect(cutText('x'.repeat(100_000), 200).length).toBe(201);
  });
});
