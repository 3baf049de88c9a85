import { describe, expect, it } from 'vitest';
import { dropSession, findSession, initialState, initialSteps, openPasswordFor, upsertSession, wakeIntermediary } from './app';
import { decodeEvent } from './events';
import { applyEvent } from './progress';
import type { AppState, UiDevice } from './types';

const pc: UiDevice = { deviceId: '905114267', name: 'PC Oficina', favorite: true, online: false, fingerprint: 'AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99' };
const nb: UiDevice = { deviceId: '418002733', name: 'Notebook', favorite: false, online: false };

const base = (): AppState => ({ ...initialState(true, 0), devices: [pc, nb] });
const connecting = (d: UiDevice, s = base()): AppState => ({ ...s, view: { name: 'connecting', device: d, steps: initialSteps() } });
// A message of the progress channel as the connection takes it: decoded once, dropped when it is no event, then applied.
const take = (s: AppState, raw: unknown, d: UiDevice): AppState => {
  const ev = decodeEvent(raw);
  return ev === null ? s : applyEvent(s, ev, d, 1000);
};
const run = (s: AppState, d: UiDevice, evs: Record<string, unknown>[]) => evs.reduce((st, ev) => take(st, ev, d), s);
const lista = { tipo: 'lista', monitors: [{ id: 'm1', name: 'DISPLAY1', x: 0, y: 0, width: 1920, height: 1080, primary: true, track_id: 't1' }], active_monitor: 'm1', quality: { bitrate_kbps: 4000, fps: 30 } };

describe('a whole connection', () => {
  it('steps, verification, ready, picture, then fin with the history re-read left to the caller', () => {
    let s = connecting(pc);
    s = run(s, pc, [
      { tipo: 'paso', id: 'signaling', estado: 'done' },
      { tipo: 'paso', id: 'p2p', estado: 'active', detalle: 'probando' },
      { tipo: 'ruta', via: 'p2p', rtt_ms: 12.5, jitter_ms: null, perdida: 0, candidatos: [{ tipo: 'prflx', direccion: '1.2.3.4:5', protocolo: 'udp', activo: true }] },
    ]);
    expect(s.view.name).toBe('connecting');
    if (s.view.name === 'connecting') {
      expect(s.view.steps.map((x) => x.state)).toEqual(['done', 'active', 'pending', 'pending']);
      expect(s.view.steps[1].detail).toBe('probando');
    }
    // The first "ruta" creates the session (and its tab) while the user still sees the steps.
    expect(s.sessions.length).toBe(1);
    expect(findSession(s, pc.deviceId)!.red!.candidatos[0].tipo).toBe('host');
    s = run(s, pc, [{ tipo: 'verificar', fingerprint: 'FP', sas: '123 456', decision: 'unknown' }]);
    expect(s.view).toMatchObject({ name: 'verify', fingerprint: 'FP', sas: '123 456', decision: { kind: 'unknown' } });
    s = run(s, pc, [lista]);
    expect(s.view.name).toBe('session');
    expect(s.active).toBe(pc.deviceId);
    s = run(s, pc, [{ tipo: 'formato', monitor: 'm1', width: 1920, height: 1080 }, { tipo: 'video', paquetes: 10, bytes: 2048 }]);
    const sess = findSession(s, pc.deviceId)!;
    expect(sess.hayImagen).toBe(true);
    expect(sess.metricas).toEqual({ paquetes: 10, bytes: 2048 });
    s = run(s, pc, [{ tipo: 'fin', ok: true }]);
    expect(s.sessions).toEqual([]);
    expect(s.view.name).toBe('shell');
    expect(s.banner).toBeNull();
  });

  it('"paso" of another device or outside the connecting view changes nothing', () => {
    const s = connecting(nb);
    expect(run(s, pc, [{ tipo: 'paso', id: 'signaling', estado: 'done' }])).toBe(s);
    const shell = base();
    expect(run(shell, pc, [{ tipo: 'paso', id: 'signaling', estado: 'done' }])).toBe(shell);
  });

  it('decisions map to kinds; changed keeps the stored fingerprint', () => {
    const s = connecting(pc);
    expect(run(s, pc, [{ tipo: 'verificar', fingerprint: 'X', sas: '', decision: 'known' }]).view).toMatchObject({ decision: { kind: 'pinned' } });
    expect(run(s, pc, [{ tipo: 'verificar', fingerprint: 'X', sas: '', decision: 'changed' }]).view).toMatchObject({ decision: { kind: 'changed', pinned: pc.fingerprint } });
    expect(run(connecting(nb), nb, [{ tipo: 'verificar', fingerprint: 'X', sas: '', decision: 'changed' }]).view).toMatchObject({ decision: { kind: 'changed', pinned: '' } });
    expect(run(s, pc, [{ tipo: 'verificar', fingerprint: 'X', sas: '', decision: 'rare' }]).view).toMatchObject({ decision: { kind: 'unknown' } });
  });
});

