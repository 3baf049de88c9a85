// The session's progress events as the back end writes them, and the one place their fields are read.
import type { Candidate, FileEntry, HostReport, Monitor, Quality, SessionInfo, TransferRow } from './types';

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
/** A transfer's report: the fields of its row, under the id the back end names it by. */
export interface Transferencia extends Omit<TransferRow, 'id'> {
  tipo: 'transferencia';
  transfer_id: string;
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
type Reader<T> = (v: unknown) => T;
/** One reader per field of O, optional ones included; the compiler holds each to its field's type. */
type Readers<O> = { [K in keyof O]-?: Reader<O[K]> };

const isObj = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v);
/** Text as written; nothing reads as '' and any other value as its String(). */
const text: Reader<string> = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
/** Text that is only ever compared with known values: anything but a string matches none of them. */
const key: Reader<string> = (v) => (typeof v === 'string' ? v : '');
const optText: Reader<string | undefined> = (v) => (typeof v === 'string' ? v : undefined);
/** A reason: absent when the back end left it out, otherwise read as text. */
const reason: Reader<string | undefined> = (v) => (v === undefined || v === null ? undefined : text(v));
const optNum: Reader<number | null> = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const maybeNum: Reader<number | undefined> = (v) => optNum(v) ?? undefined;
const num: Reader<number> = (v) => optNum(v) ?? 0;
const optBool: Reader<boolean | undefined> = (v) => (typeof v === 'boolean' ? v : undefined);
const isTrue: Reader<boolean> = (v) => v === true;
// Devices write 64-bit sizes and times as decimal text; a number is taken too.
const count: Reader<number | null> = (v) => (typeof v === 'string' && /^\d{1,20}$/.test(v) ? Number(v) : optNum(v));

/** The object's fields in the readers' order, each read by its own reader. */
function fields<O>(readers: Readers<O>, r: Raw): O {
  const out = {} as O;
  for (const k in readers) out[k] = readers[k](r[k]);
  return out;
}
const objects = <O>(readers: Readers<O>, keep: (v: unknown) => v is Raw = isObj): Reader<O[]> => (v) =>
  (Array.isArray(v) ? v : []).filter(keep).map((r) => fields(readers, r));

const monitors = objects<Monitor>({
  id: text,
  name: text,
  x: num,
  y: num,
  width: num,
  height: num,
  primary: isTrue,
  track_id: (v) => (typeof v === 'string' || typeof v === 'number' ? String(v) : null),
});
const quality: Reader<Quality | undefined> = (v) =>
  isObj(v) ? fields<Quality>({ bitrate_kbps: maybeNum, fps: maybeNum, codec: optText, hardware: optBool, adaptive: optBool }, v) : undefined;
const hostReport: Reader<HostReport> = (v) =>
  fields<HostReport>(
    {
      rtt_ms: maybeNum,
      codec: optText,
      hardware: optBool,
      bitrate_kbps: maybeNum,
      fps: maybeNum,
      width: maybeNum,
      height: maybeNum,
      frames_dropped: maybeNum,
    },
    isObj(v) ? v : {},
  );
const fileEntries = objects<FileEntry>({ name: text, is_dir: isTrue, size: (v) => count(v) ?? undefined, modified: count });
// A candidate list takes any non-null object, an array too, as a row (a blank one).
const candidates = objects<Candidate>(
  {
    tipo: (v) => (v === 'srflx' || v === 'relay' ? v : 'host'),
    direccion: text,
    protocolo: text,
    activo: isTrue,
  },
  (c): c is Raw => typeof c === 'object' && c !== null,
);

type Member<T extends EventTag> = Extract<SessionEvent, { tipo: T }>;
const READERS: { [T in EventTag]: Readers<Omit<Member<T>, 'tipo'>> } = {
  paso: { id: key, estado: text, detalle: optText },
  verificar: { fingerprint: text, sas: text, decision: key },
  lista: { monitors, active_monitor: optText, quality, host_name: optText, platform: optText },
  video: { paquetes: num, bytes: num },
  video_no_vuelve: { intento: num },
  reconectando: { intento: num, max_intentos: num, proximo_en_s: num },
  formato: { monitor: text, width: num, height: num },
  credencial_rechazada: { intentos_restantes: num, bloqueado_hasta: maybeNum },
  portapapeles: { texto: text },
  tunel: { tunnel_id: text, local_port: num, destino: text, ok: isTrue, motivo: optText },
  aviso: { codigo: key, mensaje: text },
  metricas: { informe: hostReport },
  listado: { ruta: text, entradas: fileEntries },
  transferencia: {
    transfer_id: text,
    nombre: text,
    sentido: text,
    enviados: num,
    total: num,
    estado: text,
    motivo: optText,
  },
  ruta: {
    via: optText,
    local: text,
    remoto: text,
    rtt_ms: optNum,
    jitter_ms: optNum,
    perdida: optNum,
    candidatos: candidates,
  },
  terminal_abierta: { term_id: key, ok: isTrue, motivo: reason },
  terminal_datos: { term_id: key, texto: text },
  terminal_cerrada: { term_id: key },
  token_nuevo: { token: text, expira_ms: num },
  // Only a stated failure is one.
  fin: { ok: (v) => v !== false, motivo: reason },
};

const isTag = (t: unknown): t is EventTag => typeof t === 'string' && Object.prototype.hasOwnProperty.call(READERS, t);

/** One message of the progress channel as a typed event; null for anything that is not one of them. */
export function decodeEvent(raw: unknown): SessionEvent | null {
  if (!isObj(raw) || !isTag(raw.tipo)) return null;
  // Each tag's readers make its own member; looked up by a tag of the union, that pairing is lost.
  const readers = READERS[raw.tipo] as Readers<Raw>;
  return { tipo: raw.tipo, ...fields(readers, raw) } as SessionEvent;
}
