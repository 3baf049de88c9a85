import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../bridge/commands';
import { onFileDrop } from '../bridge/shell';
import { formatClock, formatFileDate, formatPercentLoss, formatSize } from '../lib/format';
import { diagFigures, diagnosticsReport } from '../lib/diagnostics';
import { terminalSize, transferPercent, tunnelFormValid } from '../lib/panels';
import { isRootPath, joinPath, parentPath } from '../lib/paths';
import * as A from '../state/actions';
import type { ClipDireccion, ClipEntry, UiDevice, UiSession } from '../state/types';
import { cutText, showControls } from '../lib/foreign';
import { cx, Eyebrow, Foreign } from './common';

const Close = ({ label = 'Cerrar', className }: { label?: string; className?: string }) => (
  <button className={className} onClick={A.backToSession}>
    {label}
  </button>
);

// Rows of a listing laid out at first, and added each time the user asks for more: a device may
// list a folder of any size, and the page must answer while it arrives.
const LISTING_STEP = 500;
// What a clipboard entry shows until the user asks for all of it.
const CLIP_PREVIEW = 400;
// The end of a terminal's output that is laid out (the rest is kept, up to its own bound).
const TERMINAL_SHOWN = 64 * 1024;

export function FilePanel({ s }: { s: UiSession }) {
  const [sel, setSel] = useState<string | null>(null);
  const [shownRows, setShownRows] = useState(LISTING_STEP);
  const [dragging, setDragging] = useState(false);
  const d = s.device;
  const ruta = s.carpeta.ruta;
  const entradas = s.carpeta.entradas ?? [];
  useEffect(() => {
    setSel(null);
    setShownRows(LISTING_STEP);
  }, [ruta, s.carpeta.entradas]);
  useEffect(() => {
    const off = onFileDrop((paths) => {
      setDragging(false);
      for (const p of paths) void api.fileSend(d.deviceId, p);
    });
    return off;
  }, [d.deviceId]);
  useEffect(() => {
    let depth = 0;
    const enter = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes('Files')) return;
      depth++;
      setDragging(true);
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e: DragEvent) => e.preventDefault();
    const drop = () => {
      depth = 0;
      setDragging(false);
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragleave', leave);
    window.addEventListener('dragover', over);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
    };
  }, []);
  const atRoot = isRootPath(ruta);
  const fetch = (name: string) => void api.fileGet(d.deviceId, joinPath(ruta, name));
  const enCurso = s.transferencias.filter((t) => t.estado === 'en_curso').length;
  return (
    <div className="panel enter" data-testid="file-panel">
      <div className="panel-head">
        <div className="grow">
          <Eyebrow>Archivos de</Eyebrow>
          <div className="bold one-line">
            <Foreign text={d.name} cut />
          </div>
        </div>
        <span className="faint" style={{ fontSize: 12 }}>
          Arrastrá archivos acá para mandarlos
        </span>
        <Close />
      </div>
      <div className="pathbar">
        <button
          title="Subir una carpeta"
          aria-label="Subir una carpeta"
          disabled={atRoot}
          onClick={() => void api.fileList(d.deviceId, parentPath(ruta))}
        >
          ↑
        </button>
        <span className="mono" data-testid="current-path">
          {ruta === '' ? '(raíz)' : ruta}
        </span>
      </div>
      <div className={cx('listing', dragging && 'dragging')} role="list" aria-label="Archivos remotos">
        {entradas.length === 0 ? (
          <div className="faint" style={{ padding: 16 }}>
            No hay nada acá, o esta carpeta no se puede leer.
          </div>
        ) : (
          entradas.slice(0, shownRows).map((e) => (
            <div
              key={e.name}
              role="listitem"
              aria-label={showControls(e.name)}
              className={cx('frow', sel === e.name && 'sel')}
              onClick={() => setSel(e.name)}
              onDoubleClick={() => (e.is_dir ? void api.fileList(d.deviceId, joinPath(ruta, e.name)) : fetch(e.name))}
            >
              <span className="faint">{e.is_dir ? '▸' : '·'}</span>
              <span className={cx('fname', !e.is_dir && 'muted')}>
                <Foreign text={e.name} cut />
              </span>
              {sel === e.name && !e.is_dir && (
                <button
                  onClick={(ev) => {
                    ev.stopPropagation();
                    fetch(e.name);
                  }}
                >
                  Traer
                </button>
              )}
              <span className="fsize">{e.is_dir ? '' : formatSize(e.size ?? 0)}</span>
              <span className="fdate">{formatFileDate(e.modified)}</span>
            </div>
          ))
        )}
        {entradas.length > shownRows && (
          <button className="link more-rows" onClick={() => setShownRows((n) => n + LISTING_STEP)}>
            Mostrar {Math.min(LISTING_STEP, entradas.length - shownRows)} más (hay {entradas.length} en total)
          </button>
        )}
      </div>
      {s.transferencias.length > 0 && (
        <div className="transfers" aria-label="Transferencias">
          <div className="eyebrow">
            Transferencias{enCurso > 0 ? ` · ${enCurso} en curso` : ''}
          </div>
          {s.transferencias.map((t) => {
            const p = transferPercent(t.enviados, t.total);
            return (
              <div key={t.id} data-transfer={t.id}>
                <div className="trow">
                  <span className="faint">{t.sentido === 'sube' ? '↑' : '↓'}</span>
                  <span className="tn">
                    <Foreign text={t.nombre} cut />
                  </span>
                  {t.estado === 'error' ? (
                    <span className="danger-c">{t.motivo ? <Foreign text={t.motivo} /> : 'falló'}</span>
                  ) : t.estado === 'listo' ? (
                    <span className="ok">listo</span>
                  ) : (
                    <span className="mono muted">{Math.round(p)} %</span>
                  )}
                  {t.estado === 'en_curso' && (
                    <button title="Cancelar" aria-label={`Cancelar ${showControls(t.nombre)}`} onClick={() => void api.fileCancel(d.deviceId, t.id)}>
                      ×
                    </button>
                  )}
                </div>
                {t.estado === 'en_curso' && (
                  <div className="bar">
                    <div style={{ width: `${p}%` }} />
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function TunnelsPanel({ s }: { s: UiSession }) {
  const [host, setHost] = useState('127.0.0.1');
  const [port, setPort] = useState('');
  const [local, setLocal] = useState('');
  const valid = tunnelFormValid(host, port, local);
  const open = () => {
    if (!valid) return;
    A.openTunnel(s.device, host.trim(), Number(port), Number(local));
    setPort('');
    setLocal('');
  };
  return (
    <div className="panel enter" data-testid="tunnels-panel">
      <div className="panel-head">
        <div className="grow">
          <Eyebrow>Reenvío de puertos</Eyebrow>
          <h2 className="one-line">
            <Foreign text={s.device.name} cut />
          </h2>
        </div>
        <Close />
      </div>
      <div className="note-left">
        Un túnel te da acceso a <strong>la red del equipo</strong>, no sólo al equipo. Desde acá vas a llegar a todo lo que esa máquina alcanza. Se cierran todos cuando termina la sesión.
      </div>
      <div className="form">
        <label>
          Host en la red remota
          <input value={host} placeholder="192.168.1.10" onChange={(e) => setHost(e.target.value)} />
        </label>
        <label>
          Puerto
          <input value={port} placeholder="5432" style={{ width: 90 }} onChange={(e) => setPort(e.target.value)} />
        </label>
        <label>
          Acá, en
          <input
            value={local}
            placeholder="15432"
            style={{ width: 90 }}
            onChange={(e) => setLocal(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && open()}
          />
        </label>
        <button className="primary" disabled={!valid} onClick={open}>
          Abrir
        </button>
      </div>
      {s.tuneles.length === 0 ? (
        <div className="muted">
          <div>No hay ningún túnel abierto.</div>
          <div className="faint" style={{ fontSize: 12 }}>
            Ejemplo: el panel del router del cliente en <span className="mono">192.168.1.1:80</span>, abierto acá en{' '}
            <span className="mono">18080</span>.
          </div>
        </div>
      ) : (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
          {s.tuneles.map((t) => (
            <div key={t.id} className="card tunnel-card" data-tunnel={t.id} data-state={t.estado}>
              <span className={cx('dot', t.estado === 'abierto' ? 'ok' : t.estado === 'error' ? 'danger' : 'warn')} />
              <span className="mono">127.0.0.1:{t.localPort}</span>
              <span className="faint">→</span>
              <span className="mono" style={{ flex: 1 }}>
                {t.destino}
              </span>
              {t.estado === 'error' ? (
                <span className="danger-c">{t.motivo || 'no se pudo abrir'}</span>
              ) : (
                <button aria-label={`Cerrar el túnel ${t.localPort}`} onClick={() => A.closeTunnel(s.device, t.id)}>
                  Cerrar
                </button>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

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
      if (size) void api.termResize(d.deviceId, shown.termId, size.cols, size.rows);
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
        <Close className="danger-tint" />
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
                void api.termClose(d.deviceId, sh.termId);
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
              void api.termInput(d.deviceId, shown.termId, line + '\n');
              setLine('');
            } else if (e.ctrlKey && (e.key === 'c' || e.key === 'C')) {
              e.preventDefault();
              void api.termInput(d.deviceId, shown.termId, '\u0003');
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

export const POLICIES: [ClipDireccion, string, string, string][] = [
  ['manual', '✕', 'Nada automático', 'Nada cruza solo. Cada texto se manda o se copia a mano.'],
  ['to_remote', '→', 'Hacia el equipo', 'Lo que copiás acá aparece allá. Lo que copian allá no vuelve.'],
  ['from_remote', '←', 'Desde el equipo', 'Lo que copian allá llega acá. Lo tuyo no sale de esta máquina.'],
  ['both', '⇄', 'En los dos sentidos', 'Todo lo que se copia de cualquier lado cruza. Cuidado con lo que copiás.'],
];

export function ClipboardPanel({ s }: { s: UiSession }) {
  const [text, setText] = useState('');
  const d = s.device;
  const help = (POLICIES.find((p) => p[0] === s.clipDireccion) ?? POLICIES[0])[3];
  const send = () => {
    if (text === '') return;
    const sending = text;
    // A text that did not go stays in the field, with the reason under it.
    void A.pushClip(d, sending).then((went) => {
      if (went) setText((t) => (t === sending ? '' : t));
    });
  };
  return (
    <div className="panel enter" data-testid="clipboard-panel">
      <div className="panel-head">
        <div className="grow">
          <Eyebrow>Portapapeles compartido</Eyebrow>
          <h2 className="one-line">
            <Foreign text={d.name} cut />
          </h2>
        </div>
        <Close label="Volver a la sesión" />
      </div>
      <div className="policies" role="radiogroup" aria-label="Dirección del portapapeles">
        {POLICIES.map(([v, sym, label]) => (
          <button key={v} role="radio" aria-checked={s.clipDireccion === v} aria-label={label} onClick={() => A.setClipPolicy(d, v)}>
            <span className="sym">{sym}</span>
            <span>{label}</span>
          </button>
        ))}
      </div>
      <div className="muted" style={{ fontSize: 12 }}>
        {help}
      </div>
      <div style={{ display: 'flex', gap: 8 }}>
        <input
          style={{ flex: 1 }}
          aria-label="Texto para mandar"
          placeholder={`Escribí algo para mandarle a ${showControls(cutText(d.name, 60))}`}
          spellCheck={false}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && send()}
        />
        <button className="primary" disabled={text === ''} onClick={send}>
          Mandar
        </button>
      </div>
      {s.clipAviso !== null && (
        <div className="danger-c" role="alert" data-testid="clip-aviso" style={{ fontSize: 12 }}>
          {s.clipAviso}
        </div>
      )}
      <div className="clip-hist" aria-label="Historial del portapapeles">
        {s.clipHistorial.length === 0 ? (
          <div className="faint" style={{ padding: 8 }}>
            Todavía no cruzó nada.
          </div>
        ) : (
          s.clipHistorial.map((c) => <ClipRow key={c.id} c={c} d={d} />)
        )}
      </div>
      <div className="faint" style={{ fontSize: 11.5 }}>
        Esta lista se borra al cerrar la sesión. Lo que pasa por acá es lo que alguien copió —contraseñas, tokens— y guardarlo en disco lo convertiría en un archivo de secretos.
      </div>
    </div>
  );
}

// One entry of the clipboard history. An entry never changes, so a new one renders only itself; a
// long text shows its beginning until the user asks for the rest.
const ClipRow = memo(function ClipRow({ c, d }: { c: ClipEntry; d: UiDevice }) {
  const [whole, setWhole] = useState(false);
  const long = c.texto.length > CLIP_PREVIEW;
  return (
    <div className="clip-row" data-clip={c.sentido}>
      <span title={c.sentido === 'enviado' ? 'Salió de acá' : 'Vino del equipo remoto'}>{c.sentido === 'enviado' ? '→' : '←'}</span>
      <div className="body">
        <pre>{whole || !long ? c.texto : cutText(c.texto, CLIP_PREVIEW)}</pre>
        <div className="faint" style={{ fontSize: 11 }}>
          {formatClock(c.at)}
          {long && (
            <>
              {' · '}
              <button className="link" onClick={() => setWhole(!whole)}>
                {whole ? 'Ver menos' : `Ver todo (${c.texto.length.toLocaleString('es-AR')} caracteres)`}
              </button>
            </>
          )}
        </div>
      </div>
      <button title="Copiar al portapapeles de esta máquina" onClick={() => void A.copyText(c.texto)}>
        Copiar
      </button>
      <button title={`Mandar de nuevo a ${showControls(cutText(d.name, 60))}`} onClick={() => void A.pushClip(d, c.texto)}>
        Reenviar
      </button>
    </div>
  );
});

export function DiagnosticsView({ s }: { s: UiSession }) {
  const { route, ms, jit, loss, q, h, cands } = diagFigures(s);
  const [title, body, dot] =
    route === 'p2p'
      ? ['Directa entre los dos equipos', 'El video y los datos van de una máquina a la otra sin pasar por ningún servidor.', 'ok']
      : route === 'relay'
        ? [
            'Por el servidor de relay',
            'No se pudo establecer una conexión directa —suele ser el NAT de alguna de las dos redes— así que el tráfico pasa por el servidor TURN. Suma latencia y consume ancho de banda del servidor.',
            'warn',
          ]
        : ['Todavía negociando', 'Los candidatos todavía se están probando.', ''];
  const tiles: [string, string, string, string][] = [
    ['Latencia', `${ms} ms`, ms === 0 ? 'faint' : ms < 45 ? 'ok' : ms < 90 ? 'warn' : 'danger-c', 'Ida y vuelta. Por debajo de 45 ms el puntero responde como local.'],
    ['Jitter', `${jit} ms`, '', 'Cuánto salta la latencia. Una conexión estable a 80 ms se usa mejor que una que oscila entre 20 y 80.'],
    ['Pérdida', formatPercentLoss(loss), loss > 0.02 ? 'warn' : '', 'Paquetes que no llegaron. Arriba del 2 % se ven artefactos.'],
    [
      'Bitrate',
      `${h?.bitrate_kbps ?? q?.bitrate_kbps ?? 0} kbps`,
      '',
      h ? 'Lo que el equipo remoto está mandando de verdad.' : 'Lo configurado. El equipo remoto todavía no informó lo que sale.',
    ],
  ];
  if (h) {
    tiles.push(['Cuadros', `${h.fps ?? 0} fps`, (h.fps ?? 0) < 5 ? 'warn' : '', 'Los que el equipo remoto está codificando. Menos de 5 significa que no da abasto.']);
    if ((h.frames_dropped ?? 0) > 0)
      tiles.push(['Descartados', String(h.frames_dropped), 'warn', 'Cuadros que el equipo remoto codificó y no pudo mandar. Es el síntoma de una red que no da abasto.']);
    tiles.push([
      'Resolución',
      `${h.width ?? 0}×${h.height ?? 0}`,
      '',
      'Lo que se está codificando. Puede ser menor que la pantalla si hubo que achicarla para el codificador.',
    ]);
  }
  return (
    <div style={{ height: '100%', overflowY: 'auto' }} data-testid="diagnostics-view">
      <div className="diag enter">
        <div>
          <Eyebrow>Diagnóstico</Eyebrow>
          <h2 className="one-line">
            Conexión con <Foreign text={s.device.name} cut />
          </h2>
        </div>
        <div className="card">
          <div className="eyebrow" style={{ marginBottom: 6 }}>
            Cómo viaja
          </div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <span className={cx('dot', dot)} />
            <strong>{title}</strong>
          </div>
          <div className="muted" style={{ fontSize: 12, marginTop: 4 }}>
            {body}
          </div>
        </div>
        <div className="tiles">
          {tiles.map(([label, value, cls, help]) => (
            <div key={label} className="tile" title={help}>
              <div className="eyebrow">{label}</div>
              <div className={cx('v', cls)}>{value}</div>
            </div>
          ))}
        </div>
        <div className="card">
          <div className="eyebrow" style={{ marginBottom: 6 }}>
            Caminos que se probaron
          </div>
          {cands.length === 0 ? (
            <div className="faint">Todavía no hay candidatos.</div>
          ) : (
            cands.map((c, i) => (
              <div key={i} className={cx('cand', c.activo && 'act')}>
                <span style={{ width: 12 }}>{c.activo ? '→' : ''}</span>
                <span className={c.tipo === 'relay' ? 'warn' : c.tipo === 'host' ? 'ok' : 'muted'} style={{ width: 48 }}>
                  {c.tipo}
                </span>
                <span style={{ flex: 1 }}>{c.direccion}</span>
                <span className="faint">{c.protocolo}</span>
              </div>
            ))
          )}
        </div>
        <div className="card">
          <div className="eyebrow" style={{ marginBottom: 6 }}>
            Cifrado
          </div>
          <div className="kv">
            <span>Canal de control</span>
            <span className="ok mono">extremo a extremo</span>
          </div>
          <div className="faint" style={{ fontSize: 11.5, marginBottom: 8 }}>
            Teclado, mouse, archivos y terminal. Ni el servidor ni nadie en el camino puede leerlo.
          </div>
          <div className="kv">
            <span>Video</span>
            <span className="warn mono">SRTP, sin cifrado por encima</span>
          </div>
          <div className="faint" style={{ fontSize: 11.5 }}>
            Va cifrado con las claves de DTLS, pero no de extremo a extremo. Si el servidor reescribiera la negociación para espiar, el handshake falla y la sesión no arranca: el ataque se detecta y se aborta, no se cifra por encima.
          </div>
        </div>
        <div className="row-buttons">
          <button onClick={() => void A.copyText(diagnosticsReport(s))}>Copiar informe</button>
          <button className="primary" onClick={A.backToSession}>
            Cerrar
          </button>
        </div>
      </div>
    </div>
  );
}
