// The main window's state and every pure transition of it. Side effects (commands) live in actions.ts.
import type {
  AppState,
  Candidate,
  FileEntry,
  HostReport,
  Monitor,
  Quality,
  SessionInfo,
  ConnectStep,
  Decision,
  Section,
  UiDevice,
  UiHistoryEntry,
  UiSession,
  ViewState,
} from './types';
import { formatDeviceId, digitsOnly } from '../lib/format';

/** The back end's own signaling address when nothing is stored, so the page shows what is used. */
export const BUILTIN_SIGNAL_URL = 'ws://127.0.0.1:8080/ws';
export const BUILTIN_TURN_URL = 'turn:127.0.0.1:3478';

export const initialSteps = (): ConnectStep[] => [
  { id: 'signaling', label: 'Señalización', state: 'pending' },
  { id: 'p2p', label: 'Intento de conexión directa', state: 'pending' },
  { id: 'relay', label: 'Retransmisión por relay', state: 'pending' },
  { id: 'e2ee', label: 'Canal seguro establecido', state: 'pending' },
];

export function sampleDevices(now: number): UiDevice[] {
  return [
    {
      deviceId: '905114267',
      name: 'PC Oficina',
      fingerprint: 'D4:71:8A:DC:1F:05:4E:C7:AB:1C:75:C9:83:EF:64:85',
      favorite: true,
      online: true,
      group: 'OFICINA',
      lastSeen: now - 3600_000,
    },
    { deviceId: '418002733', name: 'Notebook Casa', favorite: false, online: false, lastSeen: now - 86400_000 },
  ];
}

export function sampleHistory(now: number): UiHistoryEntry[] {
  return [
    { id: 'h1', direction: 'out', peerName: 'PC Oficina', deviceId: '905114267', duration: 2730, transport: 'p2p', at: now - 3600_000 },
  ];
}

export const SAMPLE_ID = '184552901';
export const SAMPLE_FINGERPRINT = '3F:9A:C2:71:0D:E8:44:B1:6C:07:9E:23:A5:D0:1F:88';

export function initialState(inShell: boolean, now: number): AppState {
  return {
    view: { name: 'shell' },
    section: 'connect',
    devices: inShell ? [] : sampleDevices(now),
    history: inShell ? [] : sampleHistory(now),
    signalUrl: BUILTIN_SIGNAL_URL,
    turnUrl: BUILTIN_TURN_URL,
    myDeviceId: inShell ? '' : SAMPLE_ID,
    myFingerprint: inShell ? '' : SAMPLE_FINGERPRINT,
    sessions: [],
    active: null,
    banner: null,
    paletteOpen: false,
  };
}

export function newSession(device: UiDevice): UiSession {
  return {
    device,
    info: null,
    metricas: null,
    hayImagen: false,
    videoCaido: false,
    imagenIlegible: [],
    reconectando: null,
    clipDireccion: 'manual',
    clipHistorial: [],
    clipAviso: null,
    shells: [],
    shellActiva: null,
    anotando: false,
    trazos: [],
    tuneles: [],
    metricasHost: null,
    carpeta: { ruta: '' },
    transferencias: [],
    red: null,
    canvases: new Map(),
  };
}

export type SessionPatch = Partial<UiSession> | ((s: UiSession) => Partial<UiSession>);

export function upsertSession(state: AppState, device: UiDevice, patch: SessionPatch): AppState {
  const i = state.sessions.findIndex((s) => s.device.deviceId === device.deviceId);
  const base = i >= 0 ? state.sessions[i] : newSession(device);
  const fields = typeof patch === 'function' ? patch(base) : patch;
  const next = { ...base, ...fields };
  const sessions = i >= 0 ? state.sessions.map((s, j) => (j === i ? next : s)) : [...state.sessions, next];
  return { ...state, sessions };
}

export function findSession(state: AppState, id: string | null): UiSession | undefined {
  return id === null ? undefined : state.sessions.find((s) => s.device.deviceId === id);
}

export function dropSession(state: AppState, id: string): AppState {
  const sessions = state.sessions.filter((s) => s.device.deviceId !== id);
  if (state.active !== null && state.active !== id && state.view.name === 'session') {
    return { ...state, sessions };
  }
  if (sessions.length > 0) return { ...state, sessions, active: sessions[0].device.deviceId, view: { name: 'session' } };
  return { ...state, sessions, active: null, view: { name: 'shell' } };
}

// Not from the password view: after a refused password the earlier session still streams video
// until the next attempt replaces it, and the user is typing the password again.
const viewDevice = (v: ViewState): UiDevice | undefined =>
  v.name === 'connecting' || v.name === 'verify' ? v.device : undefined;

export function enterSessionView(state: AppState, deviceId: string): AppState {
  const d = viewDevice(state.view);
  if (d && d.deviceId === deviceId) return { ...state, active: deviceId, view: { name: 'session' } };
  return state;
}

export function openPasswordFor(state: AppState, text: string): AppState {
  const id = digitsOnly(text);
  const device = state.devices.find((d) => d.deviceId === id) ?? {
    deviceId: id,
    name: formatDeviceId(id),
    favorite: false,
    online: false,
  };
  return { ...state, banner: null, view: { name: 'password', device } };
}