describe('reconnection', () => {
  it('"reconectando" drops the image and "formato" or "lista" ends the retry', () => {
    let s = run(connecting(pc), pc, [lista, { tipo: 'formato' }]);
    s = run(s, pc, [{ tipo: 'reconectando', intento: 2, max_intentos: 5, proximo_en_s: 4 }]);
    let sess = findSession(s, pc.deviceId)!;
    expect(sess.hayImagen).toBe(false);
    expect(sess.reconectando).toEqual({ intento: 2, maxIntentos: 5, proximoEn: 4 });
    s = run(s, pc, [{ tipo: 'video_no_vuelve', intento: 3 }, { tipo: 'formato' }]);
    sess = findSession(s, pc.deviceId)!;
    expect(sess.reconectando).toBeNull();
    expect(sess.hayImagen).toBe(true);
    expect(sess.videoCaido).toBe(true);
    s = run(s, pc, [{ tipo: 'reconectando', intento: 1, max_intentos: 5, proximo_en_s: 0 }, lista]);
    expect(findSession(s, pc.deviceId)!.reconectando).toBeNull();
  });

  it('VIDEO_STOPPED clears the image and sets its banner; other notices only the banner', () => {
    let s = run(connecting(pc), pc, [lista, { tipo: 'formato' }, { tipo: 'aviso', codigo: 'VIDEO_STOPPED', mensaje: 'x' }]);
    expect(findSession(s, pc.deviceId)).toMatchObject({ hayImagen: false, videoCaido: true });
    expect(s.banner).toBe('El video de PC Oficina se cortó y no vuelve solo. La terminal sigue andando: sirve para ver qué pasó y arreglarlo.');
    s = run(base(), nb, [{ tipo: 'aviso', codigo: 'OTRO', mensaje: '<b>hola</b>' }]);
    expect(s.banner).toBe('Notebook: <b>hola</b>');
    expect(s.sessions).toEqual([]);
  });

  it('a monitor that decodes again clears what was said about it, here and in the banner', () => {
    const about = (m: string) => ({ tipo: 'aviso', codigo: 'VIDEO_UNDECODABLE', mensaje: `La imagen de la pantalla ${m} no se puede mostrar: x` });
    let s = run(connecting(pc), pc, [lista, about('0'), about('1')]);
    expect(findSession(s, pc.deviceId)!.imagenIlegible).toHaveLength(2);
    s = run(s, pc, [{ tipo: 'formato', monitor: '0', width: 640, height: 360 }]);
    expect(findSession(s, pc.deviceId)!.imagenIlegible).toEqual([about('1').mensaje]);
    // Said in the banner while another monitor painted; gone with that monitor's next picture.
    s = run(s, pc, [about('0')]);
    expect(s.banner).toBe(about('0').mensaje);
    s = run(s, pc, [{ tipo: 'formato', monitor: '1', width: 640, height: 360 }]);
    expect(s.banner).toBe(about('0').mensaje);
    s = run(s, pc, [{ tipo: 'formato', monitor: '0', width: 640, height: 360 }]);
    expect(s.banner).toBeNull();
    expect(findSession(s, pc.deviceId)!.imagenIlegible).toEqual([]);
  });

  it('the loss notice goes with the next "reconectando" only, and shows nowhere else', () => {
    const loss = { tipo: 'aviso', codigo: 'CONEXION_PERDIDA', mensaje: 'el canal vostel/control perdió un mensaje del equipo' };
    const again = (intento: number) => ({ tipo: 'reconectando', intento, max_intentos: 5, proximo_en_s: 4 });
    let s = run(connecting(pc), pc, [lista, { tipo: 'formato' }, loss, again(1)]);
    expect(findSession(s, pc.deviceId)!.reconectando).toEqual({ intento: 1, maxIntentos: 5, proximoEn: 4, motivo: loss.mensaje });
    expect(s.banner).toBeNull();
    // A reconnection reported without a reason does not repeat the last one.
    s = run(s, pc, [again(2)]);
    expect(findSession(s, pc.deviceId)!.reconectando!.motivo).toBeUndefined();
  });

  it('VIDEO_UNDECODABLE keeps each reason for the placeholder, and goes to the banner once a monitor paints', () => {
    const why = { tipo: 'aviso', codigo: 'VIDEO_UNDECODABLE', mensaje: 'La imagen de la pantalla 0 no se puede mostrar: x' };
    let s = run(connecting(pc), pc, [lista, why, why]);
    expect(findSession(s, pc.deviceId)!.imagenIlegible).toEqual([why.mensaje]);
    expect(s.banner).toBeNull();
    s = run(s, pc, [{ tipo: 'formato' }, { ...why, mensaje: 'La imagen de la pantalla 1 no se puede mostrar: y' }]);
    expect(findSession(s, pc.deviceId)!.imagenIlegible).toHaveLength(2);
    expect(s.banner).toBe('La imagen de la pantalla 1 no se puede mostrar: y');
  });
});

