// One wrapper per back-end command. Outside the shell reading wrappers answer their empty value,
// the others do nothing, and conectar / despertar raise.
import { Channel, inShell, invokeCommand } from './shell';
import type { UiDevice, UiHistoryEntry } from '../state/types';

export interface DeviceRow {
  id: string;
  name: string;
  fingerprint?: string | null;
  favorite: boolean;
  group?: string | null;
  last_seen?: number | null;
  online?: boolean;
  mac?: string | null;
}

export interface HistoryRow {
  id: number | string;
  device_id: string;
  device_name: string;
  started_at: number;
  duration_secs: number;
  route: string;
}

/** A row of the local store that the lists leave out because a value does not fit. */
export interface SkippedRow {
  tabla: string;
  fila: number;
  motivo: string;
}

export interface LocalMonitor {
  name?: string;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

const opt = <T>(v: T | null | undefined): T | undefined => (v === null || v === undefined ? undefined : v);

export function deviceFromRow(r: DeviceRow): UiDevice {
  return {
    deviceId: String(r.id),
    name: String(r.name ?? ''),
    fingerprint: opt(r.fingerprint),
    favorite: !!r.favorite,
    group: opt(r.group),
    lastSeen: opt(r.last_seen),
    online: !!r.online,
    mac: opt(r.mac),
  };
}

export function deviceToRow(d: UiDevice): DeviceRow {
  return {
    id: d.deviceId,
    name: d.name,
    group: d.group ?? null,
    favorite: d.favorite,
    fingerprint: d.fingerprint ?? null,
    last_seen: d.lastSeen ?? null,
    online: d.online ?? false,
    mac: d.mac ?? null,
  };
}

export function historyFromRow(r: HistoryRow): UiHistoryEntry {
  return {
    id: String(r.id),
    direction: 'out',
    peerName: String(r.device_name ?? ''),
    deviceId: String(r.device_id ?? ''),
    duration: Number(r.duration_secs ?? 0),
    transport: String(r.route ?? ''),
    at: Number(r.started_at ?? 0),
  };
}

// Each wrapper names its command once, in plain text as invokeCommand's first argument (the
// dispatcher's test reads the names from this file). The helpers take the call itself, so that
// nothing reaches the shell outside it.

function fire(call: () => Promise<unknown>): Promise<void> {
  if (!inShell) return Promise.resolve();
  // Outcomes of these commands are neither shown nor retried.
  return call().then(
    () => undefined,
    () => undefined,
  );
}

// Its failure reaches the caller, who tells the user (a write to the local store, a clipboard push).
function write(call: () => Promise<unknown>): Promise<void> {
  if (!inShell) return Promise.resolve();
  return call().then(() => undefined);
}

async function read<T>(call: () => Promise<T>, outside: T): Promise<T> {
  if (!inShell) return outside;
  return call();
}

export type Modo = 'attended' | 'unattended' | 'one_time';
export type InputEvent = Record<string, unknown> & { k: string; t_off: number };

export const api = {
  identidad: () => read<{ fingerprint?: string; device_id?: string | null } | null>(() => invokeCommand('identidad', {}), null),
  devices: async () => (await read<DeviceRow[]>(() => invokeCommand('devices', {}), [])).map(deviceFromRow),
  filasSaltadas: () => read<SkippedRow[]>(() => invokeCommand('filas_saltadas', {}), []),
  history: async () => (await read<HistoryRow[]>(() => invokeCommand('history', { limite: 100 }), [])).map(historyFromRow),
  ajuste: (clave: 'signal_url' | 'turn_url') => read<string | null>(() => invokeCommand('ajuste', { clave }), null),
  setAjuste: (clave: 'signal_url' | 'turn_url', valor: string) => write(() => invokeCommand('set_ajuste', { clave, valor })),
  guardarDevice: (d: UiDevice) => write(() => invokeCommand('guardar_device', { device: deviceToRow(d) })),
  conectar: async (a: {
    deviceId: string;
    password: string;
    modo: Modo;
    progreso: Channel;
    cuadros: Channel;
    codigoUnico: string | null;
  }) => {
    if (!inShell) throw new Error('no hay core: esto sólo funciona en la aplicación');
    await invokeCommand('conectar', {
      deviceId: a.deviceId,
      password: a.password,
      modo: a.modo,
      progreso: a.progreso,
      cuadros: a.cuadros,
      soloTerminal: false,
      codigoUnico: a.codigoUnico,
    });
  },
  verificar: (aceptar: boolean, recordar: boolean, deviceId: string, fingerprint: string) =>
    fire(() => invokeCommand('verificar', { aceptar, recordar, deviceId, fingerprint })),
  desconectar: (equipo: string) => fire(() => invokeCommand('desconectar', { equipo })),
  display: (equipo: string, modo: 'single' | 'all', monitor: string | null) => fire(() => invokeCommand('display', { equipo, modo, monitor })),
  quality: (equipo: string, bitrateKbps: number | null, fps: number | null, adaptive: boolean | null) =>
    fire(() => invokeCommand('quality', { equipo, bitrateKbps, fps, adaptive })),
  input: (equipo: string, lote: { monitor: string; t0: number; events: InputEvent[] }) => {
    if (lote.events.length === 0) return Promise.resolve();
    return fire(() => invokeCommand('input', { equipo, lote }));
  },
  monitoresLocales: () => read<LocalMonitor[]>(() => invokeCommand('monitores_locales', {}), []),
  desplegar: async (equipo: string, monitorRemoto: string, monitorLocal: number) => {
    if (!inShell) return;
    await invokeCommand('desplegar', { equipo, monitorRemoto, monitorLocal });
  },
  replegar: async (equipo: string) => {
    if (!inShell) return;
    await invokeCommand('replegar', { equipo }).catch(() => undefined);
  },
  suscribirPantalla: (equipo: string, monitor: string, cuadros: Channel) =>
    fire(() => invokeCommand('suscribir_pantalla', { equipo, monitor, cuadros })),
  annotBegin: (equipo: string, monitor: string) => fire(() => invokeCommand('annot_begin', { equipo, monitor })),
  annotStroke: (equipo: string, strokeId: string, tool: string, color: string, puntos: [number, number][]) =>
    fire(() => invokeCommand('annot_stroke', { equipo, strokeId, tool, color, puntos })),
  annotClear: (equipo: string) => fire(() => invokeCommand('annot_clear', { equipo })),
  annotEnd: (equipo: string) => fire(() => invokeCommand('annot_end', { equipo })),
  tunnelOpen: (equipo: string, remoteHost: string, remotePort: number, localPort: number) =>
    fire(() => invokeCommand('tunnel_open', { equipo, remoteHost, remotePort, localPort })),
  tunnelClose: (equipo: string, tunnelId: string) => fire(() => invokeCommand('tunnel_close', { equipo, tunnelId })),
  inputSpecial: (equipo: string, accion: 'ctrl_alt_del' | 'lock_workstation' | 'restart' | 'shutdown') =>
    fire(() => invokeCommand('input_special', { equipo, accion })),
  inputState: (equipo: string, bloquear: boolean) => fire(() => invokeCommand('input_state', { equipo, bloquear })),
  fileList: (equipo: string, ruta: string) => fire(() => invokeCommand('file_list', { equipo, ruta })),
  fileSend: (equipo: string, ruta: string) => fire(() => invokeCommand('file_send', { equipo, ruta })),
  fileGet: (equipo: string, ruta: string) => fire(() => invokeCommand('file_get', { equipo, ruta })),
  fileCancel: (equipo: string, transferId: string) => fire(() => invokeCommand('file_cancel', { equipo, transferId })),
  termOpen: (equipo: string, termId: string, elevated: boolean) =>
    fire(() => invokeCommand('term_open', { equipo, termId, cols: 80, rows: 24, elevated })),
  termInput: (equipo: string, termId: string, texto: string) => fire(() => invokeCommand('term_input', { equipo, termId, texto })),
  termResize: (equipo: string, termId: string, cols: number, rows: number) =>
    fire(() => invokeCommand('term_resize', { equipo, termId, cols, rows })),
  termClose: (equipo: string, termId: string) => fire(() => invokeCommand('term_close', { equipo, termId })),
  clipboardPolicy: (equipo: string, direccion: string) => fire(() => invokeCommand('clipboard_policy', { equipo, direccion })),
  // Answered: the panel records the push only once it went.
  clipboardPush: (equipo: string, texto: string) => write(() => invokeCommand('clipboard_push', { equipo, texto })),
  despertar: async (intermediario: string, objetivo: string, mac: string) => {
    if (!inShell) throw new Error('esto sólo funciona en la aplicación');
    await invokeCommand('despertar', { intermediario, objetivo, mac, broadcast: null });
  },
};
