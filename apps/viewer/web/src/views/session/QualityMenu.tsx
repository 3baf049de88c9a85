import { useState } from 'react';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { Eyebrow } from '../common';

// One quality figure: its caption and value, and the range that sets it.
function QualitySlider(props: {
  label: string;
  unit: string;
  min: number;
  max: number;
  step: number;
  value: number;
  onChange: (value: number) => void;
}) {
  return (
    <>
      <div className="mrow">
        <span>{props.label}</span>
        <span className="mono">
          {props.value} {props.unit}
        </span>
      </div>
      <input
        type="range"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
    </>
  );
}

export function QualityMenu({ s }: { s: UiSession }) {
  const q = s.info?.quality ?? {};
  const [bitrate, setBitrate] = useState(q.bitrate_kbps ?? 4000);
  const [fps, setFps] = useState(q.fps ?? 30);
  const [adaptive, setAdaptive] = useState(q.adaptive ?? true);
  const h = s.metricasHost;
  const codec = (h?.codec ?? q.codec ?? 'h264').toUpperCase();
  const hw = h?.hardware ?? q.hardware;
  return (
    <div className="menu" style={{ width: 280 }} role="dialog" aria-label="Calidad">
      <Eyebrow>Calidad</Eyebrow>
      <QualitySlider
        label="Bitrate"
        unit="kbps"
        min={500}
        max={20000}
        step={500}
        value={bitrate}
        onChange={(v) => {
          setBitrate(v);
          A.setQuality(s.device, v, null, null);
        }}
      />
      <QualitySlider
        label="Cuadros por segundo"
        unit="fps"
        min={1}
        max={60}
        step={1}
        value={fps}
        onChange={(v) => {
          setFps(v);
          A.setQuality(s.device, null, v, null);
        }}
      />
      <label className="mrow" style={{ justifyContent: 'flex-start' }}>
        <input
          type="checkbox"
          checked={adaptive}
          onChange={(e) => {
            setAdaptive(e.target.checked);
            A.setQuality(s.device, null, null, e.target.checked);
          }}
        />
        Ajustar solo según la red
      </label>
      <div className="divider" />
      <div className="mrow">
        <span className="faint">Codificador</span>
        <span className="mono">
          {codec} · {hw ? 'hardware' : 'software'}
        </span>
      </div>
      {h && (
        <>
          <div className="mrow">
            <span className="faint">Saliendo</span>
            <span className="mono">
              {h.bitrate_kbps ?? 0} kbps · {h.fps ?? 0} fps
            </span>
          </div>
          <div className="mrow">
            <span className="faint">Resolución</span>
            <span className="mono">
              {h.width ?? 0}×{h.height ?? 0}
            </span>
          </div>
          {(h.frames_dropped ?? 0) > 0 && (
            <div className="mrow">
              <span className="faint">Descartados</span>
              <span className="mono warn">{h.frames_dropped}</span>
            </div>
          )}
        </>
      )}
    </div>
  );
}
