// The web front end inside the real application, against the test signaling server and test device
// (vostel-test-peer): what the connection views show (verification of a new, a pinned and a changed
// identity with fingerprint and SAS; a refused password; a one-time code), the session view painting
// both remote monitors, input reaching the device, diagnostics, the palette, a file each way (one by
// drop), a tunnel, the clipboard both ways, an annotation, each remote monitor in a full-screen window
// of its own with its own subscription (desplegar, replegar), the history row, and hostile device input
// (names, file names, terminal output, clipboard text, a picture of an unexpected size, a flood of
// events over a stream of pictures) shown as text while the page stays responsive.
//
//   tests/app/xvfb-session node tests/app/frontend.test.mjs
//
// Environment: VOSTEL_VIEWER (the application), VOSTEL_TEST_PEER, VOSTEL_OUT (screenshots and logs).
// The whole-application suite (reconnection, trust tokens, spreading from the Monitores menu, tray) is tests/app/e2e's;
// this suite shares its helpers.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, existsSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { env, startApp, startPeer, until, sleep, canvasPixel, near, DEVICE_COLOURS, reporter, echoThrough, freePort } from './e2e/lib.mjs';
import { dragFile } from './e2e/drag.mjs';
import { findText, see, seeSome, bodyText, byLabel, button, click, fill, attached } from './e2e/page-text.mjs';

const out = env('VOSTEL_OUT');
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'vostel-frontend-'));
// Screenshots of this run only.
rmSync(join(out, 'frontend'), { recursive: true, force: true });
const r = reporter(join(out, 'frontend'));

// Nothing the device wrote may become markup or run: the page holds none of its elements or marks.
async function noInjection(page) {
  const found = await page.evaluate(() => ({
    pwned: window.__pwned === true,
    img: document.querySelectorAll('img[src="x"], img[onerror]').length,
    bold: document.querySelectorAll('b.hostil').length,
  }));
  if (found.pwned || found.img || found.bold) throw new Error(`texto del equipo tomado como HTML: ${JSON.stringify(found)}`);
}

// ---- steps ----------------------------------------------------------------------------------------

let failed = 0;
async function step(name, page, fn) {
  try {
    const said = await fn();
    await r.shot(page(), name).catch(() => {});
    r.ok(said ?? name);
  } catch (e) {
    failed++;
    await r.shot(page(), `FALLO-${name}`).catch((err) => console.log(`        (sin captura: ${err.message.split('\n')[0]})`));
    for (const p of peers) r.write(`equipo-${p.device}.jsonl`, p.record.map((l) => JSON.stringify(l)).join('\n'));
    r.fail(name, e);
    console.log(`        la ventana: ${JSON.stringify((await bodyText(page()).catch(() => '')).slice(0, 300))}`);
    throw e;
  }
}

async function setSignalUrl(page, url) {
  await click(button(page, 'Ajustes'));
  await click(page.locator('[role="tab"]:text-is("Red y servidor")'));
  await fill(byLabel(page, 'Señalización'), url);
  await until('signal_url guardado', async () =>
    (await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('ajuste', { clave: 'signal_url' }))) === url);
}

async function typeId(page, device) {
  await click(page.locator('.side button:text-is("Conectar"), nav button:text-is("Conectar")'));
  const id = byLabel(page, 'ID del equipo');
  await fill(id, device);
  await id.press('Enter');
}

async function typePassword(page, password) {
  const pw = byLabel(page, 'Contraseña');
  await attached(pw);
  await fill(pw, password);
  await pw.press('Enter');
}

// The verification view: its label, the device's fingerprint group by group and the SAS.
async function verification(page, label, fingerprint) {
  await see(page, label, 30000);
  const groups = await page.locator('.fp-cell .g').allTextContents();
  if (groups.join(':') !== fingerprint) throw new Error(`huella mostrada ${groups.join(':')}, la del equipo es ${fingerprint}`);
  const sas = (await page.locator('.sas').allTextContents()).join(' ').trim();
  return { sas };
}

