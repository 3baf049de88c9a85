// A connection's progress events applied to the app state: the view of the connection flow, the
// banner, and the fields of the device's session.
import { dropSession, enterSessionView, findSession, upsertSession, withClip } from './app';
import type { Aviso, Paso, SessionEvent, Transferencia, Tunel, Verificar } from './events';
import type { AppState, Decision, UiDevice, UiSession } from './types';

const TERMINAL_MAX = 200_000;

/** Compile-time proof that a switch took every tag; at run time the state stays as it was. */
const unhandled = <S>(_: never, state: S): S => state;

function stepChanged(state: AppState, ev: Paso, id: string): AppState {
  const v = state.view;
  if (v.name !== 'connecting' || v.device.deviceId !== id) return state;
  const steps = v.steps.map((s) => (s.id === ev.id ? { ...s, state: ev.estado, detail: ev.detalle ?? s.detail } : s));
  return { ...state, view: { ...v, steps } };
}

function verifyView(state: AppState, ev: Verificar, device: UiDevice): AppState {
  const stored = state.devices.find((d) => d.deviceId === device.deviceId)?.fingerprint ?? device.fingerprint ?? '';
  const decision: Decision =
    ev.decision === 'changed' ? { kind: 'changed', pinned: stored } : ev.decision === 'known' ? { kind: 'pinned' } : { kind: 'unknown' };
  return { ...state, view: { name: 'verify', device, fingerprint: ev.fingerprint, sas: ev.sas, decision } };
}

/** The session's word on why a connection was lost; its reconnecting overlay says it. */
export const LOSS_NOTICE = 'CONEXION_PERDIDA';

// How the session starts each sentence about a monitor whose pictures cannot be shown.
const isAbout = (why: string, monitor: string) => why.startsWith(`La imagen de la pantalla ${monitor} no se puede mostrar`);

function notice(state: AppState, ev: Aviso, device: UiDevice): AppState {
  if (ev.codigo === LOSS_NOTICE) return upsertSession(state, device, { motivoCorte: ev.mensaje });
  if (ev.codigo === 'VIDEO_STOPPED') {
    const next = upsertSession(state, device, { hayImagen: false, videoCaido: true });
    return {
      ...next,
      banner: `El video de ${device.name} se cortó y no vuelve solo. La terminal sigue andando: sirve para ver qué pasó y arreglarlo.`,
    };
  }
  if (ev.codigo === 'VIDEO_UNDECODABLE') {
    // Said where the picture would be; the same sentence twice is kept once.
    const why = ev.mensaje;
    const next = upsertSession(state, device, (s) => ({
      imagenIlegible: s.imagenIlegible.includes(why) ? s.imagenIlegible : [...s.imagenIlegible, why].slice(-8),
    }));
    // With another monitor already painting there is no placeholder to say it in.
    return findSession(state, device.deviceId)?.hayImagen ? { ...next, banner: why } : next;
  }
  return { ...state, banner: `${device.name}: ${ev.mensaje}` };
}

// A tunnel's result replaces its row by id, else the pending row of its local port.
function tunnelRows(s: UiSession, ev: Tunel): Partial<UiSession> {
  const row = {
    id: ev.tunnel_id,
    localPort: ev.local_port,
    destino: ev.destino,
    estado: ev.ok ? ('abierto' as const) : ('error' as const),
    motivo: ev.motivo,
  };
  let i = s.tuneles.findIndex((t) => t.id === row.id);
  if (i < 0) i = s.tuneles.findIndex((t) => t.estado === 'abriendo' && t.localPort === row.localPort);
  return { tuneles: i >= 0 ? s.tuneles.map((t, j) => (j === i ? row : t)) : [...s.tuneles, row] };
}

// Later reports of a transfer may leave out its name and total: the known ones stay.
function transferRows(s: UiSession, ev: Transferencia): Partial<UiSession> {
  const old = s.transferencias.find((t) => t.id === ev.transfer_id);
  const row = {
    id: ev.transfer_id,
    nombre: ev.nombre !== '' ? ev.nombre : old?.nombre ?? '',
    sentido: ev.sentido,
    enviados: ev.enviados,
    total: ev.total !== 0 ? ev.total : old?.total ?? 0,
    estado: ev.estado,
    motivo: ev.motivo,
  };
  return {
    transferencias: old ? s.transferencias.map((t) => (t.id === ev.transfer_id ? row : t)) : [row, ...s.transferencias].slice(0, 50),
  };
}

type ShellEvent = Extract<SessionEvent, { tipo: 'terminal_abierta' | 'terminal_datos' | 'terminal_cerrada' }>;

