// The session's progress events as the back end writes them, and the one place their fields are read.
import type { Candidate, FileEntry, HostReport, Monitor, Quality, SessionInfo } from './types';

export interface Paso {
  tipo: 'paso';
  id: string;
  estado: string;
  detalle?: string;
}
export interface Verificar {
  tipo: 'verificar';
  fingerprint: string;
  sas: string;
  decision: string;
}
export type Lista = SessionInfo & { monitors: Monitor[] };
export interface Video {
  tipo: 'video';
  paquetes: number;
  bytes: number;
}
export interface VideoNoVuelve {
  tipo: 'video_no_vuelve';
  intento: number;
}
export interface Reconectando {
  tipo: 'reconectando';
  intento: number;
  max_intentos: number;
  proximo_en_s: number;
}
export interface Formato {
  tipo: 'formato';
  monitor: string;
  width: number;
  height: number;
}
export interface CredencialRechazada {
  tipo: 'credencial_rechazada';
  intentos_restantes: number;
  bloqueado_hasta?: number;
}
export interface Portapapeles {
  tipo: 'portapapeles';
  texto: string;
}
export interface Tunel {
  tipo: 'tunel';
  tunnel_id: string;
  local_port: number;
  destino: string;
  ok: boolean;
  motivo?: string;
}
export interface Aviso {
  tipo: 'aviso';
  codigo: string;
  mensaje: string;
}
export interface Metricas {
  tipo: 'metricas';
  informe: HostReport;
}
export interface Listado {
  tipo: 'listado';
  ruta: string;
  entradas: FileEntry[];
}
export interface Transferencia {
  tipo: 'transferencia';
  transfer_id: string;
  nombre: string;
  sentido: string;
  enviados: number;
  total: number;
  estado: string;
  motivo?: string;
}
export interface Ruta {
  tipo: 'ruta';
  via?: string;
  local: string;
  remoto: string;
  /** null where the back end measured nothing finite. */
  rtt_ms: number | null;
  jitter_ms: number | null;
  perdida: number | null;
  candidatos: Candidate[];
}
export interface TerminalAbierta {
  tipo: 'terminal_abierta';
  term_id: string;
  ok: boolean;
  motivo?: string;
}
export interface TerminalDatos {
  tipo: 'terminal_datos';
  term_id: string;
  texto: string;
}
export interface TerminalCerrada {
  tipo: 'terminal_cerrada';
  term_id: string;
}
export interface TokenNuevo {
  tipo: 'token_nuevo';
  token: string;
  expira_ms: number;
}
export interface Fin {
  tipo: 'fin';
  ok: boolean;
  motivo?: string;
}

export type SessionEvent =
  | Paso
  | Verificar
  | Lista
  | Video
  | VideoNoVuelve
  | Reconectando
  | Formato
  | CredencialRechazada
  | Portapapeles
  | Tunel
  | Aviso
  | Metricas
  | Listado
  | Transferencia
  | Ruta
  | TerminalAbierta
  | TerminalDatos
  | TerminalCerrada
  | TokenNuevo
  | Fin;

export type EventTag = SessionEvent['tipo'];

// How each field is read. A value of the wrong type is never refused: it reads as the field's
// empty value, so that one odd field of a device costs that field and not the whole event.
type Raw = Record<string, unknown>;
const isObj = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v);
/** Text as written; nothing reads as '' and any other value as its String(). */
const text = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
/** Text that is only ever compared with known values: anything but a string matches none of them. */
const key = (v: unknown): string => (typeof v === 'string' ? v : '');
const optText = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
/** A reason: absent when the back end left it out, otherwise read as text. */
const reason = (v: unknown): string | undefined => (v === undefined || v === null ? undefined : text(v));
const optNum = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const num = (v: unknown): number => optNum(v) ?? 0;
const optBool = (v: unknown): boolean | undefined => (typeof v === 'boolean' ? v : undefined);
const list = (v: unknown): Raw[] => (Array.isArray(v) ? v : []).filter(isObj);
// A candidate list takes any non-null object, an array too, as a row (a blank one).
const rows = (v: unknown): Raw[] => (Array.isArray(v) ? v : []).filter((c): c is Raw => typeof c === 'object' && c !== null);
// Devices write 64-bit sizes and times as decimal text; a number is taken too.
const count = (v: unknown): number | null => (typeof v === 'string' && /^\d{1,20}$/.test(v) ? Number(v) : optNum(v));

const monitor = (m: Raw): Monitor => ({
  id: text(m.id),
  name: text(m.name),
  x: num(m.x),
  y: num(m.y),
  width: num(m.width),
  height: num(m.height),
  primary: m.primary === true,
  track_id: typeof m.track_id === 'string' || typeof m.track_id === 'number' ? String(m.track_id) : null,
});

function quality(v: unknown): Quality | undefined {
  if (!isObj(v)) return undefined;
  return {
    bitrate_kbps: optNum(v.bitrate_kbps) ?? undefined,
    fps: optNum(v.fps) ?? undefined,
    codec: optText(v.codec),
    hardware: optBool(v.hardware),
    adaptive: optBool(v.adaptive),
  };
}