describe('refusal and early endings', () => {
  it('a rejected credential returns to the password view from any view, with attempts and lock', () => {
    let s = run(connecting(pc), pc, [{ tipo: 'credencial_rechazada', intentos_restantes: 0 }]);
    expect(s.view).toEqual({ name: 'password', device: pc, intentos: 0, bloqueado: undefined });
    s = run({ ...base(), view: { name: 'shell' } }, pc, [{ tipo: 'credencial_rechazada', intentos_restantes: 2, bloqueado_hasta: 5000 }]);
    expect(s.view).toMatchObject({ name: 'password', intentos: 2, bloqueado: 5000 });
    expect(s.sessions).toEqual([]);
  });

  it('the refused session still streaming video leaves the password view where it is', () => {
    const s = run(connecting(pc), pc, [
      { tipo: 'credencial_rechazada', intentos_restantes: 2 },
      { tipo: 'video', paquetes: 40, bytes: 9000 },
      { tipo: 'formato', monitor: 'm1', width: 320, height: 240 },
    ]);
    expect(s.view).toMatchObject({ name: 'password', intentos: 2 });
  });

  it('"fin" before "lista": back to the shell with the reason, no tab ever', () => {
    const s = run(connecting(pc), pc, [{ tipo: 'paso', id: 'signaling', estado: 'failed', detalle: 'no' }, { tipo: 'fin', ok: false, motivo: 'el equipo no responde' }]);
    expect(s.view.name).toBe('shell');
    expect(s.banner).toBe('el equipo no responde');
    expect(s.sessions).toEqual([]);
  });

  it('"fin" with ok false and an empty reason leaves the banner alone', () => {
    const s = run({ ...connecting(pc), banner: 'antes' }, pc, [{ tipo: 'fin', ok: false, motivo: '' }]);
    expect(s.banner).toBe('antes');
  });
});