function shellFields(s: UiSession, ev: ShellEvent): Partial<UiSession> {
  switch (ev.tipo) {
    case 'terminal_abierta':
      return {
        shells: s.shells.map((sh) =>
          sh.termId === ev.term_id ? { ...sh, abierta: ev.ok, motivo: ev.ok ? undefined : ev.motivo ?? '' } : sh,
        ),
      };
    case 'terminal_datos':
      return {
        shells: s.shells.map((sh) => {
          if (sh.termId !== ev.term_id) return sh;
          const salida = sh.salida + ev.texto;
          return { ...sh, salida: salida.length > TERMINAL_MAX ? salida.slice(salida.length - TERMINAL_MAX) : salida };
        }),
      };
    case 'terminal_cerrada': {
      const shells = s.shells.filter((sh) => sh.termId !== ev.term_id);
      const shellActiva = s.shellActiva === ev.term_id ? shells[0]?.termId ?? null : s.shellActiva;
      return { shells, shellActiva };
    }
    default:
      return unhandled(ev, {});
  }
}

// The events that only change fields of the device's session.
type SessionFieldEvent =
  | ShellEvent
  | Extract<
      SessionEvent,
      { tipo: 'video_no_vuelve' | 'reconectando' | 'formato' | 'portapapeles' | 'tunel' | 'metricas' | 'listado' | 'transferencia' | 'ruta' }
    >;

function sessionFields(s: UiSession, ev: SessionFieldEvent, now: number): Partial<UiSession> {
  switch (ev.tipo) {
    case 'video_no_vuelve':
      return { videoCaido: true };
    case 'reconectando':
      return {
        hayImagen: false,
        reconectando: { intento: ev.intento, maxIntentos: ev.max_intentos, proximoEn: ev.proximo_en_s, motivo: s.motivoCorte ?? undefined },
        motivoCorte: null,
      };
    case 'formato':
      // The monitor decodes: what was said about it not showing is over.
      return { hayImagen: true, reconectando: null, imagenIlegible: s.imagenIlegible.filter((why) => !isAbout(why, ev.monitor)) };
    case 'portapapeles':
      return { clipHistorial: withClip(s, ev.texto, 'recibido', now) };
    case 'tunel':
      return tunnelRows(s, ev);
    case 'metricas':
      return { metricasHost: ev.informe };
    case 'listado':
      return { carpeta: { ruta: ev.ruta, entradas: ev.entradas } };
    case 'transferencia':
      return transferRows(s, ev);
    case 'ruta':
      return { red: { via: ev.via, rttMs: ev.rtt_ms, jitterMs: ev.jitter_ms, perdida: ev.perdida, candidatos: ev.candidatos } };
    case 'terminal_abierta':
    case 'terminal_datos':
    case 'terminal_cerrada':
      return shellFields(s, ev);
    default:
      return unhandled(ev, {});
  }
}

/** One progress event of `device`'s connection applied to the latest state. */
export function applyEvent(state: AppState, ev: SessionEvent, device: UiDevice, now: number): AppState {
  const id = device.deviceId;
  switch (ev.tipo) {
    case 'paso':
      return stepChanged(state, ev, id);
    case 'verificar':
      return verifyView(state, ev, device);
    case 'credencial_rechazada':
      return { ...state, view: { name: 'password', device, intentos: ev.intentos_restantes, bloqueado: ev.bloqueado_hasta } };
    case 'lista':
      return enterSessionView(upsertSession(state, device, { info: ev, reconectando: null }), id);
    case 'video':
      return enterSessionView(upsertSession(state, device, { metricas: { paquetes: ev.paquetes, bytes: ev.bytes } }), id);
    case 'aviso':
      return notice(state, ev, device);
    case 'fin': {
      const motivo = ev.motivo ?? '';
      return dropSession(!ev.ok && motivo !== '' ? { ...state, banner: motivo } : state, id);
    }
    // The app keeps a new token itself and does not pass it on; should one come, nothing shows it.
    case 'token_nuevo':
      return state;
    case 'formato': {
      const next = upsertSession(state, device, (s) => sessionFields(s, ev, now));
      return next.banner !== null && isAbout(next.banner, ev.monitor) ? { ...next, banner: null } : next;
    }
    case 'video_no_vuelve':
    case 'reconectando':
    case 'portapapeles':
    case 'tunel':
    case 'metricas':
    case 'listado':
    case 'transferencia':
    case 'ruta':
    case 'terminal_abierta':
    case 'terminal_datos':
    case 'terminal_cerrada':
      return upsertSession(state, device, (s) => sessionFields(s, ev, now));
    default:
      return unhandled(ev, state);
  }
}
