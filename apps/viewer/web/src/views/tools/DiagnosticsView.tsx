import type { ReactNode } from 'react';
import { diagFigures, diagnosticsReport } from '../../lib/diagnostics';
import { formatPercentLoss } from '../../lib/format';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { cx, Eyebrow, Foreign } from '../common';

const Card = ({ title, children }: { title: string; children: ReactNode }) => (
  <div className="card">
    <div className="eyebrow" style={{ marginBottom: 6 }}>
      {title}
    </div>
    {children}
  </div>
);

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
        <Card title="Cómo viaja">
          <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <span className={cx('dot', dot)} />
            <strong>{title}</strong>
          </div>
          <div className="muted" style={{ fontSize: 12, marginTop: 4 }}>
            {body}
          </div>
        </Card>
        <div className="tiles">
          {tiles.map(([label, value, cls, help]) => (
            <div key={label} className="tile" title={help}>
              <div className="eyebrow">{label}</div>
              <div className={cx('v', cls)}>{value}</div>
            </div>
          ))}
        </div>
        <Card title="Caminos que se probaron">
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
        </Card>
        <Card title="Cifrado">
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
        </Card>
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