describe('dropSession', () => {
  const two = () => {
    let s = run(connecting(pc), pc, [lista]);
    s = upsertSession(s, nb, {});
    return s;
  };
  it('a background session ending leaves the user on the session shown', () => {
    const s = dropSession(two(), nb.deviceId);
    expect(s.view.name).toBe('session');
    expect(s.active).toBe(pc.deviceId);
  });
  it('from any other view the first remaining session is shown, else the shell', () => {
    let s: AppState = { ...two(), view: { name: 'terminal' } };
    s = dropSession(s, nb.deviceId);
    expect(s.view.name).toBe('session');
    expect(s.active).toBe(pc.deviceId);
    s = dropSession(s, pc.deviceId);
    expect(s.view.name).toBe('shell');
    expect(s.active).toBeNull();
  });
  it('the active session ending shows the next one', () => {
    const s = dropSession(two(), pc.deviceId);
    expect(s.active).toBe(nb.deviceId);
  });
});

describe('session fields from events', () => {
  const live = () => run(connecting(pc), pc, [lista]);

  it('two terminal outputs before a redraw both land, in order, cut to the last 200,000', () => {
    let s = upsertSession(live(), pc, { shells: [{ termId: 't1', salida: '', elevada: false, abierta: false }], shellActiva: 't1' });
    s = run(s, pc, [{ tipo: 'terminal_abierta', term_id: 't1', ok: true }, { tipo: 'terminal_datos', term_id: 't1', texto: 'a' }, { tipo: 'terminal_datos', term_id: 't1', texto: 'b' }]);
    expect(findSession(s, pc.deviceId)!.shells[0]).toMatchObject({ salida: 'ab', abierta: true });
    s = run(s, pc, [{ tipo: 'terminal_datos', term_id: 't1', texto: 'x'.repeat(200_000) }]);
    const out = findSession(s, pc.deviceId)!.shells[0].salida;
    expect(out.length).toBe(200_000);
    expect(out.startsWith('x')).toBe(true);
  });

  it('a shell failing to open keeps its reason; a closed active shell hands over to the first left', () => {
    let s = upsertSession(live(), pc, {
      shells: [
        { termId: 't1', salida: '', elevada: false, abierta: true },
        { termId: 't2', salida: '', elevada: true, abierta: false },
      ],
      shellActiva: 't2',
    });
    s = run(s, pc, [{ tipo: 'terminal_abierta', term_id: 't2', ok: false, motivo: 'sin permiso' }]);
    expect(findSession(s, pc.deviceId)!.shells[1].motivo).toBe('sin permiso');
    s = run(s, pc, [{ tipo: 'terminal_cerrada', term_id: 't2' }]);
    expect(findSession(s, pc.deviceId)).toMatchObject({ shellActiva: 't1' });
    s = run(s, pc, [{ tipo: 'terminal_cerrada', term_id: 't1' }]);
    expect(findSession(s, pc.deviceId)).toMatchObject({ shells: [], shellActiva: null });
  });

  it('a transfer keeps the known name and total, updates in place, newest first, 50 at most', () => {
    let s = run(live(), pc, [
      { tipo: 'transferencia', transfer_id: 'a', nombre: 'a.bin', sentido: 'baja', enviados: 0, total: 100, estado: 'en_curso' },
      { tipo: 'transferencia', transfer_id: 'b', nombre: 'b.bin', sentido: 'sube', enviados: 0, total: 10, estado: 'en_curso' },
      { tipo: 'transferencia', transfer_id: 'a', nombre: '', sentido: 'baja', enviados: 50, total: 0, estado: 'en_curso' },
    ]);
    expect(findSession(s, pc.deviceId)!.transferencias.map((t) => [t.id, t.nombre, t.total, t.enviados])).toEqual([
      ['b', 'b.bin', 10, 0],
      ['a', 'a.bin', 100, 50],
    ]);
    for (let i = 0; i < 60; i++) s = run(s, pc, [{ tipo: 'transferencia', transfer_id: `n${i}`, nombre: 'x', sentido: 'baja', enviados: 0, total: 0, estado: 'en_curso' }]);
    const rows = findSession(s, pc.deviceId)!.transferencias;
    expect(rows.length).toBe(50);
    expect(rows[0].id).toBe('n59');
  });

  it('a tunnel result replaces its pending row by port; a second result by id', () => {
    let s = upsertSession(live(), pc, { tuneles: [{ id: 'pendiente-15432', localPort: 15432, destino: 'db:5432', estado: 'abriendo' }] });
    s = run(s, pc, [{ tipo: 'tunel', tunnel_id: 'tn1', local_port: 15432, destino: 'db:5432', ok: true }]);
    expect(findSession(s, pc.deviceId)!.tuneles).toEqual([{ id: 'tn1', localPort: 15432, destino: 'db:5432', estado: 'abierto', motivo: undefined }]);
    s = run(s, pc, [
      { tipo: 'tunel', tunnel_id: 'tn1', local_port: 15432, destino: 'db:5432', ok: false, motivo: 'cerrado' },
      { tipo: 'tunel', tunnel_id: 'tn2', local_port: 9999, destino: 'x:1', ok: false },
    ]);
    expect(findSession(s, pc.deviceId)!.tuneles.map((t) => [t.id, t.estado])).toEqual([
      ['tn1', 'error'],
      ['tn2', 'error'],
    ]);
  });

  it('received clipboard texts go first, 100 kept', () => {
    let s = live();
    for (let i = 0; i < 101; i++) s = run(s, pc, [{ tipo: 'portapapeles', texto: `t${i}` }]);
    const h = findSession(s, pc.deviceId)!.clipHistorial;
    expect(h.length).toBe(100);
    expect(h[0]).toMatchObject({ texto: 't100', sentido: 'recibido' });
    expect(h[99].texto).toBe('t1');
  });

  it('listing, host metrics, unknown events', () => {
    let s = run(live(), pc, [
      { tipo: 'listado', ruta: 'C:\\', entradas: [{ name: 'Users', is_dir: true }] },
      { tipo: 'metricas', informe: { rtt_ms: 30 } },
      { tipo: 'algo_nuevo' },
    ]);
    expect(findSession(s, pc.deviceId)).toMatchObject({ carpeta: { ruta: 'C:\\', entradas: [{ name: 'Users', is_dir: true }] }, metricasHost: { rtt_ms: 30 } });
    s = run(s, pc, [{ tipo: 'listado', ruta: '/x', entradas: 'not a list' }]);
    expect(findSession(s, pc.deviceId)!.carpeta.entradas).toEqual([]);
  });

  it('"lista" or "video" of a background connection does not pull the user away', () => {
    const s = run({ ...base(), view: { name: 'shell' } }, pc, [lista, { tipo: 'video', paquetes: 1, bytes: 1 }]);
    expect(s.view.name).toBe('shell');
    expect(s.sessions.length).toBe(1);
  });

  it('the canvases map outlives every update of its session', () => {
    const s1 = live();
    const m = findSession(s1, pc.deviceId)!.canvases;
    const s2 = run(s1, pc, [{ tipo: 'formato' }, { tipo: 'video', paquetes: 1, bytes: 1 }]);
    expect(findSession(s2, pc.deviceId)!.canvases).toBe(m);
  });
});

