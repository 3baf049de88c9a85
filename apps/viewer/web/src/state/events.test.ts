import { describe, expect, it } from 'vitest';
import { decodeEvent, type SessionEvent } from './events';

// Each event as the back end writes it (keys in its order, absent optionals left out), and what the page reads.
const WRITTEN: [string, SessionEvent][] = [
  ['{"tipo":"paso","id":"signaling","estado":"done"}', { tipo: 'paso', id: 'signaling', estado: 'done' }],
  ['{"tipo":"paso","id":"p2p","estado":"failed","detalle":"sin respuesta"}', { tipo: 'paso', id: 'p2p', estado: 'failed', detalle: 'sin respuesta' }],
  ['{"tipo":"verificar","fingerprint":"AA:BB","sas":"123 456","decision":"changed"}', { tipo: 'verificar', fingerprint: 'AA:BB', sas: '123 456', decision: 'changed' }],
  [
    '{"tipo":"lista","monitors":[{"id":"1","name":"DISPLAY1","x":-1280,"y":0,"width":1280,"height":1024,"primary":true,"track_id":"v1"}],"active_monitor":"1","quality":{"bitrate_kbps":4000,"fps":30,"codec":"h264","hardware":false,"adaptive":true},"host_name":"pc","platform":"windows"}',
    {
      tipo: 'lista',
      monitors: [{ id: '1', name: 'DISPLAY1', x: -1280, y: 0, width: 1280, height: 1024, primary: true, track_id: 'v1' }],
      active_monitor: '1',
      quality: { bitrate_kbps: 4000, fps: 30, codec: 'h264', hardware: false, adaptive: true },
      host_name: 'pc',
      platform: 'windows',
    },
  ],
  ['{"tipo":"lista","monitors":[],"active_monitor":"","quality":null,"host_name":"","platform":""}', { tipo: 'lista', monitors: [], active_monitor: '', host_name: '', platform: '' }],
  ['{"tipo":"video","paquetes":120,"bytes":256000}', { tipo: 'video', paquetes: 120, bytes: 256000 }],
  ['{"tipo":"video_no_vuelve","intento":3}', { tipo: 'video_no_vuelve', intento: 3 }],
  ['{"tipo":"reconectando","intento":2,"max_intentos":5,"proximo_en_s":8}', { tipo: 'reconectando', intento: 2, max_intentos: 5, proximo_en_s: 8 }],
  ['{"tipo":"formato","monitor":"1","width":1920,"height":1080}', { tipo: 'formato', monitor: '1', width: 1920, height: 1080 }],
  ['{"tipo":"credencial_rechazada","intentos_restantes":2}', { tipo: 'credencial_rechazada', intentos_restantes: 2 }],
  ['{"tipo":"credencial_rechazada","intentos_restantes":0,"bloqueado_hasta":1700000000000}', { tipo: 'credencial_rechazada', intentos_restantes: 0, bloqueado_hasta: 1700000000000 }],
  ['{"tipo":"portapapeles","texto":"a\\"b\\n"}', { tipo: 'portapapeles', texto: 'a"b\n' }],
  ['{"tipo":"tunel","tunnel_id":"tn_1","local_port":15432,"destino":"db:5432","ok":true}', { tipo: 'tunel', tunnel_id: 'tn_1', local_port: 15432, destino: 'db:5432', ok: true }],
  ['{"tipo":"tunel","tunnel_id":"","local_port":8080,"destino":"::1:22","ok":false,"motivo":"no"}', { tipo: 'tunel', tunnel_id: '', local_port: 8080, destino: '::1:22', ok: false, motivo: 'no' }],
  ['{"tipo":"aviso","codigo":"VIDEO_STOPPED","mensaje":"el video se cortó"}', { tipo: 'aviso', codigo: 'VIDEO_STOPPED', mensaje: 'el video se cortó' }],
  [
    '{"tipo":"metricas","informe":{"rtt_ms":23.5,"codec":"h264","hardware":true,"bitrate_kbps":5800,"fps":29,"width":1920,"height":1080,"frames_dropped":3}}',
    { tipo: 'metricas', informe: { rtt_ms: 23.5, codec: 'h264', hardware: true, bitrate_kbps: 5800, fps: 29, width: 1920, height: 1080, frames_dropped: 3 } },
  ],
  [
    '{"tipo":"listado","ruta":"C:\\\\Users","entradas":[{"name":"a.txt","is_dir":false,"size":"18446744073709551615","modified":"1700000000000"},{"name":"docs","is_dir":true}]}',
    {
      tipo: 'listado',
      ruta: 'C:\\Users',
      entradas: [
        { name: 'a.txt', is_dir: false, size: 18446744073709551615, modified: 1700000000000 },
        { name: 'docs', is_dir: true, modified: null },
      ],
    },
  ],
  [
    '{"tipo":"transferencia","transfer_id":"t_1","nombre":"a.txt","sentido":"baja","enviados":0,"total":100,"estado":"en_curso"}',
    { tipo: 'transferencia', transfer_id: 't_1', nombre: 'a.txt', sentido: 'baja', enviados: 0, total: 100, estado: 'en_curso' },
  ],
  [
    '{"tipo":"transferencia","transfer_id":"t_2","nombre":"","sentido":"sube","enviados":5,"total":0,"estado":"error","motivo":"disco lleno"}',
    { tipo: 'transferencia', transfer_id: 't_2', nombre: '', sentido: 'sube', enviados: 5, total: 0, estado: 'error', motivo: 'disco lleno' },
  ],
  [
    '{"tipo":"ruta","via":"relay","local":"127.0.0.1:5000","remoto":"127.0.0.1:6000","rtt_ms":null,"jitter_ms":1.5,"perdida":0.0,"candidatos":[{"tipo":"relay","direccion":"10.0.0.1:3478","protocolo":"udp","activo":true},{"tipo":"srflx","direccion":"1.2.3.4:5","protocolo":"tcp","activo":false}]}',
    {
      tipo: 'ruta',
      via: 'relay',
      local: '127.0.0.1:5000',
      remoto: '127.0.0.1:6000',
      rtt_ms: null,
      jitter_ms: 1.5,
      perdida: 0,
      candidatos: [
        { tipo: 'relay', direccion: '10.0.0.1:3478', protocolo: 'udp', activo: true },
        { tipo: 'srflx', direccion: '1.2.3.4:5', protocolo: 'tcp', activo: false },
      ],
    },
  ],
  ['{"tipo":"terminal_abierta","term_id":"t1","ok":true}', { tipo: 'terminal_abierta', term_id: 't1', ok: true }],
  ['{"tipo":"terminal_abierta","term_id":"t2","ok":false,"motivo":"sin permiso"}', { tipo: 'terminal_abierta', term_id: 't2', ok: false, motivo: 'sin permiso' }],
  ['{"tipo":"terminal_datos","term_id":"t1","texto":"$ ls\\r\\n"}', { tipo: 'terminal_datos', term_id: 't1', texto: '$ ls\r\n' }],
  ['{"tipo":"terminal_cerrada","term_id":"t1"}', { tipo: 'terminal_cerrada', term_id: 't1' }],
  ['{"tipo":"token_nuevo","token":"tok","expira_ms":1700000000000}', { tipo: 'token_nuevo', token: 'tok', expira_ms: 1700000000000 }],
  ['{"tipo":"fin","ok":true}', { tipo: 'fin', ok: true }],
  ['{"tipo":"fin","ok":false,"motivo":"se cortó la conexión"}', { tipo: 'fin', ok: false, motivo: 'se cortó la conexión' }],
];

