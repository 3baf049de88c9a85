// One whole session through the viewer's page, step by step, as a user does it. Each step is
// checked against what the test device received or what came back, and the main window is
// photographed after it. Used by the demonstration and by the end-to-end suite.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  button, canvasPixel, click, DEVICE_COLOURS, echoThrough, freePort, near, openActions, palette, seeSome, seeText, until,
  waitPainted, SLACK,
} from './lib.mjs';

// Runs `fn` as one named step: a screenshot of `page` after it, its failure recorded with a screenshot.
export function stepper(r, { stopOnFail }) {
  return async function step(name, page, fn) {
    try {
      const said = await fn();
      await r.shot(page(), name).catch(() => {});
      r.ok(said ?? name);
      return true;
    } catch (e) {
      await r.shot(page(), `FALLO-${name}`).catch(() => {});
      r.fail(name, e);
      if (stopOnFail) throw e;
      return false;
    }
  };
}

const inputOf = (m) => m.canal === 'vostel/input';

export async function setSignalUrl(page, url) {
  await click(button(page, 'Ajustes'));
  await click(page.getByRole('tab', { name: 'Red y servidor' }));
  const field = page.getByLabel('Señalización');
  await field.fill(url, { force: true });
  await until('el ajuste signal_url guardado', async () =>
    (await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('ajuste', { clave: 'signal_url' }))) === url);
}

export async function connect(page, device, password) {
  await click(button(page, 'Conectar'));
  const id = page.getByLabel('ID del equipo');
  await id.fill(device, { force: true });
  await id.press('Enter');
  const pw = page.getByLabel('Contraseña', { exact: true });
  await pw.fill(password, { force: true });
  await pw.press('Enter');
}

// The verification screen shows the device's own fingerprint, group by group.
export async function verify(page, fingerprint, { remember = true } = {}) {
  await seeText(page, 'Verificá la identidad del equipo', 30000);
  const groups = await page.locator('.fp-cell .g').allInnerTexts();
  if (groups.join(':') !== fingerprint) throw new Error(`la huella mostrada ${groups.join(':')} no es la del equipo ${fingerprint}`);
  if (remember) await page.getByLabel('Confiar siempre en este equipo').check({ force: true });
  await click(button(page, 'Coincide, conectar'));
}