describe('events that change nothing, or little', () => {
  it('a message that is no event, an unknown one and a new token leave the very same state', () => {
    const s = run(connecting(pc), pc, [lista]);
    for (const raw of [null, 'fin', [{ tipo: 'fin', ok: false, motivo: 'x' }], { ok: false }, { tipo: 'algo_nuevo' }, { tipo: 'token_nuevo', token: 't', expira_ms: 1 }])
      expect(take(s, raw, pc)).toBe(s);
  });

  it('a step reported again without a detail keeps the one it had', () => {
    const s = run(connecting(pc), pc, [
      { tipo: 'paso', id: 'relay', estado: 'active', detalle: 'turn:10.0.0.1' },
      { tipo: 'paso', id: 'relay', estado: 'done' },
    ]);
    expect(s.view).toMatchObject({ steps: [{}, {}, { state: 'done', detail: 'turn:10.0.0.1' }, {}] });
  });

  it('"fin" without ok false is no failure: no banner, whatever its reason', () => {
    const s = run(connecting(pc), pc, [lista, { tipo: 'fin', motivo: 'cerrado por el usuario' }]);
    expect(s.sessions).toEqual([]);
    expect(s.banner).toBeNull();
  });

  it('a route lands under the names the views read, unmeasured figures as null', () => {
    const s = run(connecting(pc), pc, [{ tipo: 'ruta', via: 'relay', local: 'a', remoto: 'b', rtt_ms: 80.5, jitter_ms: null, perdida: 0.02, candidatos: [] }]);
    expect(findSession(s, pc.deviceId)!.red).toEqual({ via: 'relay', rttMs: 80.5, jitterMs: null, perdida: 0.02, candidatos: [] });
  });

  it('a shell refused without a reason has an empty one, which the view words by itself', () => {
    let s = upsertSession(run(connecting(pc), pc, [lista]), pc, { shells: [{ termId: 't1', salida: '', elevada: false, abierta: false }], shellActiva: 't1' });
    s = run(s, pc, [{ tipo: 'terminal_abierta', term_id: 't1', ok: false }]);
    expect(findSession(s, pc.deviceId)!.shells[0]).toMatchObject({ abierta: false, motivo: '' });
  });
});

