import type { SessionEvent } from './events';

/**
 * Feeds a session's events to `apply` in order, except that a shell's output pieces taken in one
 * task go as one piece once the task is over: each application cuts the output to its last 200,000
 * characters, which copies all of it, so a device sending many small pieces would cost the page a
 * copy of the whole output for each. The output and everything else come out the same.
 */
export function joinTerminalOutput(apply: (ev: SessionEvent) => void): (ev: SessionEvent) => void {
  let pending: { term_id: string; texts: string[] } | null = null;
  let queued = false;
  const flush = () => {
    queued = false;
    if (pending === null) return;
    const { term_id, texts } = pending;
    pending = null;
    apply({ tipo: 'terminal_datos', term_id, texto: texts.join('') });
  };
  return (ev) => {
    if (ev.tipo === 'terminal_datos') {
      if (pending !== null && pending.term_id !== ev.term_id) flush();
      if (pending === null) pending = { term_id: ev.term_id, texts: [] };
      pending.texts.push(ev.texto);
      if (!queued) {
        queued = true;
        queueMicrotask(flush);
      }
      return;
    }
    flush();
    apply(ev);
  };
}