// Everything of a session the demonstration shows, in order; `ctx` carries the app, the device,
// the work folder and what later steps need.
export async function sessionSteps(step, ctx) {
  const { app, peer, work } = ctx;
  const main = () => ctx.page;
  const page = () => ctx.page;

  await step('ajustes-senalizacion', main, async () => {
    await setSignalUrl(page(), peer.server);
    return `signal_url set through Ajustes > Red y servidor to the test server ${peer.server}`;
  });

  await step('conectar', main, async () => {
    await connect(page(), peer.device, peer.password);
    await seeSome(page(), 'Conectando', 15000).catch(() => {});
    return `device ${peer.device} and its password typed into Conectar`;
  });

  await step('verificar', main, async () => {
    await verify(page(), peer.fingerprint);
    ctx.verifiedAt = Date.now();
    return `verification screen showed the device's fingerprint ${peer.fingerprint}; accepted and remembered`;
  });

  await step('sesion-imagen', main, async () => {
    const proof = await peer.waitFor('the password proof', (m) => m.recibido === 'auth.proof', 30000);
    const first = await waitPainted(page(), '0', 30000);
    ctx.firstPicture = Date.now();
    const second = await waitPainted(page(), '1', 20000);
    return `password proven (${proof.payload.kind}); both remote monitors painted in the session view ` +
      `(monitor 0 ${first.width}x${first.height} rgba ${first.rgba.slice(0, 3)}, monitor 1 ${second.width}x${second.height} rgba ${second.rgba.slice(0, 3)})`;
  });

  await step('entrada', main, async () => {
    const before = peer.count(inputOf);
    const canvas = page().locator('canvas[data-monitor="0"]');
    const box = await canvas.boundingBox();
    await page().mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page().mouse.down();
    await page().mouse.up();
    await page().keyboard.press('KeyH');
    const batches = await until('the input at the device', () => {
      const got = ctx.peer.record.filter(inputOf).slice(before);
      const evs = got.flatMap((m) => m.payload?.events ?? []);
      return evs.some((e) => JSON.stringify(e).includes('KeyH')) && evs.some((e) => JSON.stringify(e).includes('mouse')) ? got : null;
    }, 10000);
    return `a click and a key on the remote picture reached the device (${batches.length} input batch(es))`;
  });

  await step('archivo-bajado', main, async () => {
    await click(page().getByRole('button', { name: 'Archivos', exact: true }).first());
    await click(button(page(), 'Abrir los archivos'));
    const row = page().getByRole('listitem', { name: 'del-equipo.txt' });
    await row.waitFor({ state: 'attached', timeout: 15000 * SLACK });
    await click(row);
    await click(row.getByRole('button', { name: 'Traer' }));
    const got = join(ctx.downloads, 'Vostel', 'del-equipo.txt');
    await until('the downloaded file', () => existsSync(got) && readFileSync(got, 'utf8') === ctx.deviceFileText, 20000);
    await seeSome(page(), 'del-equipo.txt');
    return `device folder listed in Archivos; del-equipo.txt fetched into ${got}, same bytes`;
  });

  await step('archivo-subido', main, async () => {
    const atDevice = join(peer.files, 'subir.txt');
    const arrived = () => existsSync(atDevice) && readFileSync(atDevice, 'utf8') === readFileSync(ctx.uploadFile, 'utf8');
    await ctx.upload(ctx.uploadFile, arrived);
    await until('the uploaded file at the device', arrived, 20000);
    return `subir.txt ${ctx.uploadHow}, stored by the device with the same bytes`;
  });

  await step('subida-en-curso', main, async () => {
    // Large enough to take a while over loopback: the row's bar moves before it says "listo".
    const big = join(ctx.work, 'grande.bin');
    writeFileSync(big, Buffer.alloc(48 * 1024 * 1024, 7));
    const row = page().locator('.trow', { hasText: 'grande.bin' });
    await page().evaluate(([d, f]) => window.__VOSTEL_SHELL__.invoke('file_send', { equipo: d, ruta: f }), [ctx.peer.device, big]);
    const seen = new Set();
    let shot = false;
    await until('the upload done', async () => {
      const text = (await row.first().textContent().catch(() => '')) || '';
      const pct = /(\d+) %/.exec(text);
      if (pct && +pct[1] > 0 && +pct[1] < 100) {
        seen.add(+pct[1]);
        if (!shot) { shot = true; await r_shot(ctx, 'subida-en-curso'); }
      }
      return text.includes('listo');
    }, 60000, 50);
    if (seen.size === 0) throw new Error('the row went to "listo" without showing any progress');
    return `grande.bin (48 MiB) sent; its row showed ${[...seen].sort((a, b) => a - b).map((p) => `${p} %`).join(', ')} before "listo"`;
  });

  await step('subida-rechazada', main, async () => {
    // A folder is no file to send: the command answers, and the row shows why.
    const answer = await page().evaluate(([d, f]) => window.__VOSTEL_SHELL__.invoke('file_send', { equipo: d, ruta: f }), [ctx.peer.device, ctx.work]);
    const motivo = 'solo se pueden enviar archivos normales';
    await seeText(page(), motivo, 15000);
    await r_shot(ctx, 'subida-rechazada');
    await click(button(page(), 'Cerrar'));
    return `file_send of a folder answered ${JSON.stringify(answer)}; the Archivos panel shows its row with "${motivo}"`;
  });

  await step('tunel', main, async () => {
    await openActions(page());
    await click(button(page(), 'Reenvío de puertos'));
    const local = await freePort();
    await page().getByLabel('Host en la red remota').fill('127.0.0.1', { force: true });
    await page().getByLabel('Puerto').fill(String(peer.echo_port), { force: true });
    await page().getByLabel('Acá, en').fill(String(local), { force: true });
    await page().getByLabel('Acá, en').press('Enter');
    await page().locator('.tunnel-card[data-state="abierto"]').waitFor({ state: 'attached', timeout: 15000 * SLACK });
    const text = 'eco por el túnel\n';
    const back = await echoThrough(local, text);
    if (back !== text) throw new Error(`el túnel devolvió ${JSON.stringify(back)}`);
    await r_shot(ctx, 'tunel-abierto');
    await click(page().getByRole('button', { name: `Cerrar el túnel ${local}` }));
    await peer.waitFor('tunnel.close at the device', (m) => m.recibido === 'tunnel.close', 10000);
    await page().locator('.tunnel-card').waitFor({ state: 'detached', timeout: 10000 * SLACK });
    await click(page().getByRole('button', { name: 'Cerrar', exact: true }).last());
    return `tunnel 127.0.0.1:${local} -> device's echo service 127.0.0.1:${peer.echo_port}: bytes went through and back; closed`;
  });

  await step('terminal', main, async () => {
    await palette(page(), 'terminal');
    const cmd = page().getByLabel('Comando');
    await cmd.waitFor({ state: 'attached', timeout: 15000 * SLACK });
    await peer.waitFor('term.open at the device', (m) => m.recibido === 'term.open', 10000);
    // The device's shell is there once it has the open request; the page says it waits until its first output.
    await cmd.focus();
    await page().keyboard.type('echo hola desde el visor');
    await cmd.press('Enter');
    await seeSome(page(), 'hola desde el visor', 15000);
    return 'terminal opened from the command palette; a typed line came back from the device';
  });

  await step('portapapeles', main, async () => {
    await palette(page(), 'portapapeles');
    await click(page().getByRole('radio', { name: 'En los dos sentidos' }));
    const field = page().getByLabel('Texto para mandar');
    await field.fill('copiado en el visor', { force: true });
    await field.press('Enter');
    await peer.waitFor('clipboard.push at the device', (m) => m.recibido === 'clipboard.push' && m.payload?.text === 'copiado en el visor', 10000);
    peer.act('clipboard copiado en el equipo');
    await seeSome(page(), 'copiado en el equipo', 10000);
    return 'clipboard both ways: "copiado en el visor" reached the device, "copiado en el equipo" was shown';
  });

  await step('pantalla-propia', main, async () => {
    await click(button(page(), 'Volver a la sesión'));
    await click(button(page(), 'Monitores'));
    await click(button(page(), 'Repartir en mis pantallas'));
    const shots = [];
    for (const m of ['0', '1']) {
      const w = await app.page(m, 20000, { patch: false }).catch((e) => {
        throw new Error(`${e.message}; páginas: ${app.pages().join(' ')}; objetivos: ${ctx.targets?.() ?? ''}`);
      });
      await until(`the picture in the window of monitor ${m}`, async () => {
        const px = await canvasPixel(w, 'canvas');
        return px && near(px.rgba, DEVICE_COLOURS[m]);
      }, 20000);
      shots.push(await ctx.r.shotWindow(w, `ventana-monitor-${m}`));
    }
    ctx.screenShots = shots;
    await click(button(page(), 'Volver a una ventana'));
    await until('the screen windows closed', async () => {
      for (const c of app.browser.contexts()) for (const p of c.pages()) if (p.url().includes('monitor=')) return false;
      return true;
    }, 15000);
    await page().keyboard.press('Escape');
    return `each remote monitor in a window of its own on a local monitor (desplegar), painted: ${shots.join(', ')}`;
  });
}

