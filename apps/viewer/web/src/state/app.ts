// The main window's state and its pure transitions (progress events in progress.ts). Side effects
// (commands) live in actions.ts.
import type { SkippedRow } from '../bridge/commands';
import type { AppState, ConnectStep, Section, UiDevice, UiHistoryEntry, UiSession, ViewState } from './types';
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
    motivoCorte: null,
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

export function clipEntry(texto: string, sentido: 'enviado' | 'recibido', now: number) {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return { id: `c${now}${tail}`, texto, sentido, at: now };
}

/** The session's clipboard history with one more text first, the newest 100 kept. */
export const withClip = (s: UiSession, texto: string, sentido: 'enviado' | 'recibido', now: number) =>
  [clipEntry(texto, sentido, now), ...s.clipHistorial].slice(0, 100);

export function addClipEntry(state: AppState, device: UiDevice, texto: string, sentido: 'enviado' | 'recibido', now: number): AppState {
  return upsertSession(state, device, (s) => ({ clipHistorial: withClip(s, texto, sentido, now) }));
}

/** First other device of the same group (no group counts as one group). */
export function wakeIntermediary(devices: UiDevice[], target: UiDevice): UiDevice | undefined {
  return devices.find((d) => d.deviceId !== target.deviceId && (d.group ?? null) === (target.group ?? null));
}

const SKIPPED_NOUNS: Record<string, [string, string]> = {
  devices: ['equipo', 'equipos'],
  history: ['sesión del historial', 'sesiones del historial'],
  settings: ['ajuste', 'ajustes'],
};

/** The banner for rows of the store that are not shown: how many of each kind, and the first's fault. */
export function skippedRowsText(rows: SkippedRow[] | null): string | null {
  if (!Array.isArray(rows) || rows.length === 0) return null;
  const parts: string[] = [];
  for (const table of [...new Set(rows.map((r) => r.tabla))]) {
    const mine = rows.filter((r) => r.tabla === table);
    const [one, many] = SKIPPED_NOUNS[table] ?? [`fila de ${table}`, `filas de ${table}`];
    parts.push(`${mine.length} ${mine.length === 1 ? one : many} (fila ${mine[0].fila}: ${mine[0].motivo})`);
  }
  return `El almacén local tiene datos dañados que no se muestran: ${parts.join('; ')}.`;
}
