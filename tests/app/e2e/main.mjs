// The viewer application end to end, driven only through its page (over Chromium's remote debugging
// port) and its tray, against the test signaling server and test device on 127.0.0.1.
//
//   node tests/app/e2e/main.mjs demo    one whole session, screenshots at each step, a summary
//   node tests/app/e2e/main.mjs suite   the same session and more: annotations, a dropped device
//                                       and its reconnection, history, the trust token on the next
//                                       connection, "Salir" from the tray; exits non-zero on a failure
//
// Environment: VOSTEL_VIEWER (the application), VOSTEL_TEST_PEER (vostel-test-peer), VOSTEL_OUT (the
// folder for screenshots and logs), VOSTEL_RUN_STARTED (epoch milliseconds the caller started at,
// optional), VOSTEL_TRAY=1 when the tray can be clicked with xdotool (the test display).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { button, canvasPixel, click, env, DEVICE_COLOURS, near, seeSome, seeText, shown, startApp, startPeer, until, waitPainted, openActions, sleep, within, SLACK } from './lib.mjs';
import { reporter } from './lib.mjs';
import { connect, disconnect, prepareFiles, sessionSteps, stepper, verify } from './session.mjs';
import { trayMenu } from './tray.mjs';
import { dragFile } from './drag.mjs';

const mode = process.argv[2] ?? 'demo';
const suite = mode === 'suite';
const out = env('VOSTEL_OUT');
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'vostel-e2e-'));
const appLog = join(out, 'app.log');
const peerLog = join(out, 'test-peer.log');
// What this run shows only: no screenshot or log line of an earlier run.
for (const f of [join(out, 'pantallas'), appLog, peerLog]) rmSync(f, { recursive: true, force: true });
const r = reporter(join(out, 'pantallas'));
const step = stepper(r, { stopOnFail: suite });
const runStarted = Number(process.env.VOSTEL_RUN_STARTED || Date.now());
const canTray = process.env.VOSTEL_TRAY === '1';

const ctx = { r, notes: [], work, peerFiles: join(work, 'equipo'), downloads: join(work, 'descargas') };
mkdirSync(ctx.peerFiles, { recursive: true });
mkdirSync(ctx.downloads, { recursive: true });
prepareFiles(ctx);

// The processes a process started (the web engine's helpers of the viewer).
const childrenOf = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
};
// Running, not merely a process entry waiting to be reaped.
const alive = (pid) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

let app = null;
let peer = null;
let failed = false;
const main = () => ctx.page;

