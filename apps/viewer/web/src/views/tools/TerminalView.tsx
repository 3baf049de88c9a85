import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { terminalSize } from '../../lib/panels';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { BackToSession, cx, Eyebrow, Foreign } from '../common';

// The end of a terminal's output that is laid out (the rest is kept, up to its own bound).
const TERMINAL_SHOWN = 64 * 1024;

// The end of the output from a line's start on: laying out every byte kept would cost each new
// piece of output more than it is worth.
function terminalTail(salida: string): string {
  if (salida.length <= TERMINAL_SHOWN) return salida;
  const from = salida.length - TERMINAL_SHOWN;
  const line = salida.indexOf('\n', from);
  return line >= 0 && line < salida.length - 1 ? salida.slice(line + 1) : salida.slice(from);
}

export function TerminalView({ s }: { s: UiSession }) {
  const shown = s.shells.find((x) => x.termId === s.shellActiva) ?? s.shells[0];
  const [line, setLine] = useState('');
  const out = useRef<HTMLPreElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const d = s.device;
  const open = shown?.abierta === true;
  useLayoutEffect(() => {
    const el = out.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [shown?.salida, shown?.termId]);
  useEffect(() => input.current?.focus(), [shown?.termId, open]);
  useEffect(() => {
    const el = out.current;
    if (!el || !shown) return;
    const send = () => {
      const cs = getComputedStyle(el);
      const w = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const h = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      const size = terminalSize(w, h, probe.current?.getBoundingClientRect().width ?? 0, parseFloat(cs.lineHeight));
      if (size) A.resizeShell(d, shown.termId, size.cols, size.rows);
    };
    const ro = new ResizeObserver(send);
    ro.observe(el);
    return () => ro.disconnect();
  }, [shown?.termId, d.deviceId]);
  return (
    <div className="panel enter" style={{ padding: 0, gap: 0 }} data-testid="terminal-view">
      <div className="term-head">
        <span className="dot ok pulse" />
        <span className="bold one-line">
          <Foreign text={d.name} cut />
        </span>
        {shown?.elevada && <span className="chip warn">Privilegios del servicio</span>}
        <Eyebrow>Sin video · ~4 kbps</Eyebrow>
        <span style={{ flex: 1 }} />
        <BackToSession className="danger-tint" />
      </div>
      <div className="term-tabs" role="tablist" aria-label="Shells">
        {s.shells.map((sh, i) => (
          <span
            key={sh.termId}
            role="tab"
            aria-selected={sh === shown}
            className={cx('term-tab', sh === shown && 'marked')}
            onClick={() => A.setActiveShell(d, sh.termId)}
          >
            <span className={cx('dot', sh.abierta ? 'ok' : 'warn')} style={{ width: 5, height: 5 }} />
            {sh.elevada ? `servicio ${i + 1}` : `shell ${i + 1}`}
            <button
              title="Cerrar esta shell"
              aria-label={`Cerrar ${sh.elevada ? 'servicio' : 'shell'} ${i + 1}`}
              onClick={(e) => {
                e.stopPropagation();
                A.closeShell(d, sh.termId);
              }}
            >
              ×
            </button>
          </span>
        ))}
        <button title="Abrir otra shell" onClick={() => A.newShell(d, false)}>
          + shell
        </button>
        <button className="warn" title="Abrir una shell con los privilegios del servicio" onClick={() => A.newShell(d, true)}>
          + servicio
        </button>
      </div>
      <pre className="term-out" ref={out} data-testid="terminal-output" onClick={() => input.current?.focus()}>
        <span ref={probe} aria-hidden="true" style={{ position: 'absolute', visibility: 'hidden' }}>
          0
        </span>
        {shown?.motivo !== undefined ? (
          <span className="danger-c">
            {shown.motivo !== '' ? `No se pudo abrir la shell: ${shown.motivo}` : 'No se pudo abrir la shell'}
          </span>
        ) : shown && shown.salida !== '' ? (
          terminalTail(shown.salida)
        ) : (
          <span className="faint">Esperando a la shell del equipo remoto…</span>
        )}
      </pre>
      <div className="term-in">
        <span className="muted">›</span>
        <input
          ref={input}
          aria-label="Comando"
          disabled={!open}
          placeholder={open ? 'Escribí un comando' : 'Esperando la shell…'}
          value={line}
          onChange={(e) => setLine(e.target.value)}
          onKeyDown={(e) => {
            if (!shown) return;
            if (e.key === 'Enter') {
              e.preventDefault();
              A.typeInShell(d, shown.termId, line + '\n');
              setLine('');
            } else if (e.ctrlKey && (e.key === 'c' || e.key === 'C')) {
              e.preventDefault();
              A.typeInShell(d, shown.termId, '\u0003');
              setLine('');
            }
          }}
        />
      </div>
      <div className="term-foot">
        <span>Los comandos quedan registrados en el equipo remoto.</span>
        <span style={{ flex: 1 }} />
        <span>
          <span className="kbd">Ctrl+C</span> interrumpe · <span className="kbd">Enter</span> envía
        </span>
      </div>
    </div>
  );
}