function hostReport(v: unknown): HostReport {
  const r = isObj(v) ? v : {};
  const n = (k: string) => optNum(r[k]) ?? undefined;
  return {
    rtt_ms: n('rtt_ms'),
    codec: optText(r.codec),
    hardware: optBool(r.hardware),
    bitrate_kbps: n('bitrate_kbps'),
    fps: n('fps'),
    width: n('width'),
    height: n('height'),
    frames_dropped: n('frames_dropped'),
  };
}

const fileEntry = (e: Raw): FileEntry => ({
  name: text(e.name),
  is_dir: e.is_dir === true,
  size: count(e.size) ?? undefined,
  modified: count(e.modified),
});

const candidate = (c: Raw): Candidate => ({
  tipo: c.tipo === 'srflx' || c.tipo === 'relay' ? c.tipo : 'host',
  direccion: text(c.direccion),
  protocolo: text(c.protocolo),
  activo: c.activo === true,
});

type Decoders = { [T in EventTag]: (r: Raw) => Extract<SessionEvent, { tipo: T }> };

const DECODERS: Decoders = {
  paso: (r) => ({ tipo: 'paso', id: key(r.id), estado: text(r.estado), detalle: optText(r.detalle) }),
  verificar: (r) => ({ tipo: 'verificar', fingerprint: text(r.fingerprint), sas: text(r.sas), decision: key(r.decision) }),
  lista: (r) => ({
    tipo: 'lista',
    monitors: list(r.monitors).map(monitor),
    active_monitor: optText(r.active_monitor),
    quality: quality(r.quality),
    host_name: optText(r.host_name),
    platform: optText(r.platform),
  }),
  video: (r) => ({ tipo: 'video', paquetes: num(r.paquetes), bytes: num(r.bytes) }),
  video_no_vuelve: (r) => ({ tipo: 'video_no_vuelve', intento: num(r.intento) }),
  reconectando: (r) => ({
    tipo: 'reconectando',
    intento: num(r.intento),
    max_intentos: num(r.max_intentos),
    proximo_en_s: num(r.proximo_en_s),
  }),
  formato: (r) => ({ tipo: 'formato', monitor: text(r.monitor), width: num(r.width), height: num(r.height) }),
  credencial_rechazada: (r) => ({
    tipo: 'credencial_rechazada',
    intentos_restantes: num(r.intentos_restantes),
    bloqueado_hasta: optNum(r.bloqueado_hasta) ?? undefined,
  }),
  portapapeles: (r) => ({ tipo: 'portapapeles', texto: text(r.texto) }),
  tunel: (r) => ({
    tipo: 'tunel',
    tunnel_id: text(r.tunnel_id),
    local_port: num(r.local_port),
    destino: text(r.destino),
    ok: r.ok === true,
    motivo: optText(r.motivo),
  }),
  aviso: (r) => ({ tipo: 'aviso', codigo: key(r.codigo), mensaje: text(r.mensaje) }),
  metricas: (r) => ({ tipo: 'metricas', informe: hostReport(r.informe) }),
  listado: (r) => ({ tipo: 'listado', ruta: text(r.ruta), entradas: list(r.entradas).map(fileEntry) }),
  transferencia: (r) => ({
    tipo: 'transferencia',
    transfer_id: text(r.transfer_id),
    nombre: text(r.nombre),
    sentido: text(r.sentido),
    enviados: num(r.enviados),
    total: num(r.total),
    estado: text(r.estado),
    motivo: optText(r.motivo),
  }),
  ruta: (r) => ({
    tipo: 'ruta',
    via: optText(r.via),
    local: text(r.local),
    remoto: text(r.remoto),
    rtt_ms: optNum(r.rtt_ms),
    jitter_ms: optNum(r.jitter_ms),
    perdida: optNum(r.perdida),
    candidatos: rows(r.candidatos).map(candidate),
  }),
  terminal_abierta: (r) => ({ tipo: 'terminal_abierta', term_id: key(r.term_id), ok: r.ok === true, motivo: reason(r.motivo) }),
  terminal_datos: (r) => ({ tipo: 'terminal_datos', term_id: key(r.term_id), texto: text(r.texto) }),
  terminal_cerrada: (r) => ({ tipo: 'terminal_cerrada', term_id: key(r.term_id) }),
  token_nuevo: (r) => ({ tipo: 'token_nuevo', token: text(r.token), expira_ms: num(r.expira_ms) }),
  // Only a stated failure is one.
  fin: (r) => ({ tipo: 'fin', ok: r.ok !== false, motivo: reason(r.motivo) }),
};

const isTag = (t: unknown): t is EventTag => typeof t === 'string' && Object.prototype.hasOwnProperty.call(DECODERS, t);

/** One message of the progress channel as a typed event; null for anything that is not one of them. */
export function decodeEvent(raw: unknown): SessionEvent | null {
  if (!isObj(raw) || !isTag(raw.tipo)) return null;
  // Each decoder answers its own tag's member; the lookup by a tag of the union loses that pairing.
  return (DECODERS[raw.tipo] as (r: Raw) => SessionEvent)(raw);
}