describe('decodeEvent', () => {
  it.each(WRITTEN)('%s', (json, typed) => {
    expect(decodeEvent(JSON.parse(json))).toEqual(typed);
  });

  it.each([
    ['null', null],
    ['a text', 'fin'],
    ['a number', 7],
    ['an array', [{ tipo: 'fin', ok: false, motivo: 'x' }]],
    ['no tipo', { ok: false, motivo: 'x' }],
    ['a tipo that is no text', { tipo: ['fin'] }],
    ['an unknown tipo', { tipo: 'algo_nuevo' }],
    ['a tipo in another case', { tipo: 'FIN', ok: false }],
    // Names every object has must not pass for tags.
    ['an object property as tipo', { tipo: 'toString' }],
    ['a prototype name as tipo', { tipo: '__proto__' }],
  ])('is no event: %s', (_, raw) => {
    expect(decodeEvent(raw)).toBeNull();
  });

  // A field of the wrong type costs that field, never the event: it reads as the page always read it.
  it.each<[string, unknown, Partial<SessionEvent>]>([
    ['text fields take what is written as text', { tipo: 'paso', id: 'signaling', estado: 3, detalle: 4 }, { estado: '3', detalle: undefined }],
    ['absent text is empty', { tipo: 'verificar' }, { fingerprint: '', sas: '', decision: '' }],
    ['a value compared with known texts matches none unless it is one', { tipo: 'aviso', codigo: ['VIDEO_STOPPED'], mensaje: null }, { codigo: '', mensaje: '' }],
    ['figures that are not finite numbers are null', { tipo: 'ruta', via: 5, rtt_ms: '12', jitter_ms: null, perdida: true }, { via: undefined, rtt_ms: null, jitter_ms: null, perdida: null }],
    ['counts that are not numbers are 0', { tipo: 'video', paquetes: '10', bytes: null }, { paquetes: 0, bytes: 0 }],
    ['a tunnel is open only on ok true', { tipo: 'tunel', ok: 'true', motivo: 7 }, { ok: false, motivo: undefined }],
    ['a shell reason is read as text, absent when left out', { tipo: 'terminal_abierta', term_id: 1, ok: 1, motivo: 7 }, { term_id: '', ok: false, motivo: '7' }],
    ['an end is a failure only on ok false', { tipo: 'fin', ok: 'false', motivo: null }, { ok: true, motivo: undefined }],
    ['an end with no ok at all is no failure', { tipo: 'fin', motivo: 'x' }, { ok: true, motivo: 'x' }],
    ['a lock time that is no number is none', { tipo: 'credencial_rechazada', intentos_restantes: '2', bloqueado_hasta: null }, { intentos_restantes: 0, bloqueado_hasta: undefined }],
    ['report figures of the wrong type are left out', { tipo: 'metricas', informe: { rtt_ms: '30', codec: 5, hardware: 'yes', fps: 29 } }, { informe: { rtt_ms: undefined, codec: undefined, hardware: undefined, fps: 29 } }],
    [
      'candidates: unknown kinds are host, any object is a row, anything else is dropped',
      { tipo: 'ruta', candidatos: [{ tipo: 'prflx', direccion: 5, activo: 'yes' }, [], null, 'x'] },
      {
        candidatos: [
          { tipo: 'host', direccion: '5', protocolo: '', activo: false },
          { tipo: 'host', direccion: '', protocolo: '', activo: false },
        ],
      },
    ],
    ['a list that is not one is empty, its non-objects dropped', { tipo: 'lista', monitors: { id: 'm' }, quality: 'alta' }, { monitors: [], quality: undefined }],
    [
      'monitor fields read as text and numbers, a numeric track id as text',
      { tipo: 'lista', monitors: [{ id: 1, x: '5', primary: 'yes', track_id: 7 }, [], 3] },
      { monitors: [{ id: '1', name: '', x: 0, y: 0, width: 0, height: 0, primary: false, track_id: '7' }] },
    ],
  ])('%s', (_, raw, fields) => {
    const ev = decodeEvent(raw);
    expect(ev).not.toBeNull();
    expect(ev).toMatchObject({ tipo: (raw as { tipo: string }).tipo, ...fields });
  });
});
