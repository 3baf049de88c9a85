import { useState } from 'react';
import { tunnelFormValid } from '../../lib/panels';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { cx, PanelHead } from '../common';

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
      <PanelHead eyebrow="Reenvío de puertos" name={s.device.name} />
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
