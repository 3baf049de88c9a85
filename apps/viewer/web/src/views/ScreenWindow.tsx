import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/commands';
import { Channel, inShell } from '../bridge/shell';
import { parseFrame, paintFrame } from '../lib/frame';
import { attachInputCapture } from './capture';
import { Eyebrow } from './common';

export function ScreenWindow({ equipo, monitor }: { equipo: string; monitor: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [hasImage, setHasImage] = useState(false);
  useEffect(() => {
    let live = true;
    let first = true;
    if (!inShell) return;
    const cuadros = new Channel<ArrayBuffer>((msg) => {
      const c = canvas.current;
      if (!live || !c || !(msg instanceof ArrayBuffer)) return;
      const f = parseFrame(msg);
      if (!f) return;
      paintFrame(c, f);
      if (first) {
        first = false;
        setHasImage(true);
      }
    });
    void api.suscribirPantalla(equipo, monitor, cuadros);
    return () => {
      live = false;
    };
  }, [equipo, monitor]);
  useEffect(() => {
    if (!hasImage || !canvas.current) return;
    return attachInputCapture(canvas.current, () => equipo, () => monitor, () => true);
  }, [hasImage, equipo, monitor]);
  return (
    <div className="screen-window">
      {!hasImage && (
        <div className="placeholder">
          <Eyebrow>{monitor}</Eyebrow>
          <div className="muted">Esperando la imagen de esta pantalla…</div>
        </div>
      )}
      <canvas ref={canvas} aria-label={`Pantalla ${monitor}`} style={{ visibility: hasImage ? 'visible' : 'hidden' }} />
    </div>
  );
}
