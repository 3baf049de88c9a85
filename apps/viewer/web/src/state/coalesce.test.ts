import { describe, expect, test } from 'vitest';
import { joinTerminalOutput } from './coalesce';
import type { SessionEvent } from './events';

const out = (term_id: string, texto: string): SessionEvent => ({ tipo: 'terminal_datos', term_id, texto });
const clip = (texto: string): SessionEvent => ({ tipo: 'portapapeles', texto });

describe("a shell's output pieces taken in one task", () => {
  test('go as one piece, in their place among the other events', async () => {
    const applied: SessionEvent[] = [];
    const feed = joinTerminalOutput((ev) => applied.push(ev));
    for (const ev of [out('t1', 'a'), out('t1', 'b'), clip('x'), out('t1', 'c'), out('t2', 'd'), out('t2', 'e')]) feed(ev);
    // What another event or another shell's output follows is applied at once, before it.
    expect(applied).toEqual([out('t1', 'ab'), clip('x'), out('t1', 'c')]);
    await Promise.resolve();
    expect(applied).toEqual([out('t1', 'ab'), clip('x'), out('t1', 'c'), out('t2', 'de')]);
    // A later task's output is a piece of its own.
    feed(out('t2', 'f'));
    await Promise.resolve();
    expect(applied[applied.length - 1]).toEqual(out('t2', 'f'));
    expect(applied).toHaveLength(5);
  });

  test('a flood of small pieces costs one application', async () => {
    const applied: SessionEvent[] = [];
    const feed = joinTerminalOutput((ev) => applied.push(ev));
    const pieces = Array.from({ length: 5000 }, (_, i) => `salida ${i}\r\n`);
    for (const p of pieces) feed(out('t1', p));
    await Promise.resolve();
    expect(applied).toEqual([out('t1', pieces.join(''))]);
  });
});
