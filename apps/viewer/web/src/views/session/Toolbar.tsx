import type { RefObject } from 'react';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { cx, Foreign, latencyClass } from '../common';

export type MenuName = 'monitores' | 'calidad' | 'acciones' | 'archivos';

const MENUS: [MenuName, string][] = [
  ['monitores', 'Monitores'],
  ['calidad', 'Calidad'],
  ['acciones', 'Acciones'],
  ['archivos', 'Archivos'],
];

const latencyOf = (s: UiSession) => Math.round(s.metricasHost?.rtt_ms ?? 0);

function RouteBadge({ s }: { s: UiSession }) {
  const video = s.metricas !== null;
  // Until the route is known it is not claimed to be a relay.
  const via = s.red?.via;
  const [text, cls] = !video || !via ? ['Negociando', 'warn'] : via === 'p2p' ? ['Directa', 'ok'] : ['Por relay', 'warn'];
  return (
    <span className={`route ${cls}`} data-testid="route-badge">
      <span className={cx('d', video && 'pulse')} />
      {text}
    </span>
  );
}

export function Toolbar(p: {
  s: UiSession;
  menu: MenuName | null;
  onMenu: (m: MenuName) => void;
  onHide: () => void;
  barRef: RefObject<HTMLDivElement>;
}) {
  const { s, menu } = p;
  const ms = latencyOf(s);
  const q = s.info?.quality;
  return (
    <div className="toolbar" ref={p.barRef} role="toolbar" aria-label="Controles de la sesión">
      <RouteBadge s={s} />
      <span className="dname">
        <Foreign text={s.device.name} cut />
      </span>
      <span className="sep" />
      <span className={`fig ${latencyClass(ms)}`} title="Latencia">
        {ms} ms
      </span>
      <span className="fig" title="Bitrate">
        {q?.bitrate_kbps ?? 0} kbps
      </span>
      <span className="fig" title="Cuadros por segundo">
        {q?.fps ?? 0} fps
      </span>
      <span className="sep" />
      {MENUS.map(([m, label]) => (
        <button key={m} aria-pressed={menu === m} aria-expanded={menu === m} onClick={() => p.onMenu(m)}>
          {label}
        </button>
      ))}
      <span className="sep" />
      <button className="danger-tint" onClick={() => void A.disconnectSession(s.device.deviceId)}>
        Desconectar
      </button>
      <button title="Ocultar controles" aria-label="Ocultar controles" onClick={p.onHide}>
        ▲
      </button>
    </div>
  );
}

/** What stays of a hidden toolbar: the latency, and the tab that brings the toolbar back. */
export function ShowControlsTab({ s, onShow }: { s: UiSession; onShow: () => void }) {
  const ms = latencyOf(s);
  return (
    <button className="show-tab" title="Mostrar controles" aria-label="Mostrar controles" onClick={onShow}>
      <span className={cx('dot', s.metricas ? 'ok pulse' : 'warn')} style={{ width: 6, height: 6 }} />
      <span className={latencyClass(ms)}>{ms} ms</span>▼
    </button>
  );
}
