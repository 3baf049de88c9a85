// A hostile device against the real application's page (vostel-test-peer's hostile actions): a loss
// whose cause the reconnecting overlay must say, floods of clipboard texts and of terminal output the
// page must take without its main thread stalling, and pictures whose size changes with every frame
// (measured: how many of them the page painted, and that it paints the steady size again after them).
//
//   tests/app/xvfb-session node tests/app/hostile.test.mjs
//
// Environment: VOSTEL_VIEWER (the application), VOSTEL_TEST_PEER, VOSTEL_OUT (screenshots, logs and
// the figures measured, in hostile/).
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { env, startApp, startPeer, until, sleep, within, canvasPixel, near, DEVICE_COLOURS, reporter } from './e2e/lib.mjs';
import { findText, see, byLabel, button, click, fill, attached } from './e2e/page-text.mjs';

const out = env('VOSTEL_OUT');
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'vostel-hostile-'));
for (const f of ['hostile', 'hostile-app.log', 'hostile-peer.log', 'hostile-peer-resize.log']) rmSync(join(out, f), { recursive: true, force: true });
const r = reporter(join(out, 'hostile'));

// VOSTEL_STEPS=name,name runs only those steps (the others are skipped, their set-up still done).
const only = process.env.VOSTEL_STEPS ? new Set(process.env.VOSTEL_STEPS.split(',')) : null;
let failed = 0;
async function step(name, page, fn) {
  if (only && !only.has(name)) return;
  try {
    const said = await fn();
    await r.shot(page(), name).catch(() => {});
    r.ok(said ?? name);
  } catch (e) {
    failed++;
    await r.shot(page(), `FALLO-${name}`).catch((err) => console.log(`        (sin captura: ${err.message.split('\n')[0]})`));
    for (const p of peers) r.write(`equipo-${p.device}.jsonl`, p.record.map((l) => JSON.stringify(l)).join('\n'));
    r.fail(name, e);
    console.log(`        la ventana: ${JSON.stringify((await page().evaluate(() => document.body.innerText).catch(() => '')).slice(0, 300))}`);
  }
}

async function setSignalUrl(page, url) {
  await click(button(page, 'Ajustes'));
  await click(page.locator('[role="tab"]:text-is("Red y servidor")'));
  await fill(byLabel(page, 'Señalización'), url);
  await until('signal_url guardado', async () =>
    (await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('ajuste', { clave: 'signal_url' }))) === url);
}

// Connects to a device not seen before, accepting its identity; resolves once its picture paints.
async function connect(page, peer) {
  await setSignalUrl(page, peer.server);
  await click(page.locator('.side button:text-is("Conectar"), nav button:text-is("Conectar")'));
  const id = byLabel(page, 'ID del equipo');
  await fill(id, peer.device);
  await id.press('Enter');
  const pw = byLabel(page, 'Contraseña');
  await attached(pw);
  await fill(pw, peer.password);
  await pw.press('Enter');
  await see(page, 'Verificá la identidad del equipo', 30000);
  // Trusted for good: a reconnection then goes on without asking again.
  await page.locator('input[type="checkbox"]').first().check({ force: true });
  await click(button(page, 'Coincide, conectar'));
  await peer.waitFor('la sesión lista', (m) => m.etapa === 'ready', 30000);
}

async function palette(page, what) {
  await page.keyboard.press('Control+k');
  await attached(byLabel(page, 'Buscar un equipo o una acción'));
  await page.keyboard.type(what);
  await page.keyboard.press('Enter');
}

async function disconnect(page) {
  await click(button(page, 'Desconectar'));
  await see(page, 'Conectar a un equipo', 20000);
}

const painted = (page, monitor = '0') =>
  until(`la imagen del monitor ${monitor}`, async () => {
    const px = await canvasPixel(page, `canvas[data-monitor="${monitor}"]`);
    return px && near(px.rgba, DEVICE_COLOURS[monitor]) ? px : null;
  }, 30000);

// ---- the run ------------------------------------------------------------------------------------------

// Ends the run early, with no failure: the steps after it were not asked for.
class Fin extends Error {}

