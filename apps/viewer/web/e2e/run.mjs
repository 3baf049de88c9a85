import { assert, assertEq, calls, emit, emitFrame, runAll, seeText, test, waitCalls } from './harness.mjs';

const FP = 'D4:71:8A:DC:1F:05:4E:C7:AB:1C:75:C9:83:EF:64:85';
const HOSTILE = '<img src=x onerror="window.__pwned=1">\u0007\u001b[31mPC\u0000';
const ROWS = {
  devices: [
    { id: '905114267', name: 'PC Oficina', fingerprint: FP, favorite: true, group: 'OFICINA', last_seen: Date.now() - 3600_000, online: false, mac: null },
    { id: '418002733', name: 'Notebook Casa', fingerprint: null, favorite: false, group: null, last_seen: Date.now() - 86400_000, online: false, mac: null },
    { id: '777888999', name: 'Servidor', fingerprint: null, favorite: false, group: 'OFICINA', last_seen: null, online: false, mac: '00:1A:2B:3C:4D:5E' },
  ],
  history: [
    { id: 3, device_id: '905114267', device_name: 'PC Oficina', started_at: Date.now() - 3600_000, duration_secs: 3725, route: 'p2p' },
    { id: 2, device_id: '418002733', device_name: 'Notebook Casa', started_at: Date.now() - 7200_000, duration_secs: 59, route: 'relay' },
    { id: 1, device_id: '777888999', device_name: 'Servidor', started_at: Date.now() - 9000_000, duration_secs: 12, route: 'failed' },
  ],
};
const withRows = {
  init: (rows) => {
    window.__fake.answers.devices = rows.devices;
    window.__fake.answers.history = rows.history;
  },
  initArg: ROWS,
};
const MONITORS = [
  { id: 'm1', name: 'DISPLAY1', x: 0, y: 0, width: 1920, height: 1080, primary: true, track_id: 'v1' },
  { id: 'm2', name: 'DISPLAY2', x: 1920, y: 0, width: 1280, height: 1024, primary: false, track_id: 'v2' },
];
const LISTA = { tipo: 'lista', monitors: MONITORS, active_monitor: 'm1', quality: { bitrate_kbps: 6000, fps: 30, codec: 'h264', hardware: false, adaptive: true }, host_name: 'pc', platform: 'windows' };

