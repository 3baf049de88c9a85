import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { clamp01 } from '../lib/input';
import * as A from '../state/actions';
import type { Herramienta, Point, Stroke, UiSession } from '../state/types';
import { cx } from './common';

export const COLORS: [string, string][] = [
  ['amarillo', '#f5c542'],
  ['cian', '#3fd0d4'],
  ['magenta', '#e05bd8'],
  ['blanco', '#ffffff'],
];
const TOOLS: [Herramienta, string][] = [
  ['flecha', '↗'],
  ['rectangulo', '▭'],
  ['libre', '✎'],
];

function drawStroke(ctx: CanvasRenderingContext2D, st: { herramienta: Herramienta; color: string; puntos: Point[] }, w: number, h: number) {
  const pts = st.puntos.map((p) => ({ x: p.x * w, y: p.y * h }));
  if (pts.length < 2) return;
  ctx.strokeStyle = st.color;
  ctx.fillStyle = st.color;
  ctx.lineWidth = 3;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const a = pts[0];
  const b = pts[pts.length - 1];
  ctx.beginPath();
  if (st.herramienta === 'libre') {
    ctx.moveTo(a.x, a.y);
    for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
    ctx.stroke();
  } else if (st.herramienta === 'rectangulo') {
    ctx.strokeRect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
  } else {
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    const ang = Math.atan2(b.y - a.y, b.x - a.x);
    ctx.beginPath();
    ctx.moveTo(b.x, b.y);
    ctx.lineTo(b.x - 14 * Math.cos(ang - Math.PI / 7), b.y - 14 * Math.sin(ang - Math.PI / 7));
    ctx.lineTo(b.x - 14 * Math.cos(ang + Math.PI / 7), b.y - 14 * Math.sin(ang + Math.PI / 7));
    ctx.closePath();
    ctx.fill();
  }
}

export function AnnotationLayer({ s }: { s: UiSession }) {
  const [tool, setTool] = useState<Herramienta>('flecha');
  const [color, setColor] = useState(COLORS[0][1]);
  const [current, setCurrent] = useState<Point[] | null>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const layer = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const drawing = useRef<Point[] | null>(null);

  useLayoutEffect(() => {
    const el = layer.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.round(size.w * dpr);
    c.height = Math.round(size.h * dpr);
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, size.w, size.h);
    for (const st of s.trazos) drawStroke(ctx, st, size.w, size.h);
    if (current) drawStroke(ctx, { herramienta: tool, color, puntos: current }, size.w, size.h);
  }, [s.trazos, current, tool, color, size]);

  const at = (e: React.PointerEvent): Point => {
    const r = layer.current!.getBoundingClientRect();
    return { x: clamp01((e.clientX - r.left) / (r.width || 1)), y: clamp01((e.clientY - r.top) / (r.height || 1)) };
  };
  const monitor = s.info?.active_monitor ?? '';

  return (
    <div
      className="annot"
      ref={layer}
      data-testid="annotation-layer"
      onPointerDown={(e) => {
        if ((e.target as HTMLElement).closest('.annot-bar')) return;
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        drawing.current = [at(e)];
        setCurrent(drawing.current);
      }}
      onPointerMove={(e) => {
        const d = drawing.current;
        if (!d) return;
        const p = at(e);
        drawing.current = tool === 'libre' ? [...d, p] : [d[0], p];
        setCurrent(drawing.current);
      }}
      onPointerUp={() => {
        const d = drawing.current;
        drawing.current = null;
        setCurrent(null);
        if (!d || d.length < 2) return;
        const st: Stroke = { id: `st_${Date.now().toString(36)}`, herramienta: tool, color, puntos: d };
        A.addStroke(s.device, st);
      }}
    >
      <canvas ref={canvas} />
      <div className="annot-bar" onPointerDown={(e) => e.stopPropagation()}>
        {TOOLS.map(([t, sym]) => (
          <button key={t} title={t} aria-label={t} aria-pressed={tool === t} onClick={() => setTool(t)}>
            {sym}
          </button>
        ))}
        <span className="sep" />
        {COLORS.map(([name, hex]) => (
          <button
            key={name}
            title={name}
            aria-label={name}
            aria-pressed={color === hex}
            className={cx('sw', color === hex && 'marked')}
            style={{ background: hex }}
            onClick={() => setColor(hex)}
          />
        ))}
        <span className="sep" />
        <button onClick={() => A.clearStrokes(s.device)}>Borrar</button>
        <button onClick={() => A.endAnnotation(s.device)}>Salir</button>
        <span className="mono faint" style={{ fontSize: 11 }}>
          {monitor}
        </span>
      </div>
    </div>
  );
}
