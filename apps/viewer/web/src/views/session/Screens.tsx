import { useLayoutEffect, useRef, useState } from 'react';
import { showControls } from '../../lib/foreign';
import { boundsOf, placeOf } from '../../lib/input';
import * as A from '../../state/actions';
import type { Monitor, UiSession } from '../../state/types';
import { cx, Eyebrow, Foreign, sizeText } from '../common';

function useBoxSize(ref: React.RefObject<HTMLElement>) {
  const [size, setSize] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    setSize({ w: el.clientWidth, h: el.clientHeight });
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

export function MonitorCanvases({ s, onSurface }: { s: UiSession; onSurface: (id: string) => (c: HTMLCanvasElement | null) => void }) {
  const areaRef = useRef<HTMLDivElement>(null);
  const area = useBoxSize(areaRef);
  const tracked = (s.info?.monitors ?? []).filter((m) => m.track_id !== undefined && m.track_id !== null && m.track_id !== '');
  const b = boundsOf(tracked);
  const ratio = b.W / b.H;
  const boxW = Math.min(area.w, area.h * ratio);
  const boxH = ratio > 0 ? boxW / ratio : 0;
  const multi = tracked.length > 1;
  return (
    <div className="screens" ref={areaRef}>
      <div className={cx('screens-box', multi && 'multi')} style={{ width: boxW, height: boxH }}>
        {tracked.map((m) => {
          const p = placeOf(m, b);
          return (
            <canvas
              key={m.id}
              data-monitor={m.id}
              tabIndex={-1}
              className={cx(multi && m.id === s.info?.active_monitor && 'active')}
              title={`${showControls(m.name)} · ${sizeText(m)}`}
              aria-label={`Pantalla ${showControls(m.name)}`}
              style={{
                left: `${p.left * 100}%`,
                top: `${p.top * 100}%`,
                width: `${p.width * 100}%`,
                height: `${p.height * 100}%`,
                objectFit: 'contain',
              }}
              ref={onSurface(m.id)}
              onClick={() => A.showMonitor(s.device, m.id)}
            />
          );
        })}
      </div>
    </div>
  );
}

function MonitorThumb({ m, active }: { m: Monitor; active: boolean }) {
  return (
    <div className={cx('thumb', active && 'active')}>
      <div className="box96" style={{ width: Math.round((m.width / (m.height || 1)) * 96) }}>
        {sizeText(m)}
      </div>
      <div className="tn">
        <Foreign text={m.name} cut />
        {m.primary ? ' · principal' : ''}
      </div>
    </div>
  );
}

export function Placeholder({ s }: { s: UiSession }) {
  const mons = s.info?.monitors ?? [];
  return (
    <div className="placeholder" data-testid="placeholder">
      {mons.length > 0 && (
        <div className="thumbs">
          {mons.map((m) => (
            <MonitorThumb key={m.id} m={m} active={m.id === s.info?.active_monitor} />
          ))}
        </div>
      )}
      {s.imagenIlegible.length > 0 ? (
        <>
          <Eyebrow className="tone-danger">No se puede mostrar la imagen</Eyebrow>
          {s.imagenIlegible.map((why) => (
            <div key={why} className="muted" data-testid="undecodable">
              <Foreign text={why} />
            </div>
          ))}
        </>
      ) : (
        <>
          <Eyebrow>{s.metricas ? 'Transmitiendo' : 'Esperando la primera imagen'}</Eyebrow>
          <div className="muted">
            {s.metricas
              ? `Llegaron ${s.metricas.paquetes} paquetes de video, ${Math.round(s.metricas.bytes / 1024)} KB.`
              : 'El equipo remoto ya autenticó y está por adjuntar la imagen.'}
          </div>
        </>
      )}
      <div className="faint" style={{ fontSize: 11.5 }}>
        Ctrl+Shift+D para las estadísticas
      </div>
    </div>
  );
}
