// One case of the credential store's start-up, run inside tests/app/xvfb-session (run.sh gives
// each its keyring, prompter or bus): the viewer is started as a user would start it, what start-up
// did is checked, and one line of results is added to $VOSTEL_OUT/keyring.jsonl (the identity's
// fingerprint and where it came from, the prompts shown, start -> "visor listo", accept -> picture).
//
//   node case.mjs CASE
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { button, click, env, seeText, sleep, startApp, startPeer, until, waitPainted } from '../e2e/lib.mjs';
import { setSignalUrl, connect } from '../e2e/session.mjs';
import { trayMenu } from '../e2e/tray.mjs';
import { screenshot, xwindows } from '../lib/shell-driver.mjs';

const which = process.argv[2];
const out = env('VOSTEL_OUT');
mkdirSync(out, { recursive: true });
const bin = env('VOSTEL_VIEWER');
const home = env('HOME');
const marker = env('VOSTEL_XVFB_INNER');
let run = 0;

const dbus = (...args) => execFileSync('dbus-send', ['--session', '--print-reply', ...args], { encoding: 'utf8' });
const lockLogin = () => dbus('--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
  'array:objpath:/org/freedesktop/secrets/collection/login');
// The window the Prompt calls named, as seen on the bus.
const promptWindows = () => (existsSync(process.env.VOSTEL_PROMPT_CALLS || '')
  ? [...readFileSync(process.env.VOSTEL_PROMPT_CALLS, 'utf8').matchAll(/member=Prompt\n\s+string "([^"]*)"/g)].map((m) => m[1]) : []);
const prompts = () => (process.env.VOSTEL_PROMPTS && existsSync(process.env.VOSTEL_PROMPTS)
  ? readFileSync(process.env.VOSTEL_PROMPTS, 'utf8').split('\n').filter(Boolean) : []);

// Every process of this session besides the session's own (X, window manager, tray, keyring,
// prompter, this script): found by the session's folder in their environment.
function sessionProcesses() {
  const mine = new Set([String(process.pid)]);
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let environ = '';
    let cmd = '';
    try {
      environ = readFileSync(`/proc/${pid}/environ`, 'latin1');
      cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').filter(Boolean).join(' ');
    } catch { continue; }
    if (!environ.includes(marker) || mine.has(pid)) continue;
    found.push(`${pid} ${cmd}`);
  }
  return found.filter((l) => !/Xvfb|openbox|trayer|gnome-keyring-daemon|fake-prompter|dbus-daemon --config-file|dbus-run-session|xvfb-session|vostel-test-peer|node /.test(l)
    || /dbus-launch|dbus-daemon --fork|--autolaunch/.test(l)).sort();
}
const busProcesses = () => {
  const all = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').join(' ');
      if (environ.includes(marker) && /dbus-launch|dbus-daemon/.test(cmd)) all.push(`${pid} ${cmd.trim()}`);
    } catch { /* gone */ }
  }
  return all.sort();
};
const xBusProperty = () => {
  try {
    return execFileSync('xprop', ['-root'], { encoding: 'utf8' }).split('\n').filter((l) => l.includes('_DBUS_SESSION_BUS')).join(' ');
  } catch { return ''; }
};

const lines = (log) => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').map((l) => l.replace(/\x1b\[[0-9;]*m/g, '')) : []);
const stampMs = (line) => Date.parse(line.slice(0, 23) + 'Z');

// One start of the viewer; resolves once "visor listo" (or the end of the process) is seen.
async function start({ envs = {}, expectReady = true } = {}) {
  const log = join(out, `${which}-${++run}.log`);
  writeFileSync(log, '');
  const vars = { VOSTEL_LOG: 'vostel_viewer=info', NO_COLOR: '1', ...envs };
  // A window with no page yet (start-up still waiting) gives the debugging client nothing to attach
  // to: such a start is watched through its log and the display only.
  const app = expectReady ? await startApp(bin, { log, env: vars }) : plainStart(log, vars);
  app.log = log;
  app.lines = () => lines(log);
  if (expectReady) {
    const ready = await until('"visor listo"', () => app.lines().find((l) => l.includes(' INFO vostel_viewer: visor listo ')), 60000);
    app.readyMs = stampMs(ready) - app.startedAt;
    app.fingerprint = ready.match(/fingerprint=(\S+)/)[1];
    app.data = ready.match(/datos=(.+)$/)[1];
  }
  return app;
}