// Disconnects; with the device's record, waits until the device saw the viewer leave and answers
// how many milliseconds that took from the click (as polled here).
export async function disconnect(page, peer) {
  const before = peer ? peer.count((m) => m.visor_se_fue !== undefined) : 0;
  const t0 = Date.now();
  await click(button(page, 'Desconectar'));
  let told = null;
  if (peer) {
    await peer.waitFor('the device told that the viewer left', (m) => m.visor_se_fue !== undefined, 10000, before);
    told = Date.now() - t0;
  }
  await page.getByRole('toolbar', { name: 'Controles de la sesión' }).waitFor({ state: 'detached', timeout: 15000 * SLACK });
  await seeText(page, 'Conectar a un equipo', 15000);
  return told;
}

function r_shot(ctx, name) {
  return ctx.r.shot(ctx.page, name).catch(() => {});
}

// The two files the demonstration moves.
export function prepareFiles(ctx) {
  ctx.deviceFileText = 'Un archivo que vive en el equipo remoto.\n';
  writeFileSync(join(ctx.peerFiles, 'del-equipo.txt'), ctx.deviceFileText);
  ctx.uploadFile = join(ctx.work, 'subir.txt');
  writeFileSync(ctx.uploadFile, 'Un archivo que el visor sube al equipo.\n');
}
