import type { UiSession } from '../../state/types';
import { Eyebrow, latencyClass } from '../common';

export function StatsOverlay({ s, close }: { s: UiSession; close: () => void }) {
  const ms = Math.round(s.metricasHost?.rtt_ms ?? 0);
  const q = s.info?.quality;
  const via = s.red?.via;
  return (
    <div className="stats" role="dialog" aria-label="Estadísticas">
      <button className="x" aria-label="Cerrar estadísticas" onClick={close}>
        ✕
      </button>
      <Eyebrow>Estadísticas</Eyebrow>
      <div className="srow"><span>Latencia</span><span className={latencyClass(ms)}>{ms} ms</span></div>
      <div className="srow"><span>Ruta</span><span>{via === undefined ? 'negociando' : via === 'p2p' ? 'P2P directa' : 'Relay TURN'}</span></div>
      <div className="srow"><span>Códec</span><span>{(q?.codec ?? 'h264').toUpperCase()}</span></div>
      <div className="srow"><span>Bitrate</span><span>{q?.bitrate_kbps ?? 0} kbps</span></div>
      <div className="srow"><span>Cuadros</span><span>{q?.fps ?? 0} fps</span></div>
      <div className="srow"><span>Recibido</span><span>{Math.round((s.metricas?.bytes ?? 0) / 1024)} KB</span></div>
      <div className="srow"><span>Control</span><span className="ok">cifrado extremo a extremo</span></div>
      <div className="srow"><span>Video</span><span className="warn">SRTP, no E2EE en v1</span></div>
    </div>
  );
}