function plainStart(log, vars) {
  const child = spawn(bin, [], { stdio: ['ignore', openSync(log, 'a'), openSync(log, 'a')], env: { ...process.env, ...vars } });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return { child, pid: child.pid, startedAt: Date.now(), exited, browser: { close: async () => {} } };
}

async function quit(app) {
  await until('the tray icon', () => app.lines().some((l) => l.includes('visor listo')), 10000);
  await sleep(300);
  await trayMenu(app.pid, 2);
  const status = await Promise.race([app.exited, sleep(20000).then(() => ({ code: 'timeout' }))]);
  if (status.code !== 0) throw new Error(`"Salir" ended with ${JSON.stringify(status)}`);
  await app.browser.close().catch(() => {});
}

// One connection to the test device, accepted with "Confiar siempre": ms from the click to the picture.
async function acceptToPicture(app, peer) {
  const page = await app.page();
  await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
  await setSignalUrl(page, peer.server);
  await connect(page, peer.device, peer.password);
  await seeText(page, 'Verificá la identidad del equipo', 30000);
  await page.getByLabel('Confiar siempre en este equipo').check({ force: true });
  const t0 = Date.now();
  await click(button(page, 'Coincide, conectar'));
  await waitPainted(page, '0', 30000);
  return Date.now() - t0;
}

function source(app) {
  const l = app.lines();
  if (l.some((x) => x.includes('identidad en el llavero del sistema'))) return 'llavero';
  if (l.some((x) => x.includes('identidad en archivo'))) return 'archivo';
  return '?';
}

const result = { caso: which };
function record(fields) { Object.assign(result, fields); }

