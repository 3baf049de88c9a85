import { useEffect, useRef, useState } from 'react';
import { paintFrame } from '../lib/frame';
import * as A from '../state/actions';
import { attachInputCapture } from './capture';
import { Eyebrow } from './common';

export function ScreenWindow({ equipo, monitor }: { equipo: string; monitor: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [hasImage, setHasImage] = useState(false);
  useEffect(() => {
    let live = true;
    let first = true;
    A.watchScreen(equipo, monitor, (f) => {
      const c = canvas.current;
      if (!live || !c) return;
      paintFrame(c, f);
      if (first) {
        first = false;
        setHasImage(true);
      }
    });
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