let app = null;
const peers = [];
const ctx = {};
const main = () => ctx.page;

try {
  const peer = await startPeer(env('VOSTEL_TEST_PEER'), { secondMonitor: false, log: join(out, 'hostile-peer.log') });
  peers.push(peer);
  app = await startApp(env('VOSTEL_VIEWER'), {
    log: join(out, 'hostile-app.log'),
    env: { VOSTEL_ICE_ADDRESSES: '127.0.0.1', VOSTEL_LOG: 'vostel_viewer=info,vostel_viewer_core=info', NO_COLOR: '1' },
  });
  ctx.page = await app.page();
  const page = ctx.page;
  await see(page, 'Conectar a un equipo', 30000);
  await connect(page, peer);
  await painted(page);

  await step('motivo-del-corte', main, async () => {
    const sessions = peer.count((m) => m.etapa === 'ready');
    peer.act('lose');
    const why = 'el canal vostel/control perdió un mensaje del equipo';
    await attached(page.locator('[data-testid="reconnecting"]'), 20000);
    const shown = await page.locator('[data-testid="reconnecting"] [data-testid="motivo-corte"]').innerText({ timeout: 5000 }).catch(() => null);
    await r.shot(page, 'reconectando-con-motivo');
    // The session comes back (the known device confirmed once more), and the overlay goes with its
    // first picture.
    await until('la sesión otra vez', async () => {
      if (peer.count((m) => m.etapa === 'ready') > sessions) return true;
      if (await findText(page, 'Equipo verificado', true).catch(() => false)) await click(button(page, 'Coincide, conectar')).catch(() => {});
      return false;
    }, 40000, 300);
    await until('el aviso de reconexión fuera', async () => (await page.locator('[data-testid="reconnecting"]').count()) === 0, 30000);
    await painted(page);
    if (shown !== why) throw new Error(`el aviso de reconexión dijo ${JSON.stringify(shown)}, se esperaba ${JSON.stringify(why)}`);
    return `a lost control message ended the attempt; the reconnecting overlay said "${shown}" until the session came back`;
  });

  // 300 clipboard texts of 60 kB at once, with the clipboard panel open. What the page's main
  // thread does is watched from inside: each message of the shell's transport, each message the
  // page sends back, the long tasks, and the round trip of a trivial evaluation all along.
  await step('portapapeles-a-todo-dar', main, async () => {
    const COUNT = 300;
    const BYTES = 60000;
    await palette(page, 'portapapeles');
    await attached(page.locator('[data-testid="clipboard-panel"]'));
    await page.evaluate(() => {
      // `order`: "i" for a message in that carries clipboard texts, "o" for any message out.
      const m = (window.__medida = { tasks: [], incoming: [], texts: 0, order: '', outgoing: 0, t0: performance.now() });
      new PerformanceObserver((l) => l.getEntries().forEach((e) => m.tasks.push(Math.round(e.duration)))).observe({ entryTypes: ['longtask'] });
      const t = window.qt.webChannelTransport;
      const onmessage = t.onmessage;
      t.onmessage = (msg) => {
        const text = typeof msg.data === 'string' ? msg.data : '';
        if (text.includes('portapapeles ')) {
          m.incoming.push(text.length);
          m.texts += (text.match(/portapapeles \d+ /g) || []).length;
          m.order += 'i';
        }
        return onmessage(msg);
      };
      const send = t.send.bind(t);
      t.send = (data) => {
        m.outgoing++;
        m.order += 'o';
        return send(data);
      };
    });
    peer.act(`clipboards ${COUNT} ${BYTES}`);
    const rtts = [];
    const newest = `portapapeles ${COUNT} `;
    const end = Date.now() + 60000;
    for (;;) {
      const t = Date.now();
      const top = await within(30000, page.evaluate(() => document.querySelector('.clip-hist .clip-row pre')?.textContent ?? ''));
      rtts.push(Date.now() - t);
      if (top.startsWith(newest)) break;
      if (Date.now() > end) throw new Error(`el portapapeles más nuevo en la página es ${JSON.stringify(top.slice(0, 40))}`);
    }
    const m = await page.evaluate(() => ({ ...window.__medida, rows: document.querySelectorAll('.clip-hist .clip-row').length }));
    const line = `${COUNT} clipboard texts of ${BYTES} bytes at once: the newest shown after ${rtts.reduce((a, b) => a + b, 0)} ms; ` +
      `${rtts.length} trivial evaluations, the slowest round trip ${Math.max(...rtts)} ms; longest main-thread task ${Math.max(0, ...m.tasks)} ms ` +
      `(${m.tasks.length} over 50 ms); ${m.incoming.length} transport messages in (largest ${Math.max(0, ...m.incoming)} characters), ${m.outgoing} out; ` +
      `${m.texts} of the ${COUNT} texts reached the page (the older ones skipped when the page was behind); ${m.rows} rows kept`;
    r.write('portapapeles.txt', line + '\n' + JSON.stringify({ rtts, tasks: m.tasks, incoming: m.incoming }) + '\n');
    await click(button(page, 'Volver a la sesión'));
    // What bounds the page's work, whatever the machine's speed: the texts come in batches of
    // bounded size, the next only after the page has answered the last, and only the newest 100
    // are kept.
    if (m.rows > 100) throw new Error(`la página guarda ${m.rows} entradas del portapapeles`);
    const largest = Math.max(0, ...m.incoming);
    if (largest > 2 * 256 * 1024 + BYTES) throw new Error(`un mensaje a la página trajo ${largest} caracteres`);
    if (m.order.includes('ii')) throw new Error(`llegaron mensajes seguidos sin que la página respondiera: ${m.order.slice(0, 80)}…`);
    return line;
  });

  // 5,000 pieces of terminal output of 100 bytes at once, more than the 200,000 characters a shell
  // keeps, with the terminal open: the page's main thread watched the same way.
  await step('terminal-a-todo-dar', main, async () => {
    const COUNT = 5000;
    const BYTES = 100;
    await palette(page, 'terminal');
    await attached(byLabel(page, 'Comando'), 15000);
    await peer.waitFor('term.open', (m) => m.recibido === 'term.open');
    await page.evaluate(() => {
      const m = (window.__medida = { tasks: [] });
      new PerformanceObserver((l) => l.getEntries().forEach((e) => m.tasks.push(Math.round(e.duration)))).observe({ entryTypes: ['longtask'] });
    });
    peer.act(`terms ${COUNT} ${BYTES}`);
    const rtts = [];
    const last = `salida ${COUNT} `;
    const end = Date.now() + 120000;
    let shown = 0;
    for (;;) {
      const t = Date.now();
      const text = await within(30000, page.evaluate(() => document.querySelector('.term-out')?.textContent ?? ''));
      rtts.push(Date.now() - t);
      if (text.includes(last)) {
        shown = text.length;
        break;
      }
      if (Date.now() > end) throw new Error(`la terminal no llegó a "${last}"`);
    }
    const m = await page.evaluate(() => window.__medida);
    const line = `${COUNT} pieces of terminal output of ${BYTES} bytes at once: the last shown after ${rtts.reduce((a, b) => a + b, 0)} ms; ` +
      `${rtts.length} trivial evaluations, the slowest round trip ${Math.max(...rtts)} ms; longest main-thread task ${Math.max(0, ...m.tasks)} ms ` +
      `(${m.tasks.length} over 50 ms); ${shown} characters shown`;
    r.write('terminal.txt', line + '\n' + JSON.stringify({ rtts, tasks: m.tasks }) + '\n');
    await click(page.locator('[data-testid="terminal-view"] button:text-is("Cerrar")'));
    if (shown > 200000) throw new Error(`la terminal muestra ${shown} caracteres`);
    return line;
  });
  await disconnect(page);

  // A device whose pictures change size with every frame for a stretch, then stay at 640x360: the
  // steady pictures after the changes all come, none of another size after them, and nothing says
  // the monitor cannot be shown; how many of the changing ones the page paints is measured (a
  // loaded machine encodes and paints few of them, perhaps none).
  if (only && !only.has('tamano-cambiante')) throw new Fin();
  // Pictures that keep changing: identical ones are not carried to the page, so they would not count.
  const resizing = await startPeer(env('VOSTEL_TEST_PEER'), {
    secondMonitor: false, log: join(out, 'hostile-peer-resize.log'), extra: ['--id', '200000008', '--size', '640x360', '--fps', '30', '--resizable', '--content', 'box'],
  });
  peers.push(resizing);
  await connect(page, resizing);
  await painted(page);

  await step('tamano-cambiante', main, async () => {
    const CHANGES = 60;
    const STEADY = 30;  // pictures of 640x360 the page must paint after the last of another size
    await page.evaluate(() => {
      const m = (window.__cuadros = []);
      const put = CanvasRenderingContext2D.prototype.putImageData;
      CanvasRenderingContext2D.prototype.putImageData = function (img, ...rest) {
        m.push([img.width, img.height]);
        return put.call(this, img, ...rest);
      };
    });
    const asked = Date.now();
    resizing.act(`resize ${CHANGES}`);
    // The device streams 640x360 for good after the changes and the page paints the newest picture
    // it has, so however slow the machine these come. When none of the changing ones has been
    // painted a while after they were asked for, the page only painted steady ones.
    await until(`${STEADY} imágenes de 640x360 después de los cambios`, async () => {
      const s = await page.evaluate(() => {
        const seen = window.__cuadros;
        const other = seen.findIndex(([w, h]) => w !== 640 || h !== 360);
        const back = other < 0 ? -1 : seen.findIndex(([w, h], i) => i > other && w === 640 && h === 360);
        return { n: seen.length, other, back };
      });
      if (s.other >= 0) return s.back >= 0 && s.n - s.back >= STEADY;
      return Date.now() - asked > 20000 && s.n >= STEADY;
    }, 120000, 200);
    const seen = await page.evaluate(() => window.__cuadros);
    const sizes = new Set(seen.map(([w, h]) => `${w}x${h}`));
    const other = seen.findIndex(([w, h]) => w !== 640 || h !== 360);
    const back = other < 0 ? 0 : seen.findIndex(([w, h], i) => i > other && w === 640 && h === 360);
    const line = `${CHANGES} pictures each of another size, then 640x360: ${seen.length} pictures painted in ${sizes.size} sizes, ` +
      `${seen.length - back} of 640x360 after the changes`;
    r.write('tamanos.txt', line + '\n' + JSON.stringify(seen) + '\n');
    // Once the size is back, no picture of another one: none was held back and shown late.
    const late = seen.slice(back).filter(([w, h]) => w !== 640 || h !== 360);
    if (late.length) throw new Error(`después de volver a 640x360 la página pintó ${JSON.stringify(late.slice(0, 5))}`);
    // Nothing said the monitor cannot be shown, and its picture is there.
    if ((await page.locator('[data-testid="undecodable"]').count()) > 0 || (await findText(page, 'se puede mostrar', false).catch(() => false)))
      throw new Error('la página dice que la imagen no se puede mostrar');
    const px = await painted(page);
    const canvas = await page.evaluate(() => {
      const c = document.querySelector('canvas[data-monitor="0"]');
      return c ? [c.width, c.height] : null;
    });
    if (!canvas || canvas[0] !== 640 || canvas[1] !== 360) throw new Error(`el lienzo mide ${JSON.stringify(canvas)}`);
    return `${line}; the canvas at 640x360 in the device's colour ${JSON.stringify(px.rgba)}, nothing said unshowable`;
  });

} catch (e) {
  // A Fin is no failure: the steps asked for are done.
  if (!(e instanceof Fin)) {
    failed++;
    r.fail('preparación', e);
    if (ctx.page) await r.shot(ctx.page, 'FALLO-preparacion').catch(() => {});
  }
} finally {
  if (app) await app.stop();
  for (const p of peers) await p.stop();
  rmSync(work, { recursive: true, force: true });
}

console.log(failed ? `hostile: ${failed} fallo(s)` : `hostile: ${r.checks.length} pasos bien`);
process.exit(failed ? 1 : 0);