async function connectTo(page, id = '905114267', password = 'secreto') {
  await page.getByLabel('ID del equipo').fill(id);
  await page.getByLabel('ID del equipo').press('Enter');
  await page.getByLabel('Contraseña', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Conectar', exact: true }).click();
  const [c] = await waitCalls(page, 'conectar');
  return { progreso: Number(c.progreso.split(':')[1]), cuadros: Number(c.cuadros.split(':')[1]), args: c };
}

async function liveSession(page) {
  const ch = await connectTo(page);
  await emit(page, ch.progreso, { tipo: 'ruta', via: 'p2p', local: 'a', remoto: 'b', rtt_ms: 23.4, jitter_ms: 2.2, perdida: 0.01, candidatos: [{ tipo: 'host', direccion: '192.168.1.5:50000', protocolo: 'udp', activo: true }, { tipo: 'relay', direccion: '10.0.0.1:3478', protocolo: 'udp', activo: false }] });
  await emit(page, ch.progreso, LISTA);
  await emit(page, ch.progreso, { tipo: 'formato', monitor: 'm1', width: 1920, height: 1080 });
  await emit(page, ch.progreso, { tipo: 'video', paquetes: 120, bytes: 256000 });
  await emit(page, ch.progreso, { tipo: 'metricas', informe: { rtt_ms: 23, codec: 'h264', hardware: false, bitrate_kbps: 5800, fps: 29, width: 1920, height: 1080, frames_dropped: 3 } });
  await page.locator('canvas[data-monitor="m1"]').waitFor();
  await emitFrame(page, ch.cuadros, 'm1', 192, 108, [40, 90, 200, 255]);
  await emitFrame(page, ch.cuadros, 'm2', 128, 102, [200, 120, 40, 255]);
  return ch;
}

// The actions menu stays open behind the views its buttons show.
async function openActions(page) {
  if ((await page.getByRole('dialog', { name: 'Acciones' }).count()) === 0) await page.getByRole('button', { name: 'Acciones' }).click();
}

const pixelAt = (page, sel) =>
  page.evaluate((s) => {
    const c = document.querySelector(s);
    return [c.width, c.height, ...c.getContext('2d').getImageData(1, 1, 1, 1).data];
  }, sel);

// Outside the shell: sample rows, nothing reaches a back end.
test('outside the shell: sample rows and every section', async (page, { shot }) => {
  await seeText(page, '184 552 901');
  await seeText(page, 'PC Oficina');
  await seeText(page, 'FAVORITOS');
  await shot('01-conectar-muestra');
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  await seeText(page, 'OFICINA');
  await shot('02-dispositivos-muestra');
  await page.getByRole('button', { name: 'Historial' }).click();
  await seeText(page, '45:30');
  await seeText(page, 'P2P');
  await shot('03-historial-muestra');
  await page.getByRole('button', { name: 'Ajustes' }).click();
  await page.getByRole('tab', { name: 'Seguridad' }).click();
  await seeText(page, '3F:9A:C2:71:0D:E8:44:B1:6C:07:9E:23:A5:D0:1F:88');
  await seeText(page, 'Revocar');
  await page.getByRole('tab', { name: 'Red y servidor' }).click();
  await seeText(page, '✓ CONECTADO · 41 ms');
  await page.getByRole('button', { name: 'Conectar', exact: true }).first().click();
  await page.getByLabel('ID del equipo').fill('905114267');
  await page.getByLabel('ID del equipo').press('Enter');
  await page.getByLabel('Contraseña', { exact: true }).fill('x');
  await page.getByLabel('Contraseña', { exact: true }).press('Enter');
  await seeText(page, 'La conexión sólo funciona en la aplicación de escritorio.');
}, { shell: false });

test('start-up reads, TU ID, addresses stored keystroke by keystroke, nothing sample in the app', async (page, { shot }) => {
  await seeText(page, '123 456 789');
  for (const n of ['identidad', 'devices', 'history']) await waitCalls(page, n);
  assertEq(await calls(page, 'history'), [{ limite: 100 }], 'history');
  assertEq((await calls(page, 'ajuste')).map((a) => a.clave).sort(), ['signal_url', 'turn_url'], 'ajuste');
  await seeText(page, 'Todavía no te conectaste a ningún equipo');
  await shot('04-conectar-vacio');
  // The frameless window: title bar drag, its three buttons and the edge grips reach the shell.
  await page.mouse.move(600, 15);
  await page.mouse.down();
  await page.mouse.up();
  await page.getByRole('button', { name: 'Minimizar la ventana' }).click();
  await page.getByRole('button', { name: 'Cerrar la ventana' }).click();
  await page.mouse.move(1178, 400);
  await page.mouse.down();
  await page.mouse.up();
  assertEq(await page.evaluate(() => window.__fake.windowCalls), ['startMove', 'minimize', 'close', 'startResize:right'], 'window operations');
  await page.getByRole('button', { name: 'Ajustes' }).click();
  await shot('05-ajustes-general');
  await page.getByRole('tab', { name: 'Seguridad' }).click();
  await seeText(page, 'AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99');
  assert((await page.getByText('Revocar').count()) === 0, 'sample authorised device shown inside the app');
  await shot('06-ajustes-seguridad');
  await page.getByRole('tab', { name: 'Red y servidor' }).click();
  const sig = page.getByLabel('Señalización');
  assertEq(await sig.inputValue(), 'ws://127.0.0.1:8080/ws', 'built-in signaling address');
  assert((await page.getByText('CONECTADO', { exact: false }).count()) === 0, 'fake connection status shown');
  assertEq(await calls(page, 'set_ajuste'), [], 'nothing stored at start-up');
  await sig.fill('');
  await sig.pressSequentially('wss://a');
  const stored = await calls(page, 'set_ajuste');
  assertEq(stored.at(-1), { clave: 'signal_url', valor: 'wss://a' }, 'last stored');
  assert(stored.length >= 7, 'every keystroke stored');
  await shot('07-ajustes-red');
  await page.getByRole('tab', { name: 'Pantalla' }).click();
  await seeText(page, '8.0 Mbps');
  await shot('08-ajustes-pantalla');
});

test('devices: groups, search, rename, favourite and wake-up', async (page, { shot }) => {
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  await seeText(page, 'SIN GRUPO');
  const captions = await page.locator('.dev-section .caption').allInnerTexts();
  assertEq(captions.map((c) => c.replace(/\s+/g, ' ').trim()), ['OFICINA · 2', 'SIN GRUPO · 1'], 'groups');
  await shot('09-dispositivos');
  await page.getByLabel('Buscar dispositivos').fill('905 114');
  await seeText(page, 'PC Oficina');
  assertEq(await page.locator('.device-card').count(), 1, 'search by digits');
  await page.getByLabel('Buscar dispositivos').fill('zzz');
  await seeText(page, 'Nada coincide con «zzz».');
  await page.getByLabel('Buscar dispositivos').fill('');
  await page.getByLabel('Solo en línea').check();
  await seeText(page, 'Todavía no hay equipos');
  await page.getByLabel('Solo en línea').uncheck();
  // Favourite star never opens the card.
  await page.locator('[data-device="418002733"]').getByRole('button', { name: 'Agregar a favoritos' }).click();
  const saved = await waitCalls(page, 'guardar_device');
  assertEq(saved[0].device, { id: '418002733', name: 'Notebook Casa', group: null, favorite: true, fingerprint: null, last_seen: ROWS.devices[1].last_seen, online: false, mac: null }, 'saved row');
  await seeText(page, 'Dispositivos');
  // Rename and regroup.
  await page.getByRole('button', { name: 'Renombrar o agrupar' }).first().click();
  await page.getByLabel('Nombre de PC Oficina').fill('  ');
  await page.getByLabel('Grupo de PC Oficina').fill('   ');
  await page.getByLabel('Grupo de PC Oficina').press('Enter');
  const s2 = await waitCalls(page, 'guardar_device', 2);
  assertEq([s2[1].device.name, s2[1].device.group], ['PC Oficina', null], 'empty name keeps, blank group removes');
  // Wake-up: MAC field, validity, intermediary in the same group.
  await page.getByRole('button', { name: 'Despertar a PC Oficina (falta la MAC)' }).click();
  const mac = page.getByLabel('MAC de PC Oficina');
  await mac.fill('001A2B3C4D5E');
  assert(await page.getByRole('button', { name: 'Despertar', exact: true }).isDisabled(), 'MAC without separators accepted');
  await mac.fill('00-1a:2B-3c:4D-5e');
  await shot('10-dispositivos-mac');
  await mac.press('Enter');
  const [w] = await waitCalls(page, 'despertar');
  assertEq(w, { intermediario: '418002733', objetivo: '905114267', mac: '00-1a:2B-3c:4D-5e', broadcast: null }, 'despertar');
  await seeText(page, 'Se mandó el paquete mágico a PC Oficina desde Notebook Casa. Arrancar puede tardar un minuto.');
  await shot('11-dispositivos-banner');
}, withRows);

test('history: filters, search and the table', async (page, { shot }) => {
  await page.getByRole('button', { name: 'Historial' }).click();
  await seeText(page, '1:02:05');
  await seeText(page, '—');
  await seeText(page, '✕ FALLÓ');
  await shot('12-historial');
  await page.getByRole('button', { name: 'Solo relay' }).click();
  assertEq(await page.locator('table.hist tbody tr').count(), 1, 'relay filter');
  await page.getByRole('button', { name: 'Entrantes' }).click();
  await seeText(page, 'Ninguna sesión coincide con el filtro.');
  await page.getByRole('button', { name: 'Todas' }).click();
  await page.getByLabel('Buscar en el historial').fill('905 114');
  await seeText(page, 'Ninguna sesión coincide con el filtro.');
  await page.getByLabel('Buscar en el historial').fill('905114');
  assertEq(await page.locator('table.hist tbody tr').count(), 1, 'id search');
}, withRows);

test('connection flow: id field, password, steps, relay notice, verification, session', async (page, { shot }) => {
  const idField = page.getByLabel('ID del equipo');
  await idField.pressSequentially('9a05b1142670000');
  assertEq(await idField.inputValue(), '905 114 267', 'id field');
  await shot('13-conectar-id');
  await idField.press('Enter');
  await seeText(page, 'Contraseña de PC Oficina');
  await seeText(page, 'Paso 1 de 2');
  await page.getByRole('button', { name: 'Permanente' }).click();
  await shot('14-contrasena');
  await page.getByLabel('Contraseña', { exact: true }).fill('clave');
  await page.getByRole('button', { name: 'Conectar', exact: true }).click();
  const [c] = await waitCalls(page, 'conectar');
  assertEq(
    { ...c, progreso: c.progreso.startsWith('__CHANNEL__:'), cuadros: c.cuadros.startsWith('__CHANNEL__:') },
    { deviceId: '905114267', password: 'clave', modo: 'unattended', progreso: true, cuadros: true, soloTerminal: false, codigoUnico: null },
    'conectar args',
  );
  const ch = Number(c.progreso.split(':')[1]);
  await seeText(page, 'Conectando');
  await seeText(page, 'PC Oficina');
  await emit(page, ch, { tipo: 'paso', id: 'signaling', estado: 'done' });
  await emit(page, ch, { tipo: 'paso', id: 'p2p', estado: 'failed', detalle: 'sin candidatos <b>' });
  await emit(page, ch, { tipo: 'paso', id: 'relay', estado: 'active' });
  await seeText(page, 'sin candidatos <b>');
  await page.getByText('No se pudo establecer una conexión directa.', { exact: false }).waitFor();
  await shot('15-conectando-relay');
  await emit(page, ch, { tipo: 'paso', id: 'relay', estado: 'done' });
  await page.getByText('No se pudo establecer una conexión directa.', { exact: false }).waitFor({ state: 'detached' });
  await emit(page, ch, { tipo: 'verificar', fingerprint: FP, sas: '482 915', decision: 'unknown' });
  await seeText(page, 'Verificá la identidad del equipo');
  await seeText(page, '482 915');
  assertEq(await page.locator('.fp-cell').count(), 16, 'grid cells');
  await shot('16-verificar-desconocido');
  await page.getByLabel('Confiar siempre en este equipo').check();
  await page.getByRole('button', { name: 'Coincide, conectar' }).click();
  const [v] = await waitCalls(page, 'verificar');
  assertEq(v, { aceptar: true, recordar: true, deviceId: '905114267', fingerprint: FP }, 'verificar');
  await emit(page, ch, { tipo: 'verificar', fingerprint: 'AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99', sas: '', decision: 'changed' });
  await seeText(page, 'Entiendo el riesgo, conectar igual');
  await page.getByText(`Antes era ${FP.slice(0, 17)}…`).waitFor();
  assertEq(await page.getByLabel('Confiar siempre en este equipo').count(), 0, 'no remember box for changed');
  await shot('17-verificar-cambio');
  await emit(page, ch, { tipo: 'verificar', fingerprint: FP, sas: '', decision: 'known' });
  await seeText(page, 'Equipo verificado');
  await shot('18-verificar-conocido');
  await emit(page, ch, { tipo: 'lista', monitors: [MONITORS[0]], active_monitor: 'm1', quality: {} });
  await seeText(page, 'Esperando la primera imagen');
  await shot('19-sesion-esperando');
  await emit(page, ch, { tipo: 'formato' });
  await page.locator('canvas[data-monitor="m1"]').waitFor();
  await emitFrame(page, Number(c.cuadros.split(':')[1]), 'm1', 160, 90, [10, 200, 30, 255]);
  assertEq(await pixelAt(page, 'canvas[data-monitor="m1"]'), [160, 90, 10, 200, 30, 255], 'painted');
  await page.getByRole('tab', { name: 'PC Oficina' }).waitFor();
}, withRows);

test('password refused, locked, and the one-time code', async (page, { shot }) => {
  const ch = await connectTo(page);
  await page.getByRole('button', { name: 'Cancelar' }).click();
  assertEq(await waitCalls(page, 'desconectar'), [{ equipo: '905114267' }], 'cancel');
  await seeText(page, 'Conectar a un equipo');
  await emit(page, ch.progreso, { tipo: 'credencial_rechazada', intentos_restantes: 1 });
  await seeText(page, 'Contraseña incorrecta. Queda 1 intento antes del bloqueo.');
  await shot('20-contrasena-rechazada');
  await emit(page, ch.progreso, { tipo: 'credencial_rechazada', intentos_restantes: 0, bloqueado_hasta: Date.now() + 600_000 });
  await seeText(page, 'Demasiados intentos. El equipo bloqueó las conexiones por unos minutos.');
  assert(await page.getByLabel('Contraseña', { exact: true }).isDisabled(), 'locked field enabled');
  await emit(page, ch.progreso, { tipo: 'fin', ok: false, motivo: 'contraseña rechazada' });
  await seeText(page, 'contraseña rechazada');
  await page.getByRole('button', { name: 'Tengo un código de un solo uso' }).click();
  const code = page.getByLabel('Código de un solo uso');
  await code.pressSequentially('k7m 2qxz');
  assertEq(await code.inputValue(), 'K7M-2QX', 'code field');
  await shot('21-codigo');
  await code.press('Enter');
  const c = await waitCalls(page, 'conectar', 2);
  assertEq([c[1].deviceId, c[1].password, c[1].modo, c[1].codigoUnico], ['K7M-2QX', 'K7M-2QX', 'one_time', 'K7M-2QX'], 'code connect');
  await seeText(page, 'Equipo invitado');
});

test('session view: toolbar, menus, statistics, monitors, reconnection', async (page, { shot }) => {
  const ch = await liveSession(page);
  assertEq(await pixelAt(page, 'canvas[data-monitor="m2"]'), [128, 102, 200, 120, 40, 255], 'second monitor painted');
  await seeText(page, 'Directa');
  await seeText(page, '23 ms');
  await shot('22-sesion');
  await page.getByRole('button', { name: 'Monitores' }).click();
  await seeText(page, 'Monitores del equipo remoto');
  await shot('23-menu-monitores');
  await page.getByRole('button', { name: 'Repartir en mis pantallas' }).click();
  await seeText(page, 'Cada pantalla remota está en un monitor tuyo.');
  assertEq((await calls(page, 'desplegar')).map((c) => [c.monitorRemoto, c.monitorLocal]), [['m1', 0], ['m2', 1]], 'spread');
  await page.getByRole('button', { name: 'Volver a una ventana' }).click();
  await waitCalls(page, 'replegar');
  await seeText(page, 'Abre 2 ventanas, una por monitor, a pantalla completa.');
  await page.getByRole('button', { name: '⊞ Ver todos a la vez' }).click();
  assertEq((await waitCalls(page, 'display')).at(-1), { equipo: '905114267', modo: 'all', monitor: null }, 'display all');
  await page.getByRole('button', { name: 'Calidad' }).click();
  await seeText(page, '6000 kbps');
  await seeText(page, 'Descartados');
  await page.getByLabel('Bitrate').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  const q = await waitCalls(page, 'quality', 2);
  assertEq(q.map((x) => [x.bitrateKbps, x.fps, x.adaptive]), [[6500, null, null], [7000, null, null]], 'quality changes');
  await shot('24-menu-calidad');
  await page.getByRole('button', { name: 'Acciones' }).click();
  await shot('25-menu-acciones');
  await page.getByRole('button', { name: 'Bloquear teclado remoto' }).click();
  await seeText(page, 'Desbloquear teclado remoto');
  await page.getByRole('button', { name: 'Apagar el equipo' }).click();
  await page.getByText('Si hay alguien trabajando ahí', { exact: false }).waitFor();
  await shot('26-acciones-confirmar');
  await page.getByRole('button', { name: 'Sí, apagar' }).click();
  assertEq((await waitCalls(page, 'input_special')).at(-1), { equipo: '905114267', accion: 'shutdown' }, 'shutdown');
  await page.getByRole('button', { name: 'Archivos', exact: true }).first().click();
  await seeText(page, 'Abrir los archivos');
  await shot('27-menu-archivos');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Archivos' }).waitFor({ state: 'detached' });
  await page.keyboard.press('Control+Shift+D');
  await seeText(page, 'SRTP, no E2EE en v1');
  await seeText(page, 'P2P directa');
  await shot('28-estadisticas');
  await page.getByRole('button', { name: 'Ocultar controles' }).click();
  await page.getByRole('button', { name: 'Mostrar controles' }).waitFor();
  await shot('29-controles-ocultos');
  await page.getByRole('button', { name: 'Mostrar controles' }).click();
  await emit(page, ch.progreso, { tipo: 'video_no_vuelve', intento: 3 });
  await emit(page, ch.progreso, { tipo: 'reconectando', intento: 3, max_intentos: 5, proximo_en_s: 4 });
  await seeText(page, 'Reconectando con PC Oficina');
  await seeText(page, 'Intento 3 de 5 · próximo en 4 s');
  await seeText(page, 'Seguir por terminal');
  assertEq(await page.locator('.tab .dot').getAttribute('data-state'), 'warn', 'tab reconnecting');
  await shot('30-reconectando');
  await emit(page, ch.progreso, { tipo: 'formato' });
  await page.getByTestId('reconnecting').waitFor({ state: 'detached' });
  // Keyboard: the "+" shows the shell; a focused tab and Enter come back to the session.
  await page.getByRole('button', { name: 'Conectar a otro equipo' }).click();
  await seeText(page, 'Conectar a un equipo');
  assertEq(await page.getByRole('tab', { name: 'PC Oficina' }).getAttribute('aria-selected'), 'false', 'tab unmarked in the shell');
  await page.getByRole('tab', { name: 'PC Oficina' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('toolbar', { name: 'Controles de la sesión' }).waitFor();
  assertEq(await page.getByRole('tab', { name: 'PC Oficina' }).getAttribute('aria-selected'), 'true', 'tab marked');
  await page.getByRole('button', { name: 'Desconectar' }).click();
  await waitCalls(page, 'desconectar');
  await page.getByRole('tab', { name: 'PC Oficina' }).waitFor({ state: 'detached' });
  await seeText(page, 'Conectar a un equipo');
}, {
  init: (rows) => {
    window.__fake.answers.devices = rows.devices;
    window.__fake.answers.monitores_locales = [{ name: 'HDMI-1', x: 0, y: 0, width: 1920, height: 1080 }, { name: 'DP-1', x: 1920, y: 0, width: 1920, height: 1080 }];
  },
  initArg: ROWS,
});

// A session the user ended is dropped by the page at once; its "fin" may come seconds later (a loaded
// machine) and must not take the user out of the connection they have begun since.
test('the late "fin" of a session the user ended leaves the view they are in', async (page, { shot }) => {
  const ch = await liveSession(page);
  await page.getByRole('button', { name: 'Desconectar' }).click();
  await waitCalls(page, 'desconectar');
  await seeText(page, 'Conectar a un equipo');
  await page.getByLabel('ID del equipo').fill('905114267');
  await page.getByLabel('ID del equipo').press('Enter');
  await page.getByLabel('Contraseña', { exact: true }).fill('a medio escribir');
  const readsBefore = (await calls(page, 'history')).length;
  await emit(page, ch.progreso, { tipo: 'fin', ok: true, motivo: 'cerrado por el usuario' });
  await waitCalls(page, 'history', readsBefore + 1);
  assertEq(await page.getByLabel('Contraseña', { exact: true }).inputValue(), 'a medio escribir', 'password view kept');
  await shot('fin-tardio-contrasena');
}, withRows);

test('input capture: batches, keys, wheel, release outside, palette keys never sent', async (page) => {
  await liveSession(page);
  const box = await page.locator('canvas[data-monitor="m1"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x - 50, box.y - 50);
  await page.mouse.up();
  await page.keyboard.press('a');
  await page.keyboard.press('Control+c');
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.wheel(0, 120);
  await page.waitForTimeout(150);
  const batches = await calls(page, 'input');
  assert(batches.length > 0, 'no input');
  assert(batches.every((b) => b.equipo === '905114267' && b.lote.monitor === 'm1' && b.lote.events.length > 0 && typeof b.lote.t0 === 'number'), 'batch shape');
  assert(batches.every((b) => b.lote.events[0].t_off === 0), 'first t_off 0');
  const ev = batches.flatMap((b) => b.lote.events).map(({ t_off, ...e }) => e);
  const buttons = ev.filter((e) => e.k === 'mouse_button');
  assertEq(buttons, [{ k: 'mouse_button', button: 'left', pressed: true }, { k: 'mouse_button', button: 'left', pressed: false }], 'press and clamped release');
  const rel = ev.findIndex((e) => e.k === 'mouse_button' && !e.pressed);
  assertEq(ev[rel - 1], { k: 'mouse_move', x: 0, y: 0 }, 'release clamped to the corner');
  const keys = ev.filter((e) => e.k === 'key' || e.k === 'text');
  assertEq(keys, [
    { k: 'key', code: 'KeyA', pressed: true },
    { k: 'text', text: 'a' },
    { k: 'key', code: 'KeyA', pressed: false },
    { k: 'key', code: 'ControlLeft', pressed: true },
    { k: 'key', code: 'KeyC', pressed: true },
    { k: 'key', code: 'KeyC', pressed: false },
    { k: 'key', code: 'ControlLeft', pressed: false },
  ], 'keys');
  assertEq(ev.filter((e) => e.k === 'mouse_scroll'), [{ k: 'mouse_scroll', dx: 0, dy: -1.2 }], 'wheel');
  // Ctrl+K opens the palette; K never reaches the device and held Control is released.
  const before = (await calls(page, 'input')).length;
  await page.keyboard.press('Control+k');
  await page.getByRole('dialog', { name: 'Paleta de comandos' }).waitFor();
  await page.keyboard.type('zz');
  await page.waitForTimeout(100);
  const after = (await calls(page, 'input')).slice(before).flatMap((b) => b.lote.events);
  assert(!after.some((e) => e.code === 'KeyK' || e.code === 'KeyZ'), 'palette keys sent to the device');
  assert(after.some((e) => e.code === 'ControlLeft' && e.pressed === false), 'Control left held on the device');
  // Ctrl+Shift+D is the page's.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+Shift+D');
  await page.waitForTimeout(100);
  const all = (await calls(page, 'input')).flatMap((b) => b.lote.events);
  assert(!all.some((e) => e.code === 'KeyD'), 'statistics key sent');
  // A click on a surface picks that monitor.
  await page.locator('canvas[data-monitor="m2"]').click();
  assertEq((await waitCalls(page, 'display')).at(-1), { equipo: '905114267', modo: 'single', monitor: 'm2' }, 'display single');
}, withRows);

test('tool panels: files, tunnels, terminal, clipboard, diagnostics, annotation', async (page, { shot }) => {
  const ch = await liveSession(page);
  // Files.
  await page.getByRole('button', { name: 'Archivos', exact: true }).first().click();
  await page.getByRole('button', { name: 'Abrir los archivos' }).click();
  assertEq((await waitCalls(page, 'file_list'))[0], { equipo: '905114267', ruta: '' }, 'root listing');
  await emit(page, ch.progreso, { tipo: 'listado', ruta: 'C:\\', entradas: [{ name: 'Users', is_dir: true, size: 0, modified: Date.UTC(2026, 0, 5) }, { name: HOSTILE + '.txt', is_dir: false, size: 1536, modified: null }] });
  await seeText(page, '1.5 KB');
  await page.getByRole('listitem', { name: 'Users' }).dblclick();
  assertEq((await waitCalls(page, 'file_list', 2))[1].ruta, 'C:\\Users', 'folder path');
  await emit(page, ch.progreso, { tipo: 'transferencia', transfer_id: 'x1', nombre: 'informe.pdf', sentido: 'baja', enviados: 300, total: 1000, estado: 'en_curso' });
  await emit(page, ch.progreso, { tipo: 'transferencia', transfer_id: 'x2', nombre: 'foto.png', sentido: 'sube', enviados: 0, total: 0, estado: 'error' });
  await seeText(page, '30 %');
  await seeText(page, 'falló');
  await page.evaluate(() => window.__fake.drop(['/home/u/a.txt', '/home/u/b.txt'], 10, 10));
  assertEq((await waitCalls(page, 'file_send', 2)).map((x) => x.ruta), ['/home/u/a.txt', '/home/u/b.txt'], 'dropped files');
  await page.getByRole('listitem').nth(1).click();
  await shot('31-archivos');
  await page.getByRole('button', { name: 'Traer' }).click();
  assertEq((await waitCalls(page, 'file_get'))[0].ruta, 'C:\\' + HOSTILE + '.txt', 'fetch path');
  await page.getByRole('button', { name: 'Cerrar', exact: true }).click();
  // Tunnels.
  await openActions(page);
  await page.getByRole('button', { name: 'Reenvío de puertos' }).click();
  await seeText(page, 'No hay ningún túnel abierto.');
  await page.getByLabel('Puerto').fill('80');
  await page.getByLabel('Acá, en').fill('80');
  assert(await page.getByRole('button', { name: 'Abrir' }).isDisabled(), 'local port 80 accepted');
  await page.getByLabel('Acá, en').fill('18080');
  await page.getByLabel('Acá, en').press('Enter');
  assertEq((await waitCalls(page, 'tunnel_open'))[0], { equipo: '905114267', remoteHost: '127.0.0.1', remotePort: 80, localPort: 18080 }, 'tunnel_open');
  await page.locator('[data-state="abriendo"]').waitFor();
  await emit(page, ch.progreso, { tipo: 'tunel', tunnel_id: 'tn-1', local_port: 18080, destino: '127.0.0.1:80', ok: true });
  await page.locator('[data-tunnel="tn-1"][data-state="abierto"]').waitFor();
  assertEq(await page.locator('.tunnel-card').count(), 1, 'one tunnel row');
  await shot('32-tuneles');
  await page.getByRole('button', { name: 'Cerrar', exact: true }).last().click();
  // Terminal: output from the device is text, never markup.
  await page.keyboard.press('Control+k');
  await page.keyboard.type('terminal');
  await page.keyboard.press('Enter');
  const [open] = await waitCalls(page, 'term_open');
  assertEq([open.cols, open.rows, open.elevated], [80, 24, false], 'term_open');
  await seeText(page, 'Esperando a la shell del equipo remoto…');
  await emit(page, ch.progreso, { tipo: 'terminal_abierta', term_id: open.termId, ok: true });
  await emit(page, ch.progreso, { tipo: 'terminal_datos', term_id: open.termId, texto: 'C:\\> dir\r\n' + HOSTILE + '\r\n<script>window.__pwned=2</script>\r\n' });
  await page.getByText('<script>window.__pwned=2</script>', { exact: false }).waitFor();
  const cmd = page.getByLabel('Comando');
  await cmd.fill('dir');
  await cmd.press('Enter');
  await cmd.press('Enter');
  await cmd.fill('ping');
  await cmd.press('Control+c');
  const ti = (await waitCalls(page, 'term_input', 3)).map((x) => x.texto);
  assertEq(ti, ['dir\n', '\n', '\u0003'], 'term_input');
  assertEq(await cmd.inputValue(), '', 'line emptied');
  await waitCalls(page, 'term_resize');
  await shot('33-terminal-salida');
  await page.getByRole('button', { name: '+ servicio' }).click();
  await seeText(page, 'Privilegios del servicio');
  await shot('33-terminal-servicio');
  // Clipboard.
  await page.keyboard.press('Control+k');
  await page.keyboard.type('portapapeles');
  await page.keyboard.press('Enter');
  await page.getByRole('radio', { name: 'En los dos sentidos' }).click();
  assertEq((await waitCalls(page, 'clipboard_policy'))[0].direccion, 'both', 'policy');
  await page.getByLabel('Texto para mandar').fill('hola');
  await page.getByLabel('Texto para mandar').press('Enter');
  await emit(page, ch.progreso, { tipo: 'portapapeles', texto: HOSTILE + '\nsegunda línea' });
  await page.getByText('segunda línea', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Reenviar' }).last().click();
  assertEq((await waitCalls(page, 'clipboard_push', 2)).map((x) => x.texto), ['hola', 'hola'], 'pushes');
  await shot('34-portapapeles');
  // Diagnostics.
  await page.getByRole('button', { name: 'Volver a la sesión' }).click();
  await openActions(page);
  await page.getByRole('button', { name: 'Diagnóstico de la conexión' }).click();
  await seeText(page, 'Directa entre los dos equipos');
  await seeText(page, '1.0 %');
  await page.getByRole('button', { name: 'Copiar informe' }).click();
  const report = await page.evaluate(() => navigator.clipboard.readText());
  assert(report.startsWith('Vostel — diagnóstico de PC Oficina\nruta: p2p\nlatencia: 23 ms'), 'report head: ' + report);
  assert(report.includes('\n\ncandidatos ICE:\n  → host   udp 192.168.1.5:50000'), 'report candidates: ' + report);
  await shot('35-diagnostico');
  await page.getByRole('button', { name: 'Cerrar', exact: true }).click();
  // Annotation.
  await openActions(page);
  await page.getByRole('button', { name: 'Anotar sobre la pantalla' }).click();
  assertEq((await waitCalls(page, 'annot_begin'))[0], { equipo: '905114267', monitor: 'm1' }, 'annot_begin');
  const layer = await page.getByTestId('annotation-layer').boundingBox();
  await page.mouse.click(layer.x + 300, layer.y + 300);
  await page.mouse.move(layer.x + 200, layer.y + 200);
  await page.mouse.down();
  await page.mouse.move(layer.x + 300, layer.y + 250);
  await page.mouse.move(layer.x + 400, layer.y + 300);
  await page.mouse.up();
  const st = await waitCalls(page, 'annot_stroke');
  assertEq(st.length, 1, 'a click draws nothing');
  assertEq([st[0].tool, st[0].color, st[0].puntos.length], ['flecha', '#f5c542', 2], 'arrow keeps two points');
  await shot('36-anotacion');
  await page.getByRole('button', { name: 'Salir' }).click();
  await waitCalls(page, 'annot_end');
  assert((await page.evaluate(() => window.__pwned)) === undefined, 'device text ran as markup');
  assertEq(await page.locator('img').count(), 0, 'device text made an element');
}, withRows);

test('keyboard navigation of the connect section and the flow views', async (page) => {
  await seeText(page, 'PC Oficina');
  await page.getByLabel('ID del equipo').focus();
  await page.keyboard.press('Tab'); // "Conectar" is disabled without an id: the link comes next
  assertEq(await page.evaluate(() => document.activeElement.textContent), 'Tengo un código de un solo uso', 'focus after the id field');
  await page.keyboard.press('Enter');
  await seeText(page, 'Escribí el código que te dieron');
  assertEq(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Código de un solo uso', 'code field focused');
  await page.keyboard.press('Escape');
  await seeText(page, 'Conectar a un equipo');
  await page.getByRole('button', { name: 'Tengo un código de un solo uso' }).focus();
  await page.keyboard.press('Tab');
  assertEq(await page.evaluate(() => document.activeElement.dataset.device), '905114267', 'first card focused');
  await page.keyboard.press('Enter');
  await seeText(page, 'Contraseña de PC Oficina');
  assertEq(await page.evaluate(() => document.activeElement.type), 'password', 'password focused');
  await page.keyboard.press('Escape');
  await seeText(page, 'Conectar a un equipo');
  assertEq(await calls(page, 'desconectar'), [{ equipo: '905114267' }], 'escape cancels');
}, withRows);

test('palette: entries, ranking, keyboard, backdrop', async (page, { shot }) => {
  await seeText(page, 'PC Oficina');
  await page.keyboard.press('Control+k');
  const input = page.getByLabel('Buscar un equipo o una acción');
  await input.waitFor();
  const labels = await page.locator('.palette [role=option]').allInnerTexts();
  assertEq(labels.slice(0, 4), ['Conectar a PC Oficina', 'Conectar a Notebook Casa', 'Conectar a Servidor', 'Conectar a un equipo'], 'building order');
  await shot('37-paleta');
  await input.fill('invitado');
  await seeText(page, 'Entrar con un código de un solo uso');
  await input.fill('qqqq');
  await seeText(page, 'Nada coincide con «qqqq»');
  await input.fill('hist');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await seeText(page, 'Historial');
  await page.getByRole('table').waitFor();
  await page.keyboard.press('Control+Shift+K');
  await page.getByTestId('palette-backdrop').click({ position: { x: 5, y: 700 } });
  await page.getByRole('dialog', { name: 'Paleta de comandos' }).waitFor({ state: 'detached' });
  // Ctrl+K typed inside a text field opens the palette and types nothing.
  await page.getByRole('button', { name: 'Conectar', exact: true }).first().click();
  await page.getByLabel('ID del equipo').fill('12');
  await page.getByLabel('ID del equipo').press('Control+k');
  await input.waitFor();
  assertEq(await page.getByLabel('ID del equipo').inputValue(), '12', 'field untouched');
  await page.keyboard.press('Escape');
}, withRows);

test('hostile device names and banners are text', async (page, { shot }) => {
  await page.locator('.device-card').first().waitFor();
  const ch = await connectTo(page, '111222333');
  await emit(page, ch.progreso, { tipo: 'ruta', via: 'relay', rtt_ms: 120, jitter_ms: 0, perdida: 0.05, candidatos: [] });
  await emit(page, ch.progreso, LISTA);
  await emit(page, ch.progreso, { tipo: 'aviso', codigo: 'X', mensaje: '<b onclick=1>negrita</b>' });
  await emit(page, ch.progreso, { tipo: 'fin', ok: false, motivo: '<i>motivo</i>\u0000' });
  await page.getByText('<i>motivo</i>', { exact: false }).waitFor();
  assertEq(await page.locator('.banner b, .banner i, img').count(), 0, 'markup made elements');
  assert((await page.evaluate(() => window.__pwned)) === undefined, 'script ran');
  await shot('38-nombres-hostiles');
}, {
  init: (h) => {
    window.__fake.answers.devices = [{ id: '111222333', name: h, favorite: true, online: false }];
    window.__fake.answers.history = [{ id: 1, device_id: '111222333', device_name: h, started_at: Date.now(), duration_secs: 1, route: 'p2p' }];
  },
  initArg: HOSTILE,
});

test('pictures: resize on a new size, same size paints over, bad frames dropped', async (page) => {
  const ch = await liveSession(page);
  const sel = 'canvas[data-monitor="m1"]';
  await emitFrame(page, ch.cuadros, 'm1', 64, 32, [1, 2, 3, 255]);
  assertEq(await pixelAt(page, sel), [64, 32, 1, 2, 3, 255], 'resized');
  await page.evaluate((c) => {
    const f = window.__fake;
    f.emitBytes(c, new Uint8Array(8).buffer);
    const b = new Uint8Array(30);
    b[0] = 200;
    f.emitBytes(c, b.buffer);
    const z = new Uint8Array(1 + 2 + 8);
    z[0] = 2;
    f.emitBytes(c, z.buffer);
    const s = new Uint8Array(1 + 2 + 8 + 64 * 32 * 4 - 1);
    s[0] = 2;
    s[1] = 109;
    s[2] = 49;
    new DataView(s.buffer).setUint32(3, 64, true);
    new DataView(s.buffer).setUint32(7, 32, true);
    f.emitBytes(c, s.buffer);
    f.emit(c, { not: 'bytes' });
  }, ch.cuadros);
  assertEq(await pixelAt(page, sel), [64, 32, 1, 2, 3, 255], 'kept last image');
  // A monitor the page has no surface for is dropped without a word.
  await emitFrame(page, ch.cuadros, 'm9', 4, 4);
}, withRows);

test('remote-screen window: waits, subscribes once, paints, captures', async (page, { shot }) => {
  await seeText(page, 'Esperando la imagen de esta pantalla…');
  await seeText(page, 'm2');
  const [sub] = await waitCalls(page, 'suscribir_pantalla');
  assertEq([sub.equipo, sub.monitor], ['905114267', 'm2'], 'subscription');
  await shot('39-pantalla-esperando');
  const ch = Number(sub.cuadros.split(':')[1]);
  await emitFrame(page, ch, 'm2', 320, 180, [90, 30, 160, 255]);
  await page.locator('canvas').waitFor({ state: 'visible' });
  const box = await page.locator('canvas').boundingBox();
  // 320x180 in 1180x760: letterboxed vertically; a press in the top margin sends nothing.
  await page.mouse.click(box.x + 600, box.y + 20);
  await page.mouse.click(box.x + 590, box.y + 380);
  await page.waitForTimeout(100);
  const ev = (await calls(page, 'input')).flatMap((b) => b.lote.events);
  assertEq(ev.filter((e) => e.k === 'mouse_button').length, 2, 'only the press on the picture');
  await shot('40-pantalla');
}, { query: '?equipo=905114267&monitor=m2' });

test('a flood of events and 1080p pictures keeps the page responsive', async (page) => {
  const ch = await liveSession(page);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('terminal');
  await page.keyboard.press('Enter');
  const [open] = await waitCalls(page, 'term_open');
  await emit(page, ch.progreso, { tipo: 'terminal_abierta', term_id: open.termId, ok: true });
  await page.getByRole('button', { name: 'Cerrar', exact: true }).click();
  const result = await page.evaluate(
    async ([prog, frames, term]) => {
      const w = 1920;
      const h = 1080;
      const name = new TextEncoder().encode('m1');
      const buf = new Uint8Array(9 + name.length + w * h * 4);
      buf[0] = name.length;
      buf.set(name, 1);
      new DataView(buf.buffer).setUint32(1 + name.length, w, true);
      new DataView(buf.buffer).setUint32(5 + name.length, h, true);
      const f = window.__fake;
      await new Promise((r) => setTimeout(r, 100));
      const longest = [];
      const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => longest.push([Math.round(e.startTime - t0), Math.round(e.duration)])));
      obs.observe({ entryTypes: ['longtask'] });
      let lastLine = 0;
      const t0 = performance.now();
      let events = 0;
      let pictures = 0;
      let paintMs = 0;
      // Two seconds: 1,000 events a second in bursts of 10 every 10 ms, a 1080p picture every 33 ms.
      await new Promise((done) => {
        const evTimer = setInterval(() => {
          for (let i = 0; i < 10; i++) {
            const k = events++ % 4;
            if (k === 0) f.emit(prog, { tipo: 'terminal_datos', term_id: term, texto: 'línea ' + (lastLine = events) + '\r\n' });
            else if (k === 1) f.emit(prog, { tipo: 'transferencia', transfer_id: 'f' + (events % 7), nombre: 'a', sentido: 'baja', enviados: events, total: 100000, estado: 'en_curso' });
            else if (k === 2) f.emit(prog, { tipo: 'video', paquetes: events, bytes: events * 1000 });
            else f.emit(prog, { tipo: 'portapapeles', texto: 'x' + events });
          }
        }, 10);
        const frTimer = setInterval(() => {
          // One buffer handed over again and again: the fake transport must not measure its own allocations.
          const a = performance.now();
          f.emitBytes(frames, buf.buffer);
          paintMs += performance.now() - a;
          pictures++;
        }, 33);
        setTimeout(() => {
          clearInterval(evTimer);
          clearInterval(frTimer);
          done();
        }, 2000);
      });
      await new Promise((r) => setTimeout(r, 200));
      obs.disconnect();
      return { events, lastLine, pictures, paint: paintMs / Math.max(1, pictures), ms: performance.now() - t0, longest: Math.max(0, ...longest.map((x) => x[1])), longTasks: longest.length, tasks: longest };
    },
    [ch.progreso, ch.cuadros, open.termId],
  );
  console.log(`     flood: ${result.events} events, ${result.pictures} pictures of 1920x1080 (${result.paint.toFixed(1)} ms each to read and paint) in ${Math.round(result.ms)} ms; longest task ${Math.round(result.longest)} ms (${result.longTasks} over 50 ms: ${result.tasks.map(([at, d]) => `${d} ms at ${at} ms`).join(', ')})`);
  const t = Date.now();
  await openActions(page);
  await page.getByRole('button', { name: 'Terminal remota' }).click();
  await page.getByText(`línea ${result.lastLine}`, { exact: false }).waitFor();
  console.log(`     a click after the flood answered in ${Date.now() - t} ms`);
  // Every event of the burst was applied: the clipboard history holds its last 100.
  await page.keyboard.press('Control+k');
  await page.keyboard.type('portapapeles');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Volver a la sesión' }).waitFor();
  assertEq(await page.locator('.clip-row').count(), 100, 'clipboard rows after the flood');
}, withRows);

// Names of 100 kB from the store: every name cell stays on one line, cut with an ellipsis, the
// whole name in its tooltip; nothing widens the page.
const LONG = 'N'.repeat(100_000);
test('long names are cut: cards, group headings, history, tabs', async (page, { shot }) => {
  const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  await page.locator('.dev-section .caption').first().waitFor();
  assert(await fits(), 'the devices view is wider than the window');
  const caption = await page.locator('.dev-section .caption').first().boundingBox();
  assert(caption.width <= 1180, `group heading ${caption.width} px wide`);
  assertEq((await page.locator('.dev-section .caption .foreign').first().getAttribute('title')).length, 100_000, 'group tooltip');
  assertEq((await page.locator('.device-card .name .foreign').first().getAttribute('title')).length, 100_000, 'name tooltip');
  await shot('40-nombres-largos-dispositivos');
  await page.getByRole('button', { name: 'Historial' }).click();
  await page.locator('table.hist tbody tr').first().waitFor();
  const table = await page.locator('table.hist').boundingBox();
  assert(table.width <= 1180, `history table ${table.width} px wide`);
  assert(await fits(), 'the history view is wider than the window');
  assertEq(await page.locator('table.hist td.name-cell .foreign').first().evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis', 'cut with an ellipsis');
  // A 20,000-digit id (a failed conectar stores it) stays inside its column, cut like the names.
  const id = await page.locator('table.hist tbody tr').nth(1).locator('td').nth(2).evaluate((td) => {
    const shown = td.querySelector('.foreign');
    return { cut: shown !== null && getComputedStyle(shown).textOverflow === 'ellipsis', over: shown ? shown.getBoundingClientRect().right - td.getBoundingClientRect().right : null, tip: shown?.title.length };
  });
  assert(id.cut && id.over <= 0, `the long id runs over its column: ${JSON.stringify(id)}`);
  assertEq(id.tip, 20_000, 'id tooltip');
  await shot('41-nombres-largos-historial');
  await page.locator('nav button:text-is("Conectar")').click();
  const ch = await connectTo(page, '111222333');
  await emit(page, ch.progreso, { tipo: 'ruta', via: 'p2p', rtt_ms: 20, jitter_ms: 0, perdida: 0, candidatos: [] });
  await emit(page, ch.progreso, LISTA);
  await page.getByRole('tab').first().waitFor();
  assert(await fits(), 'the session view is wider than the window');
  const close = await page.getByRole('button', { name: 'Cerrar la ventana' }).boundingBox();
  assert(close && close.x + close.width <= 1181, 'the title bar pushed its buttons out of the window');
  await shot('42-nombres-largos-sesion');
}, {
  init: (n) => {
    window.__fake.answers.devices = [{ id: '111222333', name: n, favorite: true, group: n, online: false }];
    window.__fake.answers.history = [
      { id: 1, device_id: '111222333', device_name: n, started_at: Date.now(), duration_secs: 5, route: 'p2p' },
      { id: 2, device_id: '9'.repeat(20_000), device_name: 'corto', started_at: Date.now() - 1000, duration_secs: 0, route: 'failed' },
    ];
  },
  initArg: LONG,
});

// Bidi controls in names cannot reorder them: each name is isolated and its controls are shown.
test('bidi controls in names are shown, in listings, transfers, tabs, cards and history', async (page, { shot }) => {
  const ch = await connectTo(page, '111222333');
  await emit(page, ch.progreso, { tipo: 'ruta', via: 'p2p', rtt_ms: 20, jitter_ms: 0, perdida: 0, candidatos: [] });
  await emit(page, ch.progreso, LISTA);
  await page.getByRole('button', { name: 'Archivos', exact: true }).first().click();
  await page.getByRole('button', { name: 'Abrir los archivos' }).click();
  await emit(page, ch.progreso, { tipo: 'listado', ruta: '', entradas: [{ name: '\u202egnp.exe', is_dir: false, size: 10 }, { name: 'normal.txt', is_dir: false, size: 1 }] });
  await emit(page, ch.progreso, { tipo: 'transferencia', transfer_id: 't1', nombre: 'foto\u202egnp.exe', sentido: 'baja', enviados: 1, total: 10, estado: 'en_curso' });
  const row = page.getByRole('listitem', { name: '\\u202Egnp.exe' });
  await row.waitFor();
  assertEq(await row.locator('.fname').innerText(), '\\u202Egnp.exe', 'the file name as shown');
  assertEq(await row.locator('bdi.foreign .bidi-ctl').count(), 1, 'the control marked');
  assertEq(await page.locator('.trow .tn').innerText(), 'foto\\u202Egnp.exe', 'the transfer as shown');
  const texts = await page.evaluate(() => document.body.innerText);
  assert(!/[\u202a-\u202e\u2066-\u2069]/.test(texts), 'a bidi control reached the page as text');
  assertEq(await page.getByRole('tab').first().innerText().then((t) => t.includes('PC \\u202Eexe.txt')), true, 'tab name');
  await shot('43-bidi-archivos');
}, {
  init: () => {
    window.__fake.answers.devices = [{ id: '111222333', name: 'PC \u202eexe.txt', favorite: true, online: false }];
    window.__fake.answers.history = [{ id: 1, device_id: '111222333', device_name: 'PC \u202eexe.txt', started_at: Date.now(), duration_secs: 5, route: 'p2p' }];
  },
});

test('bidi controls in the devices and history views', async (page, { shot }) => {
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  const name = page.locator('.device-card .name').first();
  await name.waitFor();
  assertEq(await name.innerText(), 'PC \\u202Eexe.txt', 'card name');
  assertEq(await page.locator('.dev-section .caption .foreign').first().innerText(), 'G\\u2067RUPO', 'group name');
  await shot('44-bidi-dispositivos');
  await page.getByRole('button', { name: 'Historial' }).click();
  assertEq(await page.locator('table.hist td.name-cell').first().innerText(), 'PC \\u202Eexe.txt', 'history name');
  await shot('45-bidi-historial');
}, {
  init: () => {
    window.__fake.answers.devices = [{ id: '111222333', name: 'PC \u202eexe.txt', favorite: true, group: 'G\u2067RUPO', online: false }];
    window.__fake.answers.history = [{ id: 1, device_id: '111222333', device_name: 'PC \u202eexe.txt', started_at: Date.now(), duration_secs: 5, route: 'p2p' }];
  },
});

// What a device sends in bulk is laid out in bounded pieces: a push renders its own cut preview, a
// huge listing its first rows, a long terminal output its end.
test('clipboard, listings and terminal output are laid out in bounded pieces', async (page, { shot }) => {
  const ch = await liveSession(page);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('portapapeles');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Volver a la sesión' }).waitFor();
  const big = 'x'.repeat(60_000);
  await page.evaluate(([c, t]) => {
    for (let i = 0; i < 300; i++) window.__fake.emit(c, { tipo: 'portapapeles', texto: `${i} ${t}` });
  }, [ch.progreso, big]);
  await page.getByText('299 x', { exact: false }).first().waitFor();
  assertEq(await page.locator('.clip-row').count(), 100, 'history rows');
  const longest = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.clip-row pre')].map((p) => p.textContent.length)));
  assert(longest <= 401, `a preview of ${longest} characters`);
  await page.locator('.clip-row').first().getByRole('button', { name: /Ver todo/ }).click();
  assertEq(await page.locator('.clip-row pre').first().evaluate((p) => p.textContent.length), 60_004, 'the whole text on demand');
  await shot('46-portapapeles-grande');
  await page.getByRole('button', { name: 'Volver a la sesión' }).click();
  await page.getByRole('button', { name: 'Archivos', exact: true }).first().click();
  await page.getByRole('button', { name: 'Abrir los archivos' }).click();
  await page.evaluate((c) => {
    const entradas = Array.from({ length: 100_000 }, (_, i) => ({ name: `archivo-${i}.txt`, is_dir: false, size: i }));
    window.__fake.emit(c, { tipo: 'listado', ruta: '', entradas });
  }, ch.progreso);
  await page.getByRole('button', { name: /Mostrar 500 más/ }).waitFor();
  assertEq(await page.locator('.frow').count(), 500, 'rows laid out');
  await page.getByRole('button', { name: /Mostrar 500 más/ }).click();
  assertEq(await page.locator('.frow').count(), 1000, 'rows after asking for more');
  await page.getByRole('button', { name: 'Cerrar', exact: true }).click();
  await page.keyboard.press('Control+k');
  await page.keyboard.type('terminal');
  await page.keyboard.press('Enter');
  const [open] = await waitCalls(page, 'term_open');
  await emit(page, ch.progreso, { tipo: 'terminal_abierta', term_id: open.termId, ok: true });
  await page.evaluate(([c, id]) => {
    for (let i = 0; i < 3000; i++) window.__fake.emit(c, { tipo: 'terminal_datos', term_id: id, texto: `línea ${i} ${'y'.repeat(90)}\n` });
  }, [ch.progreso, open.termId]);
  await page.getByText('línea 2999', { exact: false }).waitFor();
  const shown = await page.locator('.term-out').evaluate((e) => e.textContent.length);
  assert(shown <= 64 * 1024 + 100, `terminal lays out ${shown} characters`);
}, withRows);

test('a stream that cannot be decoded says so where the picture would be', async (page, { shot }) => {
  const ch = await connectTo(page);
  await emit(page, ch.progreso, { tipo: 'ruta', via: 'p2p', rtt_ms: 20, jitter_ms: 0, perdida: 0, candidatos: [] });
  await emit(page, ch.progreso, LISTA);
  await emit(page, ch.progreso, { tipo: 'video', paquetes: 300, bytes: 400000 });
  await emit(page, ch.progreso, { tipo: 'aviso', codigo: 'VIDEO_UNDECODABLE', mensaje: 'La imagen de la pantalla m1 no se puede mostrar: el decodificador la rechaza: OpenH264 DecodeFrameNoDelay devolvió 0x10' });
  await seeText(page, 'No se puede mostrar la imagen');
  assertEq(await page.getByTestId('undecodable').innerText(), 'La imagen de la pantalla m1 no se puede mostrar: el decodificador la rechaza: OpenH264 DecodeFrameNoDelay devolvió 0x10', 'the reason');
  assertEq(await page.getByText('Transmitiendo').count(), 0, 'still "transmitiendo"');
  await shot('47-imagen-ilegible');
}, withRows);

// A store whose reads and writes fail: each failed command reaches the banner, naming only what
// failed; what could be read is shown, and a refused write shows what the store holds.
test('store errors reach the banner', async (page, { shot }) => {
  await seeText(page, 'No se pudo leer la lista de equipos: attempt to write a readonly database: Error code 8: x');
  await page.getByRole('button', { name: 'Cerrar aviso' }).click();
  await page.getByRole('button', { name: 'Historial' }).click();
  await seeText(page, 'Notebook Casa');
  await page.getByRole('button', { name: 'Ajustes' }).click();
  await page.getByRole('tab', { name: 'Red y servidor' }).click();
  assertEq(await page.getByLabel('Señalización').inputValue(), 'ws://guardado/ws', 'the stored address');
  await page.getByLabel('Señalización').fill('ws://otro/ws');
  await seeText(page, 'No se pudo guardar el ajuste: attempt to write a readonly database: Error code 8: x');
  await page.waitForFunction(() => document.querySelector('[aria-label="Señalización"]').value === 'ws://guardado/ws');
  await shot('48-almacen-solo-lectura');
}, {
  init: (rows) => {
    window.__fake.answers.history = rows.history;
    window.__fake.answers.ajuste = (a) => (a.clave === 'signal_url' ? 'ws://guardado/ws' : null);
    window.__fake.failures.devices = 'attempt to write a readonly database: Error code 8: x';
    window.__fake.failures.set_ajuste = 'attempt to write a readonly database: Error code 8: x';
  },
  initArg: ROWS,
});

test('rows of the store that cannot be shown are named in the banner, the others shown', async (page, { shot }) => {
  await seeText(page, 'El almacén local tiene datos dañados que no se muestran: 1 equipo (fila 2: Invalid column type Blob at index: 0, name: id).');
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  await seeText(page, 'Notebook Casa');
  await shot('49-almacen-fila-danada');
}, {
  init: (rows) => {
    window.__fake.answers.devices = rows.devices;
    window.__fake.answers.history = rows.history;
    window.__fake.answers.filas_saltadas = [{ tabla: 'devices', fila: 2, motivo: 'Invalid column type Blob at index: 0, name: id' }];
  },
  initArg: ROWS,
});

test('a device that cannot be saved says so, and shows what the store holds', async (page) => {
  await page.getByRole('button', { name: 'Dispositivos' }).click();
  await page.locator('[data-device="418002733"]').getByRole('button', { name: 'Agregar a favoritos' }).click();
  await seeText(page, 'No se pudo guardar Notebook Casa: disk I/O error: Error code 10: x');
  await page.locator('[data-device="418002733"]').getByRole('button', { name: 'Agregar a favoritos' }).waitFor({ timeout: 5000 });
}, {
  init: (rows) => {
    window.__fake.answers.devices = rows.devices;
    window.__fake.failures.guardar_device = 'disk I/O error: Error code 10: x';
  },
  initArg: ROWS,
});

await runAll();
