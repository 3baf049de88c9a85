import { useEffect, useState } from 'react';
import { showControls } from '../../lib/foreign';
import { boundsOf } from '../../lib/input';
import * as A from '../../state/actions';
import type { Monitor, UiSession } from '../../state/types';
import { cx, Eyebrow, Foreign, sizeText, Switch } from '../common';

function SpreadScreens({ s }: { s: UiSession }) {
  const [locals, setLocals] = useState<A.LocalMonitor[] | null>(null);
  const [spread, setSpread] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    A.localMonitors().then(
      (l) => live && setLocals(Array.isArray(l) ? l : []),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const tracked = (s.info?.monitors ?? []).filter((m) => m.track_id);
  if (!locals || tracked.length < 2 || locals.length < 2) return null;
  const k = Math.min(tracked.length, locals.length);
  if (spread)
    return (
      <div>
        <button
          className="marked"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await A.gatherMonitors(s.device);
            setBusy(false);
            setSpread(false);
          }}
        >
          Volver a una ventana
        </button>
        <div className="note">Cada pantalla remota está en un monitor tuyo.</div>
      </div>
    );
  return (
    <div>
      <button
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          try {
            for (let i = 0; i < k; i++) await A.spreadMonitor(s.device, tracked[i].id, i);
            setSpread(true);
          } catch {
            /* the windows opened so far stay */
          }
          setBusy(false);
        }}
      >
        Repartir en mis pantallas
      </button>
      <div className="note">Abre {k} ventanas, una por monitor, a pantalla completa.</div>
    </div>
  );
}

export function MonitorsMenu({ s, encodeVisible, setEncodeVisible }: { s: UiSession; encodeVisible: boolean; setEncodeVisible: (v: boolean) => void }) {
  const mons = s.info?.monitors ?? [];
  const active = s.info?.active_monitor;
  const b = boundsOf(mons);
  const scale = 232 / b.W;
  const pick = (m: Monitor) => A.showMonitor(s.device, m.id);
  return (
    <div className="menu" style={{ width: 264 }} role="dialog" aria-label="Monitores">
      <Eyebrow>Monitores del equipo remoto</Eyebrow>
      {mons.length > 1 && (
        <div className="minimap" style={{ height: Math.max(40, b.H * scale) }}>
          {mons.map((m) => (
            <button
              key={m.id}
              className={cx(m.id === active && 'marked')}
              title={`${showControls(m.name)} · ${sizeText(m)}`}
              aria-label={`${showControls(m.name)} · ${sizeText(m)}`}
              style={{ left: (m.x - b.left) * scale, top: (m.y - b.top) * scale, width: m.width * scale, height: m.height * scale }}
              onClick={() => pick(m)}
            />
          ))}
        </div>
      )}
      {mons.map((m, i) => (
        <button key={m.id} className={cx('list-row', m.id === active && 'marked')} onClick={() => pick(m)}>
          <span className="mono faint">{i + 1}</span>
          <span style={{ flex: 1, minWidth: 0 }}>
            <Foreign text={m.name} cut />
          </span>
          <span className="mono faint">{sizeText(m)}</span>
        </button>
      ))}
      <button onClick={() => A.showAllMonitors(s.device)}>⊞ Ver todos a la vez</button>
      <SpreadScreens s={s} />
      <div className="mrow">
        <span>Codificar sólo el que estoy mirando</span>
        <Switch checked={encodeVisible} onChange={setEncodeVisible} label="Codificar sólo el que estoy mirando" />
      </div>
      <div className="note">Ahorra ancho de banda, pero los demás monitores se congelan.</div>
    </div>
  );
}