try {
  peer = await startPeer(env('VOSTEL_TEST_PEER'), { files: ctx.peerFiles, log: peerLog });
  ctx.peer = peer;
  console.log(`test signaling server ${peer.server}; test device ${peer.device} (fingerprint ${peer.fingerprint}, password "${peer.password}")`);
  app = await startApp(env('VOSTEL_VIEWER'), { log: appLog, env: { XDG_DOWNLOAD_DIR: ctx.downloads, NO_COLOR: '1' } });
  ctx.app = app;
  ctx.page = await app.page();
  await seeText(ctx.page, 'Conectar a un equipo', 30000);
  await r.shot(ctx.page, 'inicio');
  r.ok(`the viewer started (pid ${app.pid}) and its main window shows Conectar`);

  // Files reach the viewer the way a user gives them: dragged onto the window. When the drop does
  // not reach the page (or there is no drag source on this display), the page's upload call stands in.
  ctx.upload = async (file, arrived) => {
    if (canTray && process.env.VOSTEL_DRAG_SOURCE) {
      try {
        await dragFile(file, ctx.page);
        await until('the dropped file at the device', arrived, 8000);
        ctx.uploadHow = 'dragged from another window and dropped on the Archivos panel';
        return;
      } catch (e) {
        ctx.notes.push(`dropping a file on the window did not send it (${e.message}); sent through file_send instead`);
      }
    }
    await ctx.page.evaluate(([d, f]) => window.__VOSTEL_SHELL__.invoke('file_send', { equipo: d, ruta: f }), [peer.device, file]);
    ctx.uploadHow = 'sent through the page\'s file_send call';
  };

  await sessionSteps(step, ctx);

  if (suite) {
    await step('anotaciones', main, async () => {
      const page = ctx.page;
      await openActions(page);
      await click(button(page, 'Anotar sobre la pantalla'));
      await peer.waitFor('annot.begin', (m) => m.recibido === 'annot.begin', 10000);
      const layer = await page.getByTestId('annotation-layer').boundingBox();
      await page.mouse.move(layer.x + 200, layer.y + 200);
      await page.mouse.down();
      await page.mouse.move(layer.x + 300, layer.y + 250, { steps: 4 });
      await page.mouse.move(layer.x + 400, layer.y + 300, { steps: 4 });
      await page.mouse.up();
      const stroke = await peer.waitFor('annot.stroke', (m) => m.recibido === 'annot.stroke', 10000);
      await r.shot(page, 'anotacion-dibujada');
      await click(button(page, 'Salir'));
      await peer.waitFor('annot.end', (m) => m.recibido === 'annot.end', 10000);
      return `annotation drawn on the picture: a ${stroke.payload.tool} stroke of ${stroke.payload.points?.length} points reached the device; annotation ended`;
    });

    await step('reconexion', main, async () => {
      const page = ctx.page;
      const proofs = peer.count((m) => m.recibido === 'auth.proof');
      peer.act('drop');
      await seeSome(page, 'Reconectando con', 60000);
      const attempt = await page.getByText(/Intento \d+ de \d+/).first().innerText({ timeout: 10000 * SLACK });
      // The overlay covers its session view whole: nothing of the picture or the toolbar shows through.
      const cover = await page.evaluate(() => {
        const o = document.querySelector('[data-testid="reconnecting"]');
        const a = o.getBoundingClientRect();
        const v = o.parentElement.getBoundingClientRect();
        return { bg: getComputedStyle(o).backgroundColor, covers: a.left <= v.left && a.top <= v.top && a.right >= v.right && a.bottom >= v.bottom };
      });
      if (!cover.covers || !/^rgb\(/.test(cover.bg)) throw new Error(`el cartel de reconexión no tapa la sesión: ${JSON.stringify(cover)}`);
      await r.shot(page, 'reconectando');
      // The device was trusted for good when the session began: the reconnection shows it as
      // verified (the user confirms), never as a new device.
      let confirmed = false;
      await until('the session back with pictures', async () => {
        if (await shown(page, 'Verificá la identidad del equipo')) throw new Error('la reconexión preguntó por el equipo como si fuera nuevo');
        if (!confirmed && (await shown(page, 'Equipo verificado'))) {
          const groups = await page.locator('.fp-cell .g').allInnerTexts();
          if (groups.join(':') !== peer.fingerprint) throw new Error(`la huella mostrada ${groups.join(':')} no es la del equipo`);
          await click(button(page, 'Coincide, conectar'));
          confirmed = true;
          return false;
        }
        const overlay = await within(5000, page.evaluate(() => document.querySelectorAll('[data-testid="reconnecting"]').length));
        if (overlay) return false;
        const px = await canvasPixel(page, 'canvas[data-monitor="0"]');
        return px && near(px.rgba, DEVICE_COLOURS['0']);
      }, 90000, 250);
      const proof = await peer.waitFor('a new proof', (m) => m.recibido === 'auth.proof', 10000, proofs);
      return `the device dropped; the page showed "${attempt}"; the session came back with pictures (proof: ${proof.payload.kind}; the device shown as verified${confirmed ? ' and confirmed' : ''})`;
    });
  }

  await step('desconectado', main, async () => {
    const told = await disconnect(ctx.page, peer);
    return `Desconectar: the session ended, the device saw the viewer leave within ${told} ms, and the window is back at Conectar`;
  });

  if (suite) {
    await step('historial', main, async () => {
      const page = ctx.page;
      await click(button(page, 'Historial'));
      const rows = page.locator('table.hist tbody tr');
      await rows.first().waitFor({ state: 'attached', timeout: 10000 * SLACK });
      const stored = await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('history', { limite: 100 }));
      const mine = stored.filter((h) => h.device_id === peer.device);
      if (mine.length !== 1) throw new Error(`filas del historial: ${JSON.stringify(stored)}`);
      if (mine[0].route === 'failed') throw new Error(`la fila dice que falló: ${JSON.stringify(mine[0])}`);
      return `history row written (${mine[0].route}, ${mine[0].duration_secs} s) and shown in Historial`;
    });

    await step('token-de-confianza', main, async () => {
      const page = ctx.page;
      const proofs = peer.count((m) => m.recibido === 'auth.proof');
      await connect(page, peer.device, 'otra-clave-que-no-sirve');
      // The remembered device is shown as verified; the user confirms as every time.
      await seeText(page, 'Equipo verificado', 30000);
      const groups = await page.locator('.fp-cell .g').allInnerTexts();
      if (groups.join(':') !== peer.fingerprint) throw new Error(`la huella mostrada ${groups.join(':')} no es la del equipo`);
      await click(button(page, 'Coincide, conectar'));
      const proof = await peer.waitFor('the proof of the second connection', (m) => m.recibido === 'auth.proof', 30000, proofs);
      if (proof.payload.kind !== 'trust_token') throw new Error(`la segunda conexión probó con ${proof.payload.kind}`);
      await waitPainted(page, '0', 30000);
      return 'the next connection proved with the stored trust token (a wrong password was typed and not needed); the remembered fingerprint was shown as Equipo verificado';
    });

    await step('salir', main, async () => {
      if (!canTray) throw new Error('sin bandeja que pulsar');
      if (peer.record.findLast((m) => m.etapa)?.etapa !== 'ready') throw new Error('no hay una sesión abierta antes de "Salir"');
      const helpers = childrenOf(app.pid);
      const departures = peer.count((m) => m.visor_se_fue !== undefined);
      const t0 = Date.now();
      await trayMenu(app.pid, 2);
      // The device is told before the process goes.
      await peer.waitFor('the device told that the viewer left', (m) => m.visor_se_fue !== undefined, 10000, departures);
      const told = Date.now() - t0;
      const status = await Promise.race([app.exited, sleep(20000).then(() => null)]);
      if (!status) throw new Error('la aplicación sigue viva 20 s después de "Salir"');
      if (status.code !== 0) throw new Error(`la aplicación terminó con ${JSON.stringify(status)}`);
      await until('the web-engine helpers gone', () => helpers.every((pid) => !alive(pid)), 10000);
      return `"Salir" from the tray menu during a running session told the device (it saw the viewer leave within ${told} ms of the menu's click) and ended the process with status 0, and its ${helpers.length} web-engine helper process(es) with it`;
    });
  }
} catch (e) {
  failed = true;
  if (!r.checks.some((c) => !c.ok)) r.fail('el recorrido', e);
  if (ctx.page) await r.shot(ctx.page, 'FALLO').catch(() => {});
} finally {
  if (app) await app.stop().catch(() => {});
  if (peer) {
    await peer.stop().catch(() => {});
    r.write('device.jsonl', peer.record.map((m) => JSON.stringify(m)).join('\n') + '\n');
  }
}