export const showShell = (state: AppState, section?: Section): AppState => ({
  ...state,
  view: { name: 'shell' },
  section: section ?? state.section,
});

type Ev = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const optNum = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function candidates(v: unknown): Candidate[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((c): c is Ev => typeof c === 'object' && c !== null)
    .map((c) => ({
      tipo: c.tipo === 'srflx' || c.tipo === 'relay' ? c.tipo : 'host',
      direccion: str(c.direccion),
      protocolo: str(c.protocolo),
      activo: c.activo === true,
    }));
}

const TERMINAL_MAX = 200_000;

const isObj = (v: unknown): v is Ev => typeof v === 'object' && v !== null && !Array.isArray(v);
const optStr = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

// The device writes these values; the page keeps only the shapes it draws.
function sessionInfo(ev: Ev): SessionInfo {
  const monitors: Monitor[] = (Array.isArray(ev.monitors) ? ev.monitors : []).filter(isObj).map((m) => ({
    id: str(m.id),
    name: str(m.name),
    x: num(m.x),
    y: num(m.y),
    width: num(m.width),
    height: num(m.height),
    primary: m.primary === true,
    track_id: typeof m.track_id === 'string' || typeof m.track_id === 'number' ? String(m.track_id) : null,
  }));
  const q = isObj(ev.quality) ? ev.quality : undefined;
  const quality: Quality | undefined = q && {
    bitrate_kbps: optNum(q.bitrate_kbps) ?? undefined,
    fps: optNum(q.fps) ?? undefined,
    codec: optStr(q.codec),
    hardware: typeof q.hardware === 'boolean' ? q.hardware : undefined,
    adaptive: typeof q.adaptive === 'boolean' ? q.adaptive : undefined,
  };
  return { tipo: 'lista', monitors, active_monitor: optStr(ev.active_monitor), quality, host_name: optStr(ev.host_name), platform: optStr(ev.platform) };
}

function hostReport(v: unknown): HostReport {
  const r = isObj(v) ? v : {};
  const n = (k: string) => optNum(r[k]) ?? undefined;
  return {
    rtt_ms: n('rtt_ms'),
    codec: optStr(r.codec),
    hardware: typeof r.hardware === 'boolean' ? r.hardware : undefined,
    bitrate_kbps: n('bitrate_kbps'),
    fps: n('fps'),
    width: n('width'),
    height: n('height'),
    frames_dropped: n('frames_dropped'),
  };
}

// Devices write 64-bit sizes and times as decimal text; a number is taken too.
const count = (v: unknown): number | null =>
  typeof v === 'string' && /^\d{1,20}$/.test(v) ? Number(v) : optNum(v);

function fileEntries(v: unknown): FileEntry[] {
  return (Array.isArray(v) ? v : []).filter(isObj).map((e) => ({
    name: str(e.name),
    is_dir: e.is_dir === true,
    size: count(e.size) ?? undefined,
    modified: count(e.modified),
  }));
}