describe('openPasswordFor and wake-up intermediary', () => {
  it('an unknown id becomes a new device named by its grouped id; the banner goes', () => {
    const s = openPasswordFor({ ...base(), banner: 'x' }, '111 222 333');
    expect(s.view).toEqual({ name: 'password', device: { deviceId: '111222333', name: '111 222 333', favorite: false, online: false } });
    expect(s.banner).toBeNull();
    expect(openPasswordFor(base(), '905114267').view).toMatchObject({ device: pc });
  });

  it('the first other device of the same group, no group counting as one group', () => {
    const a = { ...nb, deviceId: '1', group: 'G' };
    const b = { ...nb, deviceId: '2', group: 'G' };
    const c = { ...nb, deviceId: '3' };
    const d = { ...nb, deviceId: '4' };
    expect(wakeIntermediary([a, b, c, d], a)?.deviceId).toBe('2');
    expect(wakeIntermediary([a, b, c, d], c)?.deviceId).toBe('4');
    expect(wakeIntermediary([a, c], a)).toBeUndefined();
  });
});

describe('malformed values from the device', () => {
  it('sizes and times of a listing come as decimal text or numbers', () => {
    const s = run(connecting(pc), pc, [
      { tipo: 'listado', ruta: '/', entradas: [{ name: 'a', size: '1048576', modified: '1700000000000' }, { name: 'b', size: 12 }, { name: 'c', size: '-3' }] },
    ]);
    expect(findSession(s, pc.deviceId)!.carpeta.entradas!.map((e) => [e.size, e.modified])).toEqual([[1048576, 1700000000000], [12, null], [undefined, null]]);
  });

  it('are reduced to the shapes the views draw', () => {
    let s = run(connecting(pc), pc, [
      { tipo: 'lista', monitors: { not: 'a list' }, quality: 'alta', active_monitor: 7 },
      { tipo: 'listado', ruta: 5, entradas: [null, 3, { name: 42, is_dir: 'yes', size: 'big' }] },
      { tipo: 'metricas', informe: [1, 2] },
    ]);
    const sess = findSession(s, pc.deviceId)!;
    expect(sess.info).toMatchObject({ monitors: [], quality: undefined, active_monitor: undefined });
    expect(sess.carpeta).toEqual({ ruta: '5', entradas: [{ name: '42', is_dir: false, size: undefined, modified: null }] });
    expect(sess.metricasHost).toMatchObject({ rtt_ms: undefined, fps: undefined });
    s = run(s, pc, [{ tipo: 'lista', monitors: [{ id: 'm', width: 'x', track_id: 5 }, 'junk'] }]);
    expect(findSession(s, pc.deviceId)!.info!.monitors).toEqual([{ id: 'm', name: '', x: 0, y: 0, width: 0, height: 0, primary: false, track_id: '5' }]);
  });
});