async function main() {
  const peer = await startPeer(env('VOSTEL_TEST_PEER'), { log: join(out, `${which}-peer.log`) });
  try {
    switch (which) {
      case 'desbloqueado':
      case 'sin-llavero-predeterminado':
      case 'servicio-detenido':
      case 'archivo': {
        const envs = which === 'archivo' ? { VOSTEL_ALMACEN: 'archivo' } : {};
        const first = await start({ envs });
        const ms = await acceptToPicture(first, peer);
        await quit(first);
        const again = await start({ envs });
        if (again.fingerprint !== first.fingerprint) throw new Error('another identity on the second start');
        record({ identidad: `${first.fingerprint.slice(0, 11)} (${source(first)}), la misma al volver`, avisos: first.lines().filter((l) => l.includes(' WARN ')).length,
          inicio_ms: first.readyMs, aceptar_imagen_ms: ms, prompts: prompts().length });
        await quit(again);
        break;
      }
      case 'sin-bus': {
        const before = { procesos: busProcesses(), x: xBusProperty() };
        const app = await start();
        const ms = await acceptToPicture(app, peer);
        await quit(app);
        await sleep(1000);
        const after = { procesos: busProcesses(), x: xBusProperty(), resto: sessionProcesses() };
        writeFileSync(join(out, 'sin-bus-procesos.json'), JSON.stringify({ before, after }, null, 1));
        if (after.procesos.length || after.x || after.resto.length || existsSync(join(home, '.dbus')))
          throw new Error(`a bus or a process was left behind: ${JSON.stringify(after)}`);
        record({ identidad: `${app.fingerprint.slice(0, 11)} (${source(app)})`, inicio_ms: app.readyMs, aceptar_imagen_ms: ms,
          prompts: 0, procesos_antes: before.procesos.length, procesos_despues: after.procesos.length + after.resto.length });
        break;
      }
      case 'bloqueado-responde': {
        const first = await start();
        await quit(first);
        lockLogin();
        const app = await start();
        const ms = await acceptToPicture(app, peer);
        if (app.fingerprint !== first.fingerprint) throw new Error('another identity after the unlock');
        const shown = prompts();
        const window = xwindows('Vostel')[0];
        if (promptWindows()[0] !== window) throw new Error(`the prompt names no window: ${promptWindows()} (main window ${window})`);
        record({ identidad: `${app.fingerprint.slice(0, 11)} (${source(app)}), la misma`, prompts: shown.length, inicio_ms: app.readyMs, aceptar_imagen_ms: ms });
        await quit(app);
        break;
      }
      case 'bloqueado-sin-respuesta': {
        const first = await start();
        await quit(first);
        lockLogin();
        const app = await start({ expectReady: false });
        await until('the wait for the unlock prompt', () => app.lines().some((l) => l.includes('el llavero del sistema está bloqueado')), 30000);
        await until('the prompt', () => prompts().length === 1, 30000);
        const window = await until('the main window', () => xwindows('Vostel')[0], 20000);
        await sleep(1500);
        screenshot(join(out, 'esperando-el-llavero.png'));
        execFileSync('import', ['-window', window, join(out, 'esperando-el-llavero-ventana.png')]);
        await until('the Prompt call on the bus', () => promptWindows().length === 1, 10000);
        if (promptWindows()[0] !== window) throw new Error(`the prompt names no window: ${promptWindows()} (main window ${window})`);
        // "Salir" has the focus: the keyboard quits.
        execFileSync('xdotool', ['windowactivate', '--sync', window]);
        execFileSync('xdotool', ['key', '--clearmodifiers', 'space']);
        const status = await Promise.race([app.exited, sleep(20000).then(() => ({ code: 'timeout' }))]);
        if (status.code !== 0) throw new Error(`"Salir" while waiting ended with ${JSON.stringify(status)}`);
        if (app.lines().some((l) => l.includes('visor listo'))) throw new Error('"visor listo" without an identity');
        // The keyring daemon is still there (the prompt is left to the user).
        dbus('--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.DBus.Properties.Get',
          'string:org.freedesktop.Secret.Service', 'string:Collections');
        record({ identidad: 'ninguna (salió esperando)', prompts: prompts().length, inicio_ms: null, aceptar_imagen_ms: null,
          nota: 'vista de espera con "Salir"; salida 0; el llavero sigue' });
        break;
      }
      case 'archivo-distinto': {
        const first = await start();
        await quit(first);
        const dataFolder = first.data;
        writeFileSync(join(dataFolder, 'device.key'), Buffer.alloc(32, 5), { mode: 0o600 });
        const second = await start();
        const warn = (a) => a.lines().filter((l) => l.includes('el archivo de clave no coincide con el llavero')).length;
        await quit(second);
        const third = await start();
        if (second.fingerprint !== first.fingerprint || third.fingerprint !== first.fingerprint) throw new Error('the key file won');
        if (warn(second) !== 1 || warn(third) !== 0) throw new Error(`warnings: ${warn(second)}, then ${warn(third)}`);
        if (existsSync(join(dataFolder, 'device.key')) || !existsSync(join(dataFolder, 'device.key.descartada')))
          throw new Error('the stale key file was not set aside');
        const ms = await acceptToPicture(third, peer);
        record({ identidad: `${first.fingerprint.slice(0, 11)} (llavero); archivo apartado`, avisos: `${warn(second)}, luego ${warn(third)}`,
          prompts: prompts().length, inicio_ms: second.readyMs, aceptar_imagen_ms: ms });
        await quit(third);
        break;
      }
      case 'dos-a-la-vez': {
        // Two windows started together on one data folder: one identity, both up.
        const [a, b] = await Promise.all([start(), sleep(2).then(() => start())]);
        if (a.fingerprint !== b.fingerprint) throw new Error(`two identities: ${a.fingerprint} ${b.fingerprint}`);
        record({ identidad: `${a.fingerprint.slice(0, 11)} (${source(a)}) en las dos`, prompts: prompts().length,
          inicio_ms: `${a.readyMs}, ${b.readyMs}`, aceptar_imagen_ms: null });
        for (const app of [a, b]) {
          app.child.kill('SIGTERM');
          await app.exited;
        }
        break;
      }
      default:
        throw new Error(`unknown case ${which}`);
    }
  } finally {
    await peer.stop().catch(() => {});
  }
  appendFileSync(join(out, 'keyring.jsonl'), JSON.stringify(result) + '\n');
  console.log(JSON.stringify(result));
}

main().then(() => process.exit(0), (e) => {
  console.error(`${which}: ${e.stack || e}`);
  appendFileSync(join(out, 'keyring.jsonl'), JSON.stringify({ caso: which, fallo: String(e.message || e) }) + '\n');
  process.exit(1);
});