async function sessionPainted(page) {
  const got = {};
  for (const m of ['0', '1'])
    got[m] = await until(`la imagen del monitor ${m}`, async () => {
      const px = await canvasPixel(page, `canvas[data-monitor="${m}"]`);
      return px && near(px.rgba, DEVICE_COLOURS[m]) ? px : null;
    }, 30000);
  return got;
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

// Disconnects and waits for the device to report that the viewer left; the milliseconds it took,
// as seen from here (the device's report is polled every 50 ms, the record every 100 ms).
async function disconnectTold(page, peer) {
  const before = peer.count((m) => m.visor_se_fue !== undefined);
  const t0 = Date.now();
  await click(button(page, 'Desconectar'));
  await peer.waitFor('el equipo se entera de que el visor se fue', (m) => m.visor_se_fue !== undefined, 10000, before);
  const ms = Date.now() - t0;
  await see(page, 'Conectar a un equipo', 20000);
  return ms;
}

// ---- the run ----------------------------------------------------------------------------------------

const HOSTILE_NAME = '<img src=x onerror="window.__pwned=true">\u001b[31mEquipo\u0007\u0001 <b class="hostil">raro</b>';
const HOSTILE_FILE = '<img src=x onerror="window.__pwned=true">\u001b[2J\u0007.txt';
const HOSTILE_TERM = '<b class="hostil">negrita</b> \u001b[31mrojo\u001b[0m\u0007 <img src=x onerror="window.__pwned=true">\r\n';

let app = null;
const peers = [];
const ctx = {};
const main = () => ctx.page;

try {
  const files = join(work, 'equipo');
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, HOSTILE_FILE), 'archivo de nombre raro\n');
  const peer = await startPeer(env('VOSTEL_TEST_PEER'), { files, log: join(out, 'frontend-peer.log'), extra: ['--name', HOSTILE_NAME] });
  peers.push(peer);
  const downloads = join(work, 'descargas');
  mkdirSync(downloads, { recursive: true });
  const appLog = join(out, 'frontend-app.log');
  // Frame subscriptions are logged at debug level: the screen-window step reads them.
  app = await startApp(env('VOSTEL_VIEWER'), {
    log: appLog,
    env: { XDG_DOWNLOAD_DIR: downloads, VOSTEL_ICE_ADDRESSES: '127.0.0.1', VOSTEL_LOG: 'vostel_viewer=info,vostel_viewer_core=info,vostel_viewer::frames=debug', NO_COLOR: '1' },
  });
  ctx.page = await app.page();
  const page = ctx.page;
  await see(page, 'Conectar a un equipo', 30000);
  await setSignalUrl(page, peer.server);

  await step('contrasena-rechazada', main, async () => {
    await typeId(page, peer.device);
    await typePassword(page, 'equivocada');
    const { sas } = await verification(page, 'SIN VERIFICAR', peer.fingerprint);
    const deviceSas = await peer.waitFor('el SAS del equipo', (m) => m.sas !== undefined);
    if (!sas.replace(/\s/g, '').includes(String(deviceSas.sas))) throw new Error(`SAS mostrado "${sas}", el del equipo ${deviceSas.sas}`);
    await see(page, 'Verificá la identidad del equipo');
    await click(button(page, 'Coincide, conectar'));
    await seeSome(page, 'Contraseña incorrecta. Quedan 2 intentos antes del bloqueo.', 30000);
    return `a new device's verification showed SIN VERIFICAR, its fingerprint and its SAS (${sas}); a wrong password came back as "Contraseña incorrecta. Quedan 2 intentos antes del bloqueo."`;
  });

  await step('contrasena-aceptada', main, async () => {
    await typePassword(page, peer.password);
    await verification(page, 'SIN VERIFICAR', peer.fingerprint);
    await page.locator('input[type="checkbox"]').first().check({ force: true });
    await click(button(page, 'Coincide, conectar'));
    const proof = await peer.waitFor('la prueba aceptada', (m) => m.etapa === 'ready', 30000);
    const px = await sessionPainted(page);
    await noInjection(page);
    return `the right password was accepted (stage ${proof.etapa}); the session view paints monitor 0 (${px[0].width}x${px[0].height}) and monitor 1 (${px[1].width}x${px[1].height}) in the device's colours; its hostile name is shown as text`;
  });

  await step('entrada', main, async () => {
    const before = peer.record.length;
    const box = await page.evaluate(() => {
      const b = document.querySelector('canvas[data-monitor="0"]').getBoundingClientRect();
      return { x: b.x, y: b.y, width: b.width, height: b.height };
    });
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.75);
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press('KeyQ');
    const evs = await until('la entrada en el equipo', () => {
      const e = peer.record.slice(before).filter((m) => m.canal === 'vostel/input').flatMap((m) => m.payload?.events ?? []);
      const key = e.find((x) => x.k === 'key' && x.code === 'KeyQ');
      const btn = e.find((x) => x.k === 'mouse_button' && x.pressed === true);
      const text = e.find((x) => x.k === 'text');
      return key && btn && text ? e : null;
    }, 10000);
    const move = evs.find((x) => x.k === 'mouse_move');
    if (!move || Math.abs(move.x - 0.25) > 0.02 || Math.abs(move.y - 0.75) > 0.02)
      throw new Error(`posición en el equipo ${JSON.stringify(move)}, se esperaba (0.25, 0.75)`);
    return `a click at (0.25, 0.75) of the picture and the key Q reached the device: ${evs.map((e) => e.k).join(', ')}`;
  });

  await step('paleta-sin-teclas', main, async () => {
    const before = peer.record.length;
    const paletteOpen = () => page.locator('[aria-label="Buscar un equipo o una acción"]').count();
    await page.keyboard.press('Control+k');
    await attached(byLabel(page, 'Buscar un equipo o una acción'));
    await page.keyboard.press('Control+k');
    await until('la paleta cerrada', async () => (await paletteOpen()) === 0, 5000);
    // A key after it does reach the device: everything before it has been sent by then.
    await page.keyboard.press('KeyQ');
    const keys = await until('la Q en el equipo', () => {
      const e = peer.record.slice(before).filter((m) => m.canal === 'vostel/input').flatMap((m) => m.payload?.events ?? []);
      return e.some((x) => x.k === 'key' && x.code === 'KeyQ' && x.pressed === false) ? e.filter((x) => x.k === 'key') : null;
    }, 10000);
    const leaked = keys.filter((x) => x.code === 'KeyK');
    if (leaked.length > 0) throw new Error(`la K de Ctrl+K llegó al equipo: ${JSON.stringify(leaked)}`);
    return `Ctrl+K opened and closed the palette and no K (pressed or released) reached the device; the keys it got: ${keys.map((x) => `${x.code}${x.pressed ? '↓' : '↑'}`).join(' ')}`;
  });

  await step('latencia', main, async () => {
    const colours = await page.evaluate(() => {
      const probe = (v) => {
        const e = document.createElement('span');
        e.style.color = `var(${v})`;
        document.body.appendChild(e);
        const c = getComputedStyle(e).color;
        e.remove();
        return c;
      };
      return { ok: probe('--ok'), warn: probe('--warn'), danger: probe('--danger') };
    });
    const figure = page.locator('[aria-label="Controles de la sesión"] [title="Latencia"]');
    const seen = [];
    for (const [rtt, want] of [[57, 'warn'], [12, 'ok'], [90, 'danger']]) {
      peer.act(`stats {"rtt_ms":${rtt}}`);
      await until(`"${rtt} ms" en la barra`, async () => (await figure.textContent()) === `${rtt} ms`, 10000);
      const colour = await figure.evaluate((e) => getComputedStyle(e).color);
      await r.shot(page, `latencia-${rtt}`).catch(() => {});
      if (colour !== colours[want]) throw new Error(`${rtt} ms se pinta ${colour}; el color ${want} es ${colours[want]}`);
      seen.push(`${rtt} ms ${want} (${colour})`);
    }
    return `the toolbar's latency takes its colour: ${seen.join(', ')}`;
  });

  await step('paleta-diagnostico', main, async () => {
    await palette(page, 'diagnóstico');
    await see(page, 'Diagnóstico');
    // The route comes with the session's first statistics.
    await see(page, 'Directa entre los dos equipos', 20000);
    return 'the palette (Ctrl+K, "diagnóstico") opened the diagnostics, which show the route: Directa entre los dos equipos';
  });

  await step('archivos-raros', main, async () => {
    await palette(page, 'archivos');
    const row = page.locator(`[role="listitem"][aria-label="${HOSTILE_FILE.replace(/"/g, '\\"')}"]`);
    await attached(row, 15000);
    await noInjection(page);
    await click(row);
    await click(row.locator('button:text-is("Traer")'));
    const got = join(downloads, 'Vostel');
    // A download is written under a temporary name and renamed when whole: a name listed may be gone
    // by the time it is read.
    const holds = (f) => {
      try {
        return readFileSync(join(got, f), 'utf8') === 'archivo de nombre raro\n';
      } catch {
        return false;
      }
    };
    await until('el archivo bajado', () => existsSync(got) && readdirSync(got).some(holds), 20000);
    const up = join(work, 'subido por arrastre.txt');
    writeFileSync(up, 'llegó arrastrado\n');
    await page.evaluate(() => { window.__drops = []; window.__VOSTEL_SHELL__.onFileDrop((p, x, y) => window.__drops.push([p, x, y])); });
    await dragFile(up, page);
    await until('el archivo arrastrado en el equipo', () => existsSync(join(files, 'subido por arrastre.txt')), 20000)
      .catch(async (e) => { throw new Error(`${e.message}; la página recibió ${JSON.stringify(await page.evaluate(() => window.__drops))}`); });
    return 'a file named with HTML and control characters is listed as text and downloaded; a file dropped on the window reached the device';
  });

  await step('arrastre-contorno', main, async () => {
    const up = join(work, 'solo pasa por encima.txt');
    writeFileSync(up, 'no se suelta\n');
    const outlined = () => page.evaluate(() => {
      const l = document.querySelector('.listing');
      return l ? { dragging: l.classList.contains('dragging'), outline: getComputedStyle(l).outlineStyle } : null;
    });
    let over = null;
    let after = null;
    await dragFile(up, page, {
      whileOver: async () => {
        over = await until('el contorno del arrastre', async () => ((await outlined())?.dragging ? outlined() : null), 5000);
        execFileSync('import', ['-window', 'root', join(r.shotDir, 'arrastre-encima.png')]);
      },
      afterLeave: async () => {
        after = await until('el contorno quitado', async () => ((await outlined())?.dragging === false ? outlined() : null), 5000);
      },
    });
    if (over.outline !== 'dashed') throw new Error(`el contorno es ${over.outline}`);
    if (existsSync(join(files, 'solo pasa por encima.txt'))) throw new Error('el archivo que no se soltó llegó al equipo');
    return `a file dragged from another application over the window outlines the listing (${over.outline}); carried off again, the outline goes (${JSON.stringify(after)})`;
  });

  await step('transferencia-cancelada', main, async () => {
    peer.act('hold-acks');
    const big = join(work, 'grande.bin');
    writeFileSync(big, Buffer.alloc(40 * 16384, 7));
    const chunks = peer.count((m) => m.recibido === 'file.chunk');
    await page.evaluate(([d, p]) => window.__VOSTEL_SHELL__.invoke('file_send', { equipo: d, ruta: p }), [peer.device, big]);
    // The device takes the first window of 16 chunks and acknowledges none.
    await peer.waitFor('16 chunks', (m) => m.recibido === 'file.chunk', 20000, chunks + 15);
    const cancel = button(page, 'Cancelar grande.bin');
    await attached(cancel, 10000);
    const cancels = peer.count((m) => m.recibido === 'file.cancel');
    await click(cancel);
    await peer.waitFor('file.cancel', (m) => m.recibido === 'file.cancel', 10000, cancels);
    const row = page.locator('[data-transfer]').filter({ hasText: 'grande.bin' }).first();
    await until('la fila cancelada', async () => (await row.textContent()).includes('cancelado por el usuario'), 10000);
    if ((await row.locator('button').count()) !== 0) throw new Error('la fila cancelada todavía ofrece cancelar');
    const caption = await page.locator('.transfers .eyebrow').textContent();
    if (caption.includes('en curso')) throw new Error(`el título dice ${JSON.stringify(caption)}`);
    return `an upload stopped after 16 chunks and cancelled with × ends in its row: ${JSON.stringify((await row.textContent()).trim())}`;
  });

  await step('terminal-hostil', main, async () => {
    await palette(page, 'terminal');
    await attached(byLabel(page, 'Comando'), 15000);
    await peer.waitFor('term.open', (m) => m.recibido === 'term.open');
    peer.act(`term ${JSON.stringify(HOSTILE_TERM)}`);
    await until('la salida en la terminal', async () => (await page.locator('.term-out').textContent()).includes('negrita'), 10000);
    await noInjection(page);
    const shown = await page.locator('.term-out').textContent();
    return `terminal output holding HTML and escape sequences is shown as text: ${JSON.stringify(shown.slice(-80))}`;
  });

  await step('shell-rechazada', main, async () => {
    const opens = peer.count((m) => m.recibido === 'term.open');
    await click(page.locator('button[title="Abrir otra shell"]'));
    await peer.waitFor('el segundo term.open', (m) => m.recibido === 'term.open', 10000, opens);
    peer.act('term-refused');
    // Without a reason the sentence ends there: no colon left hanging.
    await see(page, 'No se pudo abrir la shell', 10000);
    return 'a shell the device refused without a reason shows "No se pudo abrir la shell"';
  });

  const labelled = (text) => page.locator(`label:has-text("${text}") input`).first();
  const rect = (sel) => page.evaluate((q) => {
    const b = document.querySelector(q).getBoundingClientRect();
    return { x: b.x, y: b.y, width: b.width, height: b.height };
  }, sel);

  await step('tunel', main, async () => {
    await click(page.locator('[data-testid="terminal-view"] button:text-is("Cerrar")'));
    await attached(page.locator('[aria-label="Controles de la sesión"]'));
    await click(button(page, 'Acciones'));
    await click(button(page, 'Reenvío de puertos'));
    const local = await freePort();
    await fill(labelled('Host en la red remota'), '127.0.0.1');
    await fill(labelled('Puerto'), String(peer.echo_port));
    await fill(labelled('Acá, en'), String(local));
    await labelled('Acá, en').press('Enter');
    await attached(page.locator('.tunnel-card[data-state="abierto"]'));
    const text = 'eco por el túnel\n';
    const back = await echoThrough(local, text);
    if (back !== text) throw new Error(`el túnel devolvió ${JSON.stringify(back)}`);
    await click(button(page, `Cerrar el túnel ${local}`));
    await peer.waitFor('tunnel.close', (m) => m.recibido === 'tunnel.close');
    return `a tunnel from 127.0.0.1:${local} to the device's echo service carried bytes both ways and closed`;
  });

  await step('portapapeles', main, async () => {
    await palette(page, 'portapapeles');
    await click(page.locator('[role="radio"][aria-label="En los dos sentidos"]'));
    const field = byLabel(page, 'Texto para mandar');
    await fill(field, 'copiado en el visor');
    await field.press('Enter');
    await peer.waitFor('clipboard.push', (m) => m.recibido === 'clipboard.push' && m.payload?.text === 'copiado en el visor');
    peer.act('clipboard <b class="hostil">copiado</b> en el equipo <img src=x onerror="window.__pwned=true">');
    await until('el portapapeles del equipo', async () => (await page.locator('.clip-row pre').allTextContents()).some((t) => t.includes('copiado</b> en el equipo')), 10000);
    await noInjection(page);
    return 'clipboard both ways: a text sent from the viewer reached the device; the device\'s text, holding markup, is listed as text';
  });

  await step('portapapeles-demasiado-largo', main, async () => {
    const field = byLabel(page, 'Texto para mandar');
    const pushes = peer.count((m) => m.recibido === 'clipboard.push');
    const sent = await page.locator('.clip-row[data-clip="enviado"]').count();
    await fill(field, 'x'.repeat(70000));
    await field.press('Enter');
    await see(page, 'No se mandó: el texto ocupa 68 KB y lo más que cabe en un mensaje son 64 KB.', 10000);
    await sleep(500);
    if ((await page.locator('.clip-row[data-clip="enviado"]').count()) !== sent) throw new Error('el texto que no salió figura como enviado');
    if (peer.count((m) => m.recibido === 'clipboard.push') !== pushes) throw new Error('el texto demasiado largo llegó al equipo');
    if ((await field.inputValue()).length !== 70000) throw new Error('el texto que no salió se borró del campo');
    const ok = await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('clipboard_push', { equipo: 'x', texto: 'y'.repeat(1100000) }).then(() => 'aceptado', (e) => String(e)));
    if (!/^la orden de \d+ bytes supera el máximo de \d+$/.test(ok)) throw new Error(`la orden de más de 1 MiB respondió ${JSON.stringify(ok)}`);
    await r.shot(page, 'portapapeles-demasiado-largo').catch(() => {});
    await fill(field, '');
    return `a 70,000-character text was refused in the panel ("No se mandó: el texto ocupa 68 KB…"), kept in the field, not listed as sent and not sent; a command over 1 MiB is refused with ${JSON.stringify(ok)}`;
  });

  await step('anotaciones', main, async () => {
    await click(button(page, 'Volver a la sesión'));
    await attached(page.locator('[aria-label="Controles de la sesión"]'));
    // The actions menu stays open behind the views its actions showed.
    if ((await button(page, 'Anotar sobre la pantalla').count()) === 0) await click(button(page, 'Acciones'));
    await click(button(page, 'Anotar sobre la pantalla'));
    await peer.waitFor('annot.begin', (m) => m.recibido === 'annot.begin');
    await attached(page.locator('[data-testid="annotation-layer"]'));
    const layer = await rect('[data-testid="annotation-layer"]');
    await page.mouse.move(layer.x + layer.width * 0.3, layer.y + layer.height * 0.4);
    await page.mouse.down();
    await page.mouse.move(layer.x + layer.width * 0.4, layer.y + layer.height * 0.5, { steps: 4 });
    await page.mouse.move(layer.x + layer.width * 0.5, layer.y + layer.height * 0.6, { steps: 4 });
    await page.mouse.up();
    const stroke = await peer.waitFor('annot.stroke', (m) => m.recibido === 'annot.stroke');
    await r.shot(page, 'anotacion-dibujada').catch(() => {});
    await click(page.locator('.annot-bar button:text-is("Salir")'));
    await peer.waitFor('annot.end', (m) => m.recibido === 'annot.end');
    return `an annotation stroke (${stroke.payload?.tool}, ${stroke.payload?.points?.length ?? '?'} points) drawn on the picture reached the device; Salir ended it`;
  });

  await step('pantallas-desplegadas', main, async () => {
    const equipo = peer.device;
    const from = statSync(appLog).size;
    // Byte offsets: the log holds non-ASCII text.
    const logged = () => readFileSync(appLog).subarray(from).toString('utf8');
    const invoke = (name, args) => page.evaluate(([n, a]) => window.__VOSTEL_SHELL__.invoke(n, a), [name, args]);
    for (const m of ['0', '1']) {
      const answer = await invoke('desplegar', { equipo, monitorRemoto: m, monitorLocal: Number(m) });
      if (answer !== null) throw new Error(`desplegar ${m} respondió ${JSON.stringify(answer)}`);
    }
    // Both windows at once, each asked again and again: a window that stops answering fails here.
    const windows = { 0: await app.page('0', 20000, { patch: false }), 1: await app.page('1', 20000, { patch: false }) };
    for (let round = 0; round < 3; round++)
      for (const m of ['0', '1']) {
        const px = await until(`la imagen del monitor ${m} en su ventana`, async () => {
          const p = await canvasPixel(windows[m], 'canvas').catch(() => null);
          return p && near(p.rgba, DEVICE_COLOURS[m]) ? p : null;
        }, 15000);
        const at = await windows[m].evaluate(() => [window.screenX, window.screenY, window.innerWidth, window.innerHeight]);
        if (at.join() !== [1920 * Number(m), 0, 1920, 1080].join()) throw new Error(`la ventana del monitor ${m} ocupa ${at}`);
        if (px.width !== 320) throw new Error(`la ventana del monitor ${m} pinta ${px.width}x${px.height}`);
      }
    // Each window's pictures come through a subscription of its own, keyed by its label, for its monitor.
    for (const m of ['0', '1'])
      await until(`la suscripción de la ventana ${m}`, () => new RegExp(`suscripción a los cuadros clave="?pantalla-${equipo}-${m}"? monitor="?${m}"?\\s*$`, 'm').test(logged()), 10000);
    const shot = join(r.shotDir, 'pantallas-desplegadas.png');
    execFileSync('import', ['-window', 'root', shot]);
    if ((await invoke('replegar', { equipo })) !== null) throw new Error('replegar no respondió null');
    await until('las dos ventanas cerradas', () => !app.pages().some((u) => u.includes('monitor=')), 15000);
    for (const m of ['0', '1'])
      await until(`la suscripción de la ventana ${m} quitada`, () => new RegExp(`suscripción a los cuadros quitada clave="?pantalla-${equipo}-${m}"?\\s*$`, 'm').test(logged()), 10000);
    // A desplegar that fails after closing the label's window takes that window's subscription with it.
    const subscribed = () => (logged().match(new RegExp(`suscripción a los cuadros clave="?pantalla-${equipo}-0"? monitor="?0"?\\s*$`, 'gm')) ?? []).length;
    const subscribedBefore = subscribed();
    if ((await invoke('desplegar', { equipo, monitorRemoto: '0', monitorLocal: 0 })) !== null) throw new Error('desplegar 0 otra vez');
    await app.page('0', 20000, { patch: false });
    await until('la ventana nueva suscripta', () => subscribed() > subscribedBefore, 10000);
    const removed = () => (logged().match(new RegExp(`suscripción a los cuadros quitada clave="?pantalla-${equipo}-0"?\\s*$`, 'gm')) ?? []).length;
    const removedBefore = removed();
    const refused = await page.evaluate((d) => window.__VOSTEL_SHELL__.invoke('desplegar', { equipo: d, monitorRemoto: '0', monitorLocal: 7 })
      .then(() => null, (e) => String(e)), equipo);
    if (refused !== 'no existe la pantalla local 7') throw new Error(`desplegar en la pantalla 7 respondió ${JSON.stringify(refused)}`);
    await until('la suscripción de la ventana reemplazada quitada', () => removed() > removedBefore, 10000);
    // An empty remote monitor id is an id: its window is a screen window, not the application.
    if ((await invoke('desplegar', { equipo, monitorRemoto: '', monitorLocal: 1 })) !== null) throw new Error('desplegar ""');
    const empty = await app.page('', 20000, { patch: false });
    await until('la ventana del monitor ""', async () => (await empty.evaluate(() => document.body.innerText).catch(() => null)) !== null, 10000);
    await sleep(1000);
    const emptyText = await empty.evaluate(() => document.body.innerText);
    if (emptyText.includes('Conectar a un equipo') || (await empty.locator('nav.sidebar').count()) > 0)
      throw new Error(`la ventana del monitor "" muestra la aplicación: ${JSON.stringify(emptyText.slice(0, 200))}`);
    execFileSync('import', ['-window', 'root', join(r.shotDir, 'pantalla-sin-id.png')]);
    if ((await invoke('replegar', { equipo })) !== null) throw new Error('replegar no respondió null');
    await until('las ventanas cerradas', () => !app.pages().some((u) => u.includes('monitor=')), 15000);
    // The main window keeps its own subscription.
    await sessionPainted(page);
    return `desplegar opened one full-screen window per remote monitor (monitor 0 on the left, 1 on the right), each painting its own monitor through its own subscription (pantalla-${equipo}-0, pantalla-${equipo}-1) and answering calls; replegar closed both and removed their subscriptions, the main window still paints; the display: ${shot}`;
  });

  let noticeMs = null;
  await step('historial', main, async () => {
    // A name the user stored that holds markup: the history row takes the stored name.
    await page.evaluate(([id, name]) => window.__VOSTEL_SHELL__.invoke('guardar_device', { device: { id, name, favorite: false } }), [peer.device, HOSTILE_NAME]);
    noticeMs = await disconnectTold(page, peer);
    await click(page.locator('button:text-is("Historial")'));
    // The list may be read before the ended session's row is written; it is read again at "fin".
    const first = page.locator('table.hist tbody tr').first();
    const row = await until('la fila de la sesión con el nombre guardado, como texto', async () => {
      const text = (await first.count()) > 0 ? await first.textContent() : '';
      return text.includes('<b class="hostil">raro</b>') ? text : null;
    }, 15000);
    await noInjection(page);
    return `after disconnecting (the device saw the viewer leave within ${noticeMs} ms), the history shows the session: ${JSON.stringify(row)}`;
  });

  await step('tu-id', main, async () => {
    // The id the server gave this viewer when it registered, in three groups.
    const shown = (await page.locator('[data-testid="my-id"]').textContent()).trim();
    if (!/^\d{3} \d{3} \d{3}$/.test(shown)) throw new Error(`TU ID muestra ${JSON.stringify(shown)}`);
    const answered = await page.evaluate(() => window.__VOSTEL_SHELL__.invoke('identidad', {}));
    if (shown.replace(/ /g, '') !== answered.device_id || answered.device_id === peer.device)
      throw new Error(`TU ID ${shown}, identidad ${JSON.stringify(answered)}, equipo ${peer.device}`);
    return `TU ID shows ${shown}, the id identidad answers for this viewer's registration`;
  });

  await step('verificado', main, async () => {
    await typeId(page, peer.device);
    await typePassword(page, peer.password);
    await verification(page, 'VERIFICADO', peer.fingerprint);
    await see(page, 'Equipo verificado');
    await click(button(page, 'Coincide, conectar'));
    await sessionPainted(page);
    return 'the remembered device came back VERIFICADO ("Equipo verificado") with the same fingerprint';
  });

  await step('identidad-cambiada', main, async () => {
    const before = peer.fingerprint;
    peer.act('identity');
    const { fingerprint } = await peer.waitFor('la identidad nueva', (m) => m.fingerprint !== undefined);
    await disconnect(page);
    await typeId(page, peer.device);
    await typePassword(page, peer.password);
    await verification(page, 'LA IDENTIDAD CAMBIÓ', fingerprint);
    await see(page, `Antes era ${before.slice(0, 17)}…`, 5000, false);
    if ((await page.locator('input[type="checkbox"]').count()) !== 0) throw new Error('"Confiar siempre" no debe ofrecerse cuando la identidad cambió');
    await click(button(page, 'Entiendo el riesgo, conectar igual'));
    await sessionPainted(page);
    return `after the device's identity changed the view said LA IDENTIDAD CAMBIÓ, "Antes era ${before.slice(0, 17)}…", showed the new fingerprint ${fingerprint} and offered no remember box; accepting it anyway opened the session`;
  });

  await step('codigo-de-un-solo-uso', main, async () => {
    await disconnect(page);
    peer.act('code ABC-123');
    const code = byLabel(page, 'Código de un solo uso');
    // A click while the view is still settling after the disconnection can land on an element
    // that is replaced at once: click again until the field is there.
    await until('el campo del código', async () => {
      if ((await code.count()) > 0) return true;
      await click(page.locator('button:text-is("Tengo un código de un solo uso"), a:text-is("Tengo un código de un solo uso")')).catch(() => {});
      return false;
    }, 15000, 500);
    await code.type('abc 123', { delay: 20 });
    const shown = await code.inputValue();
    if (shown !== 'ABC-123') throw new Error(`el código se muestra "${shown}"`);
    await code.press('Enter');
    await see(page, 'Verificá la identidad del equipo', 30000);
    await click(button(page, 'Coincide, conectar'));
    await sessionPainted(page);
    const ready = peer.record.filter((m) => m.etapa === 'ready').pop();
    return `a one-time code typed as "abc 123" showed as ABC-123, found the device through the server and opened a session (device session ${ready?.sesiones})`;
  });

  await step('desconectar', main, async () => {
    const ms = await disconnectTold(page, peer);
    return `Desconectar ended the session and brought back Conectar; the device saw the viewer leave within ${ms} ms`;
  });

  // A second device: pictures of a size other than the one it announces, then a flood. Small ones:
  // the test device's 1080p encoding, starved of CPU on a loaded machine, can keep its connection
  // from ever being made, and the size only has to differ.
  const big = await startPeer(env('VOSTEL_TEST_PEER'), {
    secondMonitor: false, log: join(out, 'frontend-peer2.log'), extra: ['--id', '200000002', '--size', '640x360', '--fps', '30', '--announce', '320x240'],
  });
  peers.push(big);
  await setSignalUrl(page, big.server);

  await step('imagen-de-otro-tamano', main, async () => {
    await typeId(page, big.device);
    await typePassword(page, big.password);
    await verification(page, 'SIN VERIFICAR', big.fingerprint);
    await click(button(page, 'Coincide, conectar'));
    const px = await until('la imagen de 640x360', async () => {
      const p = await canvasPixel(page, 'canvas[data-monitor="0"]');
      return p && p.width === 640 && p.height === 360 && near(p.rgba, DEVICE_COLOURS[0]) ? p : null;
    }, 30000);
    return `the device announced 320x240 and sent 640x360 pictures: the surface took ${px.width}x${px.height} and paints them`;
  });

  await step('inundacion', main, async () => {
    await palette(page, 'terminal');
    await attached(byLabel(page, 'Comando'), 15000);
    await big.waitFor('term.open', (m) => m.recibido === 'term.open');
    await page.evaluate(() => {
      const m = (window.__medida = { tasks: [], paints: 0, t0: performance.now() });
      new PerformanceObserver((l) => l.getEntries().forEach((e) => m.tasks.push([Math.round(e.startTime - m.t0), Math.round(e.duration)]))).observe({ entryTypes: ['longtask'] });
      const put = CanvasRenderingContext2D.prototype.putImageData;
      CanvasRenderingContext2D.prototype.putImageData = function (...a) {
        m.paints++;
        return put.apply(this, a);
      };
    });
    const t0 = Date.now();
    big.act('flood 1000 3');
    const done = await big.waitFor('el fin de la inundación', (m) => m.inundacion !== undefined, 30000);
    const last = done.inundacion - 2 + (done.inundacion % 2);
    await until(`"línea ${last}" en la terminal`, async () => (await page.locator('.term-out').textContent()).includes(`línea ${last}`), 20000);
    const applied = Date.now() - t0;
    const m = await page.evaluate(() => ({ ...window.__medida, ms: performance.now() - window.__medida.t0 }));
    const t1 = Date.now();
    await page.keyboard.press('Control+k');
    await attached(byLabel(page, 'Buscar un equipo o una acción'));
    const answer = Date.now() - t1;
    await page.keyboard.press('Escape');
    const longest = m.tasks.reduce((a, [, d]) => Math.max(a, d), 0);
    const line = `flood: ${done.inundacion} device messages in 3 s (terminal lines and clipboard texts) over 640x360 pictures at 30 a second; all applied ${applied} ms after it began; ` +
      `${(m.paints / (m.ms / 1000)).toFixed(1)} pictures painted a second; longest main-thread task ${longest} ms, ${m.tasks.length} tasks over 50 ms; the palette opened ${answer} ms after Ctrl+K`;
    r.write('inundacion.txt', line + '\n' + JSON.stringify(m.tasks) + '\n');
    return line;
  });

  // Names that would break the layout (100 kB) or lie about themselves (bidi controls), from the store.
  const LONG = 'Nombre larguísimo '.repeat(5600);
  const fitsWindow = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
  await step('nombres-largos', main, async () => {
    await page.evaluate(([id, n]) => window.__VOSTEL_SHELL__.invoke('guardar_device', { device: { id, name: n, favorite: false } }), [big.device, LONG]);
    // The flood left the terminal open: back to the session, whose toolbar disconnects.
    await click(page.locator('[data-testid="terminal-view"] button:text-is("Cerrar")'));
    await attached(page.locator('[aria-label="Controles de la sesión"]'));
    await disconnect(page);
    await click(page.locator('button:text-is("Historial")'));
    await until('la fila del historial', async () => (await page.locator('table.hist tbody tr').count()) > 0, 15000);
    const table = await page.locator('table.hist').boundingBox();
    if (!(await fitsWindow()) || table.width > (await page.evaluate(() => window.innerWidth))) throw new Error(`la tabla del historial mide ${table.width} px`);
    await r.shot(page, 'nombres-largos-historial');
    await click(page.locator('button:text-is("Dispositivos")'));
    await click(page.locator('button:text-is("Renombrar o agrupar")').first());
    await fill(page.locator('.edit-row input').nth(0), LONG);
    await fill(page.locator('.edit-row input').nth(1), LONG);
    await page.locator('.edit-row input').nth(1).press('Enter');
    await attached(page.locator('.dev-section .caption .foreign'));
    if (!(await fitsWindow())) throw new Error('la vista de dispositivos es más ancha que la ventana');
    const heading = await page.locator('.dev-section .caption').first().boundingBox();
    return `a ${LONG.length}-character device and group name: the history table is ${Math.round(table.width)} px wide and the Dispositivos heading ${Math.round(heading.width)} px, each name cut with an ellipsis`;
  });

  await step('nombres-bidi', main, async () => {
    await click(page.locator('button:text-is("Renombrar o agrupar")').first());
    await fill(page.locator('.edit-row input').nth(0), 'PC \u202eexe.txt');
    await fill(page.locator('.edit-row input').nth(1), 'G\u2067RUPO');
    await page.locator('.edit-row input').nth(1).press('Enter');
    await see(page, 'PC \\u202Eexe.txt', 10000, false);
    const text = await bodyText(page);
    if (/[\u202a-\u202e\u2066-\u2069]/.test(text)) throw new Error('un control bidi llegó a la página como texto');
    return `a device named "PC <U+202E>exe.txt" in group "G<U+2067>RUPO" shows as ${JSON.stringify((await page.locator('.device-card .name').first().innerText()))}, isolated`;
  });

  // A third device: one monitor of 8192x8192, which the decoder refuses; a file named to look like a picture.
  const odd = join(work, 'equipo-raro');
  mkdirSync(odd, { recursive: true });
  writeFileSync(join(odd, '\u202egnp.exe'), 'no es una imagen\n');
  const huge = await startPeer(env('VOSTEL_TEST_PEER'), {
    secondMonitor: false, files: odd, log: join(out, 'frontend-peer3.log'), extra: ['--id', '200000003', '--size', '8192x8192', '--fps', '1'],
  });
  peers.push(huge);
  await setSignalUrl(page, huge.server);

  await step('imagen-ilegible', main, async () => {
    await typeId(page, huge.device);
    await typePassword(page, huge.password);
    await verification(page, 'SIN VERIFICAR', huge.fingerprint);
    await click(button(page, 'Coincide, conectar'));
    await see(page, 'No se puede mostrar la imagen', 60000);
    const why = await page.locator('[data-testid="undecodable"]').first().innerText();
    if (await findText(page, 'Transmitiendo', true)) throw new Error('todavía dice "Transmitiendo"');
    return `a monitor of 8192x8192 that the decoder refuses: the session view says ${JSON.stringify(why)}`;
  });

  await step('archivo-bidi', main, async () => {
    await palette(page, 'archivos');
    const row = page.locator('[role="listitem"][aria-label="\\\\u202Egnp.exe"]');
    await attached(row, 15000);
    const shown = await row.locator('.fname').innerText();
    if (shown !== '\\u202Egnp.exe') throw new Error(`el archivo se muestra como ${JSON.stringify(shown)}`);
    return `a remote file named "<U+202E>gnp.exe" is listed as ${JSON.stringify(shown)}, not as "exe.png"`;
  });
} catch (e) {
  if (!failed) {
    failed++;
    r.fail('preparación', e);
    if (ctx.page) await r.shot(ctx.page, 'FALLO-preparacion').catch(() => {});
  }
} finally {
  if (app) await app.stop();
  for (const p of peers) await p.stop();
}

console.log(failed ? `frontend: ${failed} fallo(s)` : `frontend: ${r.checks.length} pasos bien`);
process.exit(failed ? 1 : 0);
