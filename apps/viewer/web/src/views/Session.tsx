import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, type LocalMonitor } from '../bridge/commands';
import { boundsOf, placeOf } from '../lib/input';
import * as A from '../state/actions';
import type { Monitor, UiSession } from '../state/types';
import { AnnotationLayer } from './Annotation';
import { attachInputCapture } from './capture';
import { showControls } from '../lib/foreign';
import { cx, Eyebrow, Foreign, Switch } from './common';
import { ReconnectingView } from './Connect';

type MenuName = 'monitores' | 'calidad' | 'acciones' | 'archivos';

export const latencyClass = (ms: number) => (ms < 45 ? 'ok' : ms < 90 ? 'warn' : 'danger-c');
const sizeText = (m: Monitor) => `${m.width}×${m.height}`;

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

function MonitorCanvases({ s, onSurface }: { s: UiSession; onSurface: (id: string) => (c: HTMLCanvasElement | null) => void }) {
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
              onClick={() => void api.display(s.device.deviceId, 'single', m.id)}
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

function Placeholder({ s }: { s: UiSession }) {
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

function SpreadScreens({ s }: { s: UiSession }) {
  const [locals, setLocals] = useState<LocalMonitor[] | null>(null);
  const [spread, setSpread] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    api.monitoresLocales().then(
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
  const id = s.device.deviceId;
  if (spread)
    return (
      <div>
        <button
          className="marked"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await api.replegar(id);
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
            for (let i = 0; i < k; i++) await api.desplegar(id, tracked[i].id, i);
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

function MonitorsMenu({ s, encodeVisible, setEncodeVisible }: { s: UiSession; encodeVisible: boolean; setEncodeVisible: (v: boolean) => void }) {
  const mons = s.info?.monitors ?? [];
  const active = s.info?.active_monitor;
  const b = boundsOf(mons);
  const scale = 232 / b.W;
  const pick = (m: Monitor) => void api.display(s.device.deviceId, 'single', m.id);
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
      <button onClick={() => void api.display(s.device.deviceId, 'all', null)}>⊞ Ver todos a la vez</button>
      <SpreadScreens s={s} />
      <div className="mrow">
        <span>Codificar sólo el que estoy mirando</span>
        <Switch checked={encodeVisible} onChange={setEncodeVisible} label="Codificar sólo el que estoy mirando" />
      </div>
      <div className="note">Ahorra ancho de banda, pero los demás monitores se congelan.</div>
    </div>
  );
}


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

function QualityMenu({ s }: { s: UiSession }) {
  const q = s.info?.quality ?? {};
  const [bitrate, setBitrate] = useState(q.bitrate_kbps ?? 4000);
  const [fps, setFps] = useState(q.fps ?? 30);
  const [adaptive, setAdaptive] = useState(q.adaptive ?? true);
  const id = s.device.deviceId;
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
          void api.quality(id, v, null, null);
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
          void api.quality(id, null, v, null);
        }}
      />
      <label className="mrow" style={{ justifyContent: 'flex-start' }}>
        <input
          type="checkbox"
          checked={adaptive}
          onChange={(e) => {
            setAdaptive(e.target.checked);
            void api.quality(id, null, null, e.target.checked);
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

function ActionsMenu({ s, close }: { s: UiSession; close: () => void }) {
  const [confirm, setConfirm] = useState<'restart' | 'shutdown' | null>(null);
  const [blocked, setBlocked] = useState(false);
  const d = s.device;
  if (confirm) {
    const verb = confirm === 'restart' ? 'reiniciar' : 'apagar';
    return (
      <div className="menu" style={{ width: 300 }} role="dialog" aria-label="Acciones">
        <Eyebrow>Confirmar</Eyebrow>
        <p style={{ margin: 0 }}>
          Vas a <strong>{verb}</strong> el equipo remoto. Si hay alguien trabajando ahí, va a perder lo que no haya guardado.
        </p>
        <div className="row-buttons">
          <button onClick={() => setConfirm(null)}>Cancelar</button>
          <button
            className="danger-tint"
            onClick={() => {
              void api.inputSpecial(d.deviceId, confirm);
              setConfirm(null);
            }}
          >
            Sí, {verb}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="menu" style={{ width: 300 }} role="dialog" aria-label="Acciones">
      <Eyebrow>Acciones</Eyebrow>
      <div className="grid2">
        <button onClick={() => void api.inputSpecial(d.deviceId, 'ctrl_alt_del')}>Ctrl+Alt+Del</button>
        <button onClick={() => A.openTerminal(d)}>Terminal remota</button>
        <button onClick={() => A.showTool(d.deviceId, 'diagnostico')}>Diagnóstico de la conexión</button>
        <button onClick={() => A.openFiles(d)}>Archivos</button>
        <button onClick={() => A.showTool(d.deviceId, 'clipboard')}>Portapapeles compartido</button>
        <button
          title="Impide que alguien toque el equipo mientras lo arreglás"
          onClick={() => {
            void api.inputState(d.deviceId, !blocked);
            setBlocked(!blocked);
          }}
        >
          {blocked ? 'Desbloquear teclado remoto' : 'Bloquear teclado remoto'}
        </button>
        <button onClick={() => void api.inputSpecial(d.deviceId, 'lock_workstation')}>Bloquear la sesión remota</button>
        <button title="Llegar a la red del equipo" onClick={() => A.showTool(d.deviceId, 'tuneles')}>
          Reenvío de puertos
        </button>
        <button
          title="Señalar sin describir"
          onClick={() => {
            close();
            A.startAnnotation(d);
          }}
        >
          Anotar sobre la pantalla
        </button>
        <button title="Pide confirmación" onClick={() => setConfirm('restart')}>
          Reiniciar el equipo
        </button>
        <button title="Pide confirmación" onClick={() => setConfirm('shutdown')}>
          Apagar el equipo
        </button>
      </div>
    </div>
  );
}

function FilesMenu({ s }: { s: UiSession }) {
  return (
    <div className="menu" style={{ width: 280 }} role="dialog" aria-label="Archivos">
      <Eyebrow>Archivos</Eyebrow>
      <p style={{ margin: 0 }} className="muted">
        Navegá el disco del equipo, traete un archivo, o arrastrá uno desde acá para mandarlo.
      </p>
      <button onClick={() => A.openFiles(s.device)}>Abrir los archivos</button>
    </div>
  );
}

function StatsOverlay({ s, close }: { s: UiSession; close: () => void }) {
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

export function SessionView({ s, visible, captureAllowed }: { s: UiSession; visible: boolean; captureAllowed: boolean }) {
  const [menu, setMenu] = useState<MenuName | null>(null);
  const [hidden, setHidden] = useState(false);
  const [stats, setStats] = useState(false);
  const [encodeVisible, setEncodeVisible] = useState(false);
  const [, bump] = useState(0);
  const refFns = useRef(new Map<string, (c: HTMLCanvasElement | null) => void>());
  const toolbarRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const d = s.device;

  // One stable ref callback per monitor, so a redraw never unregisters a surface.
  const canvases = s.canvases;
  const onSurface = (id: string) => {
    let f = refFns.current.get(id);
    if (!f) {
      f = (c) => {
        if (c) canvases.set(id, c);
        else canvases.delete(id);
        bump((x) => x + 1);
      };
      refFns.current.set(id, f);
    }
    return f;
  };

  // Capture follows the live values through refs; re-attached when any input of it changes.
  const activeNow = useRef(false);
  activeNow.current = visible && captureAllowed && menu === null && !s.anotando;
  const monitor = s.info?.active_monitor ?? '';
  const surface = s.hayImagen ? canvases.get(monitor) : undefined;
  useEffect(() => {
    if (!surface) return;
    return attachInputCapture(surface, () => d.deviceId, () => monitor, () => activeNow.current);
  }, [surface, s.hayImagen, monitor, menu, captureAllowed, visible, s.anotando, d.deviceId]);

  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && (e.key === 'd' || e.key === 'D')) {
        e.preventDefault();
        setStats((v) => !v);
      } else if (e.key === 'Escape' && menu !== null) {
        setMenu(null);
      }
    };
    const onDown = (e: MouseEvent) => {
      if (menu === null) return;
      const t = e.target as Node;
      if (toolbarRef.current?.contains(t) || menuRef.current?.contains(t)) return;
      setMenu(null);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown, true);
    };
  }, [visible, menu]);

  const ms = Math.round(s.metricasHost?.rtt_ms ?? 0);
  const q = s.info?.quality;
  const toggle = (m: MenuName) => setMenu((cur) => (cur === m ? null : m));
  const MENUS: [MenuName, string][] = [
    ['monitores', 'Monitores'],
    ['calidad', 'Calidad'],
    ['acciones', 'Acciones'],
    ['archivos', 'Archivos'],
  ];

  return (
    <div className={cx('session', !visible && 'hidden')} data-session={d.deviceId} aria-hidden={!visible}>
      {s.hayImagen ? <MonitorCanvases s={s} onSurface={onSurface} /> : <Placeholder s={s} />}
      {hidden ? (
        <button className="show-tab" title="Mostrar controles" aria-label="Mostrar controles" onClick={() => setHidden(false)}>
          <span className={cx('dot', s.metricas ? 'ok pulse' : 'warn')} style={{ width: 6, height: 6 }} />
          <span className={latencyClass(ms)}>{ms} ms</span>▼
        </button>
      ) : (
        <div className="toolbar" ref={toolbarRef} role="toolbar" aria-label="Controles de la sesión">
          <RouteBadge s={s} />
          <span className="dname">
            <Foreign text={d.name} cut />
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
            <button key={m} aria-pressed={menu === m} aria-expanded={menu === m} onClick={() => toggle(m)}>
              {label}
            </button>
          ))}
          <span className="sep" />
          <button className="danger-tint" onClick={() => void A.disconnectSession(d.deviceId)}>
            Desconectar
          </button>
          <button title="Ocultar controles" aria-label="Ocultar controles" onClick={() => setHidden(true)}>
            ▲
          </button>
        </div>
      )}
      <div ref={menuRef}>
        {menu === 'monitores' && <MonitorsMenu s={s} encodeVisible={encodeVisible} setEncodeVisible={setEncodeVisible} />}
        {menu === 'calidad' && <QualityMenu s={s} />}
        {menu === 'acciones' && <ActionsMenu s={s} close={() => setMenu(null)} />}
        {menu === 'archivos' && <FilesMenu s={s} />}
      </div>
      {s.anotando && <AnnotationLayer s={s} />}
      {stats && <StatsOverlay s={s} close={() => setStats(false)} />}
      {s.reconectando && (
        <ReconnectingView
          device={d}
          intento={s.reconectando.intento}
          max={s.reconectando.maxIntentos}
          proximo={s.reconectando.proximoEn}
          videoCaido={s.videoCaido}
        />
      )}
    </div>
  );
}