failed ||= r.checks.some((c) => !c.ok);
const passed = r.checks.filter((c) => c.ok);
console.log(`\n== ${passed.length} check(s) passed${failed ? `, ${r.checks.length - passed.length} failed` : ''}:`);
for (const c of r.checks) console.log(`   ${c.ok ? '-' : 'FAILED'} ${c.what}${c.ok ? '' : `: ${c.err}`}`);
if (ctx.firstPicture && app)
  console.log(`\nFirst picture painted ${((ctx.firstPicture - runStarted) / 1000).toFixed(1)} s after the start` +
    ` (${((ctx.firstPicture - app.startedAt) / 1000).toFixed(1)} s after the application started).`);
if (ctx.firstPicture && ctx.verifiedAt)
  console.log(`First connection: verify -> first picture ${((ctx.firstPicture - ctx.verifiedAt) / 1000).toFixed(2)} s.`);
for (const n of ctx.notes) console.log(`Note: ${n}`);
console.log(`Screenshots of the main window at each step: ${r.shotDir}`);
if (ctx.screenShots) console.log(`A remote monitor in a window of its own: ${ctx.screenShots.join(' ')}`);
console.log(`Application log: ${appLog}; what the test device received: ${join(r.shotDir, 'device.jsonl')}`);
if (failed && existsSync(appLog)) {
  console.log('Last lines of the application log:');
  console.log(readFileSync(appLog, 'utf8').split('\n').slice(-25).map((l) => '   ' + l).join('\n'));
}
process.exit(failed ? 1 : 0);