/** One progress event of `device`'s connection applied to the latest state. */
export function handleProgress(state: AppState, ev: Ev, device: UiDevice, now: number = Date.now()): AppState {
  const id = device.deviceId;
  const up = (patch: SessionPatch) => upsertSession(state, device, patch);
  switch (ev.tipo) {
    case 'paso': {
      const v = state.view;
      if (v.name !== 'connecting' || v.device.deviceId !== id) return state;
      const steps = v.steps.map((s) =>
        s.id === ev.id ? { ...s, state: str(ev.estado), detail: typeof ev.detalle === 'string' ? ev.detalle : s.detail } : s,
      );
      return { ...state, view: { ...v, steps } };
    }
    case 'verificar': {
      const stored = state.devices.find((d) => d.deviceId === id)?.fingerprint ?? device.fingerprint ?? '';
      const decision: Decision =
        ev.decision === 'changed' ? { kind: 'changed', pinned: stored } : ev.decision === 'known' ? { kind: 'pinned' } : { kind: 'unknown' };
      return { ...state, view: { name: 'verify', device, fingerprint: str(ev.fingerprint), sas: str(ev.sas), decision } };
    }
    case 'lista':
      return enterSessionView(upsertSession(state, device, { info: sessionInfo(ev), reconectando: null }), id);
    case 'video':
      return enterSessionView(up({ metricas: { paquetes: num(ev.paquetes), bytes: num(ev.bytes) } }), id);
    case 'video_no_vuelve':
      return up({ videoCaido: true });
    case 'reconectando':
      return up({
        hayImagen: false,
        reconectando: { intento: num(ev.intento), maxIntentos: num(ev.max_intentos), proximoEn: num(ev.proximo_en_s) },
      });
    case 'formato':
      return up({ hayImagen: true, reconectando: null });
    case 'credencial_rechazada':
      return {
        ...state,
        view: {
          name: 'password',
          device,
          intentos: num(ev.intentos_restantes),
          bloqueado: optNum(ev.bloqueado_hasta) ?? undefined,
        },
      };
    case 'portapapeles':
      return up((s) => ({
        clipHistorial: [clipEntry(str(ev.texto), 'recibido', now), ...s.clipHistorial].slice(0, 100),
      }));
    case 'tunel':
      return up((s) => {
        const row = {
          id: str(ev.tunnel_id),
          localPort: num(ev.local_port),
          destino: str(ev.destino),
          estado: ev.ok === true ? ('abierto' as const) : ('error' as const),
          motivo: typeof ev.motivo === 'string' ? ev.motivo : undefined,
        };
        let i = s.tuneles.findIndex((t) => t.id === row.id);
        if (i < 0) i = s.tuneles.findIndex((t) => t.estado === 'abriendo' && t.localPort === row.localPort);
        return { tuneles: i >= 0 ? s.tuneles.map((t, j) => (j === i ? row : t)) : [...s.tuneles, row] };
      });
    case 'aviso': {
      if (ev.codigo === 'VIDEO_STOPPED') {
        const next = up({ hayImagen: false, videoCaido: true });
        return {
          ...next,
          banner: `El video de ${device.name} se cortó y no vuelve solo. La terminal sigue andando: sirve para ver qué pasó y arreglarlo.`,
        };
      }
      if (ev.codigo === 'VIDEO_UNDECODABLE') {
        // Said where the picture would be; the same sentence twice is kept once.
        const why = str(ev.mensaje);
        const next = up((s) => ({ imagenIlegible: s.imagenIlegible.includes(why) ? s.imagenIlegible : [...s.imagenIlegible, why].slice(-8) }));
        // With another monitor already painting there is no placeholder to say it in.
        return findSession(state, device.deviceId)?.hayImagen ? { ...next, banner: why } : next;
      }
      return { ...state, banner: `${device.name}: ${str(ev.mensaje)}` };
    }
    case 'metricas':
      return up({ metricasHost: hostReport(ev.informe) });
    case 'listado':
      return up({ carpeta: { ruta: str(ev.ruta), entradas: fileEntries(ev.entradas) } });
    case 'transferencia':
      return up((s) => {
        const tid = str(ev.transfer_id);
        const old = s.transferencias.find((t) => t.id === tid);
        const nombre = str(ev.nombre);
        const total = num(ev.total);
        const row = {
          id: tid,
          nombre: nombre !== '' ? nombre : old?.nombre ?? '',
          sentido: str(ev.sentido),
          enviados: num(ev.enviados),
          total: total !== 0 ? total : old?.total ?? 0,
          estado: str(ev.estado),
          motivo: typeof ev.motivo === 'string' ? ev.motivo : undefined,
        };
        return {
          transferencias: old
            ? s.transferencias.map((t) => (t.id === tid ? row : t))
            : [row, ...s.transferencias].slice(0, 50),
        };
      });
    case 'ruta':
      return up({
        red: {
          via: typeof ev.via === 'string' ? ev.via : undefined,
          rttMs: optNum(ev.rtt_ms),
          jitterMs: optNum(ev.jitter_ms),
          perdida: optNum(ev.perdida),
          candidatos: candidates(ev.candidatos),
        },
      });
    case 'terminal_abierta':
      return up((s) => ({
        shells: s.shells.map((sh) =>
          sh.termId === ev.term_id
            ? { ...sh, abierta: ev.ok === true, motivo: ev.ok === true ? undefined : str(ev.motivo) }
            : sh,
        ),
      }));
    case 'terminal_datos':
      return up((s) => ({
        shells: s.shells.map((sh) => {
          if (sh.termId !== ev.term_id) return sh;
          const salida = sh.salida + str(ev.texto);
          return { ...sh, salida: salida.length > TERMINAL_MAX ? salida.slice(salida.length - TERMINAL_MAX) : salida };
        }),
      }));
    case 'terminal_cerrada':
      return up((s) => {
        const shells = s.shells.filter((sh) => sh.termId !== ev.term_id);
        const shellActiva = s.shellActiva === ev.term_id ? shells[0]?.termId ?? null : s.shellActiva;
        return { shells, shellActiva };
      });
    case 'fin': {
      const motivo = str(ev.motivo);
      const withBanner = ev.ok === false && motivo !== '' ? { ...state, banner: motivo } : state;
      return dropSession(withBanner, id);
    }
    default:
      return state;
  }
}

export function clipEntry(texto: string, sentido: 'enviado' | 'recibido', now: number) {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return { id: `c${now}${tail}`, texto, sentido, at: now };
}

export function addClipEntry(state: AppState, device: UiDevice, texto: string, sentido: 'enviado' | 'recibido', now: number): AppState {
  return upsertSession(state, device, (s) => ({ clipHistorial: [clipEntry(texto, sentido, now), ...s.clipHistorial].slice(0, 100) }));
}

/** First other device of the same group (no group counts as one group). */
export function wakeIntermediary(devices: UiDevice[], target: UiDevice): UiDevice | undefined {
  return devices.find((d) => d.deviceId !== target.deviceId && (d.group ?? null) === (target.group ?? null));
}
