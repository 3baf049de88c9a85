// The viewer's shell under Xvfb: window, page policy, bridge, channels, picture stream, screen
// windows, links, tray and exit. Run through tests/app/xvfb-session (CTest does).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startApp, waitFor, sleep, xwindows, xgeometry, xdo, trayIconPoint, screenshot, freePort } from './lib/shell-driver.mjs';

const shots = process.env.VOSTEL_SHOTS_DIR || process.env.VOSTEL_SESSION_DIR || '/tmp';

// Calls a command from the page; resolves with {ok, value}.
function call(page, name, args) {
  return page.evaluate(([n, a]) => window.__VOSTEL_SHELL__.invoke(n, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, value: error })), [name, args]);
}

// One GET; a 200 answer is a stream that never ends, so it is cut once its head arrives.
function get(url, headers) {
  return new Promise((resolve, reject) => {
    let done = false;
    const finish = (value) => { if (!done) { done = true; resolve(value); } };
    const req = http.get(url, { headers }, (res) => {
      if (res.statusCode === 200) {
        finish({ status: 200, body: Buffer.alloc(0) });
        req.destroy();
        return;
      }
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => finish({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', (e) => { if (!done) { done = true; reject(e); } });
  });
}

describe('the running shell', () => {
  let app;
  let page;

  before(async () => {
    app = await startApp({ env: { VOSTEL_LOG: 'vostel_viewer=debug' } });
    page = await app.page('main');
    await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
  });
  after(async () => { await app.stop(); });

  test('start-up logs "visor listo" with the fingerprint and the private data folder', async () => {
    const line = await app.waitForLine(/ INFO vostel_viewer: visor listo /);
    assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vostel_viewer: visor listo fingerprint=([0-9A-F]{2}:){15}[0-9A-F]{2} datos=\S+$/);
    const folder = line.split('datos=')[1];
    assert.equal(folder, path.join(process.env.HOME, '.local/share/vostel/vostel-viewer/data'));
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.ok(fs.existsSync(path.join(folder, 'vostel.db')));
    assert.equal(app.lines.filter((l) => l.includes('visor listo')).length, 1);
  });

  test('the main window: title, inner size, minimum size', async () => {
    const [id] = await waitFor('the main window', () => { const w = xwindows('Vostel'); return w.length ? w : null; });
    const g = xgeometry(id);
    assert.deepEqual([g.width, g.height], [1180, 760]);
    assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [1180, 760]);
    screenshot(path.join(shots, 'main-window.png'));
    xdo('windowsize', id, 500, 400);
    await sleep(500);
    const small = xgeometry(id);
    assert.ok(small.width >= 940 && small.height >= 600, `shrunk to ${small.width}x${small.height}`);
    xdo('windowsize', id, 1180, 760);
    await waitFor('the size back', () => { const b = xgeometry(id); return b.width === 1180 && b.height === 760; });
  });

  test('the page policy refuses an outside request and an inline script', async () => {
    const result = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      let fetched = 'allowed';
      try { await fetch('http://127.0.0.1:9/'); } catch (e) { fetched = 'refused'; }
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 200));
      return { fetched, inline: window.__inlineRan === true, violations };
    });
    assert.equal(result.fetched, 'refused');
    assert.equal(result.inline, false);
    assert.ok(result.violations.includes('connect-src'), String(result.violations));
    assert.ok(result.violations.some((v) => v.startsWith('script-src')), String(result.violations));
    const policy = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    assert.match(policy, /connect-src 'self'( http:\/\/127\.0\.0\.1:\d+)+$/);
  });

  test('a command round trip, and the names the dispatcher does not take', async () => {
    const args = { texto: 'ñandú "citado"', n: 3, lista: [1, null, true] };
    assert.deepEqual(await call(page, 'prueba_eco', args), { ok: true, value: args });
    for (const name of ['no_existe', 'Ajuste', 'ajuste ', '']) {
      assert.deepEqual(await call(page, name, {}), { ok: false, value: `Command ${name} not found` });
    }
  });

  // In batches the page applies one at a time: what the page has not applied yet when the call is
  // answered follows it, in order.
  test('a channel delivers 1,000 messages in order, the last ones after the call is answered', async () => {
    const got = await page.evaluate(async () => {
      const seen = [];
      const shell = window.__VOSTEL_SHELL__;
      const ch = shell.createChannel((m) => seen.push(m.n));
      await shell.invoke('prueba_canal', { canal: ch.arg, cuantos: 1000 });
      const end = Date.now() + 60000;
      while (seen.length < 1000 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      return seen;
    });
    assert.deepEqual(got, Array.from({ length: 1000 }, (_, i) => i));
  });

  test('a byte channel hands each picture to the page as one ArrayBuffer, the newest never dropped', async () => {
    const frames = await page.evaluate(async () => {
      const seen = [];
      const shell = window.__VOSTEL_SHELL__;
      const ch = shell.createChannel((buf) => {
        const b = new Uint8Array(buf);
        const n = b[0];
        const id = new TextDecoder().decode(b.subarray(1, 1 + n));
        const v = new DataView(buf, 1 + n);
        seen.push({ isBuffer: buf instanceof ArrayBuffer, id, w: v.getUint32(0, true), h: v.getUint32(4, true),
          len: buf.byteLength, fill: b[b.length - 1] });
      });
      await shell.invoke('prueba_cuadros', { cuadros: ch.arg, monitor: 'DISPLAY 2', ancho: 64, alto: 32, cuantos: 20, fps: 200 });
      const end = Date.now() + 60000;
      while ((seen.length === 0 || seen[seen.length - 1].fill !== 19) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      return seen;
    });
    // Latest wins: a page slower than the pictures may see only the newest.
    assert.ok(frames.length >= 1, 'no picture');
    for (const f of frames) assert.deepEqual({ ...f, fill: 0 }, { isBuffer: true, id: 'DISPLAY 2', w: 64, h: 32, len: 1 + 9 + 8 + 64 * 32 * 4, fill: 0 });
    const order = frames.map((f) => f.fill);
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    assert.equal(order[order.length - 1], 19);
  });

  test('eight picture streams open at once each bring their pictures', async () => {
    // The web engine keeps at most six connections to one host and port; each stream holds one.
    const last = await page.evaluate(async () => {
      const shell = window.__VOSTEL_SHELL__;
      const newest = Array(8).fill(-1);
      const sent = [];
      for (let i = 0; i < 8; i++) {
        const ch = shell.createChannel((buf) => { const b = new Uint8Array(buf); newest[i] = b[b.length - 1]; });
        // Held by the application afterwards, so every stream stays open.
        sent.push(shell.invoke('prueba_cuadros', { cuadros: ch.arg, monitor: `M${i}`, ancho: 8, alto: 8, cuantos: 5, fps: 50, retener: true }));
      }
      await Promise.all(sent);
      const end = Date.now() + 60000;
      while (newest.some((n) => n !== 4) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      return newest;
    });
    assert.deepEqual(last, Array(8).fill(4));
  });

  test("the page lets a channel's handler go once the back end's last sender has gone", async () => {
    // Each handler is reachable only through the shell's table of channels (and a weak reference).
    await page.evaluate(async () => {
      const shell = window.__VOSTEL_SHELL__;
      window.__got = { json: 0, bytes: 0 };
      window.__handlers = {};
      const handler = (name) => {
        const fn = () => { window.__got[name]++; };
        window.__handlers[name] = new WeakRef(fn);
        return fn;
      };
      const json = shell.createChannel(handler('json'));
      await shell.invoke('prueba_canal', { canal: json.arg, cuantos: 3 });
      const bytes = shell.createChannel(handler('bytes'));
      await shell.invoke('prueba_cuadros', { cuadros: bytes.arg, monitor: 'M', ancho: 8, alto: 8, cuantos: 3, fps: 100 });
    });
    const cdp = await page.context().newCDPSession(page);
    try {
      await waitFor('both handlers let go', async () => {
        await cdp.send('HeapProfiler.collectGarbage');
        return page.evaluate(() => !window.__handlers.json.deref() && !window.__handlers.bytes.deref());
      }, 15000, 200);
    } finally {
      await cdp.detach().catch(() => {});
    }
    const got = await page.evaluate(() => window.__got);
    assert.equal(got.json, 3);
    assert.ok(got.bytes >= 1, `${got.bytes} pictures`);
  });

  test('the picture listener serves only the token holder on the application origin', async () => {
    const { value: url } = await call(page, 'prueba_flujo', { id: 77 });
    const good = { Origin: 'vostel://app' };
    assert.equal((await get(url, good)).status, 200);
    const u = new URL(url);
    const cases = [
      ['no token', `${u.origin}${u.pathname}`, good],
      ['wrong token', `${u.origin}${u.pathname}?t=${'0'.repeat(u.searchParams.get('t').length)}`, good],
      ['another origin', url, { Origin: 'http://127.0.0.1:8080' }],
      ['no origin', url, {}],
      ['another stream', url.replace('/77?', '/78?'), good],
      ['another path', `${u.origin}/otra/main/77${u.search}`, good],
    ];
    for (const [what, address, headers] of cases) {
      const res = await get(address, headers);
      assert.equal(res.status, 403, what);
      assert.equal(res.body.length, 0, what);
    }
  });

  test('local monitors, and a screen window full screen on the chosen one with its ids unchanged', async () => {
    const { value: monitors } = await call(page, 'monitores_locales', {});
    assert.deepEqual(monitors.map((m) => Object.keys(m)), [0, 1].map(() => ['nombre', 'width', 'height', 'x', 'y', 'principal']));
    assert.deepEqual(monitors.map(({ width, height, x, y, principal }) => ({ width, height, x, y, principal })), [
      { width: 1920, height: 1080, x: 0, y: 0, principal: true },
      { width: 1920, height: 1080, x: 1920, y: 0, principal: false },
    ]);
    const equipo = '123 456&x=1#y+%é';
    const monitor = 'DISPLAY 2\\.';
    assert.deepEqual(await call(page, 'desplegar', { equipo, monitorRemoto: monitor, monitorLocal: 2 }),
      { ok: false, value: 'no existe la pantalla local 2' });
    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await call(page, 'desplegar', { equipo, monitorRemoto: monitor, monitorLocal: 1 }), { ok: true, value: null });
    }
    const label = 'pantalla-123-456-x-1-y--é-DISPLAY-2--';
    const screenPage = await app.page(label);
    const query = await screenPage.evaluate(() => { const q = new URLSearchParams(location.search); return [q.get('equipo'), q.get('monitor')]; });
    assert.deepEqual(query, [equipo, monitor]);
    const title = `Vostel — ${monitor.replace(/[\\.]/g, '\\$&')}`;
    // Opened twice: one window of the label, full screen on the second monitor.
    await waitFor('one full-screen window on the second monitor', () => {
      const ids = xwindows(title);
      if (ids.length !== 1) return false;
      const g = xgeometry(ids[0]);
      return g.x === 1920 && g.y === 0 && g.width === 1920 && g.height === 1080;
    });
    screenshot(path.join(shots, 'screen-window.png'));
    assert.deepEqual(await call(page, 'replegar', { equipo }), { ok: true, value: null });
    await waitFor('the screen window gone', () => xwindows(title, { visible: false }).length === 0);
    assert.equal(xwindows('Vostel').length, 1);
    // Closed by the user (the window manager's close), the window goes the same way, and its
    // label can be opened again.
    assert.deepEqual(await call(page, 'desplegar', { equipo, monitorRemoto: monitor, monitorLocal: 0 }), { ok: true, value: null });
    const [opened] = await waitFor('the screen window again', () => { const ids = xwindows(title); return ids.length === 1 ? ids : null; });
    xdo('windowactivate', '--sync', opened);
    xdo('key', '--clearmodifiers', 'alt+F4');
    await waitFor('the screen window closed by the user', () => xwindows(title, { visible: false }).length === 0);
    assert.deepEqual(await call(page, 'replegar', { equipo }), { ok: true, value: null });
    assert.equal(xwindows('Vostel').length, 1);
  });

  test('the real dispatcher behind the bridge: an answer and an argument error in its words', async () => {
    const { value: me } = await call(page, 'identidad', {});
    const logged = app.line(/visor listo/).match(/fingerprint=(\S+)/)[1];
    assert.deepEqual(me, { fingerprint: logged, device_id: null });
    assert.deepEqual(await call(page, 'ajuste', {}),
      { ok: false, value: 'invalid args `clave` for command `ajuste`: command ajuste missing required key clave' });
  });

  test('links for another window go to the system handler; the page stays', async () => {
    fs.writeFileSync(process.env.VOSTEL_OPENED, '');
    const before = page.url();
    await page.evaluate(() => {
      const add = (href, attrs = {}) => {
        const a = Object.assign(document.createElement('a'), { href, textContent: href, ...attrs });
        a.id = 'l' + document.querySelectorAll('a.prueba').length;
        a.className = 'prueba';
        a.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;display:block;width:50px;height:20px';
        document.body.appendChild(a);
        return a.id;
      };
      window.__links = [add('https://example.invalid/a', { target: '_blank' }), add('mailto:x@example.invalid', { target: '_blank' }),
        add('file:///etc/passwd', { target: '_blank' })];
    });
    for (const id of await page.evaluate(() => window.__links)) {
      await page.evaluate((i) => document.getElementById(i).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 })), id);
    }
    await page.evaluate(() => window.__VOSTEL_SHELL__.openUrl('javascript:alert(1)'));
    await waitFor('two addresses opened', () => fs.readFileSync(process.env.VOSTEL_OPENED, 'utf8').split('\n').filter(Boolean).length >= 2);
    await sleep(300);
    assert.deepEqual(fs.readFileSync(process.env.VOSTEL_OPENED, 'utf8').split('\n').filter(Boolean),
      ['https://example.invalid/a', 'mailto:x@example.invalid']);
    assert.equal(page.url(), before);
    await page.evaluate(() => document.querySelectorAll('a.prueba').forEach((a) => a.remove()));
  });

  test('closing the main window hides it to the tray; a tray click shows it again', async () => {
    await page.evaluate(() => window.__VOSTEL_SHELL__.window.close());
    await waitFor('the window hidden', () => xwindows('Vostel').length === 0);
    await app.waitForLine(/DEBUG vostel_viewer: la ventana se escondió en la bandeja$/);
    const at = trayIconPoint();
    xdo('mousemove', at.x, at.y);
    xdo('mousedown', 1);
    await sleep(400);
    assert.equal(xwindows('Vostel').length, 0, 'shown on press');
    xdo('mouseup', 1);
    await waitFor('the window shown', () => xwindows('Vostel').length === 1);
    // The window manager's close (Alt+F4) hides it the same way.
    const [id] = xwindows('Vostel');
    xdo('windowactivate', '--sync', id);
    xdo('key', '--clearmodifiers', 'alt+F4');
    await waitFor('the window hidden again', () => xwindows('Vostel').length === 0);
    assert.ok(app.child.exitCode === null);
  });

  test('the tray menu: "Abrir Vostel" shows the window, "Salir" ends the process with status 0', async () => {
    // The menu may come later than any fixed pause on a loaded machine, and keys typed before it
    // are lost: each try opens it again, a little later each time, until what the item does is seen.
    const fromMenu = async (keys, what, done) => {
      const at = trayIconPoint();
      for (let i = 1; ; i++) {
        xdo('mousemove', at.x, at.y);
        xdo('click', 3);
        await sleep(600 * i);
        if (i === 1) screenshot(path.join(shots, 'tray-menu.png'));
        xdo('key', ...keys);
        try {
          return await waitFor(what, done, 5000);
        } catch (e) {
          if (i === 4) throw e;
          xdo('key', 'Escape');
        }
      }
    };
    await fromMenu(['Down', 'Return'], 'the window shown from the menu', () => xwindows('Vostel').length === 1);
    let exit = null;
    app.exited.then((e) => { exit = e; });
    await fromMenu(['Down', 'Down', 'Return'], 'the process to end from "Salir"', () => exit);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
  });
});

// ---- the local store as the page shows it ------------------------------------------------------------

const SCHEMA = `
  CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, grupo TEXT, favorite INTEGER NOT NULL DEFAULT 0,
    fingerprint TEXT, last_seen INTEGER, mac TEXT);
  CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, device_name TEXT NOT NULL,
    started_at INTEGER NOT NULL, duration_secs INTEGER NOT NULL DEFAULT 0, route TEXT NOT NULL);
  CREATE INDEX history_por_fecha ON history(started_at DESC);
  CREATE TABLE settings (clave TEXT PRIMARY KEY, valor TEXT NOT NULL);`;

// A data home whose store holds `sql` (after the schema unless told otherwise); the viewer's data
// folder under it is returned with it.
function dataHome(sql, { schema = true } = {}) {
  const home = fs.mkdtempSync(path.join(process.env.VOSTEL_SESSION_DIR || os.tmpdir(), 'datos-'));
  const folder = path.join(home, 'vostel', 'vostel-viewer', 'data');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  execFileSync('python3', ['-c', 'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\nc.executescript(sys.argv[2])\nc.commit()\nc.close()',
    path.join(folder, 'vostel.db'), (schema ? SCHEMA : '') + sql]);
  return { home, folder };
}

const banner = (page) => page.evaluate(() => document.querySelector('[data-testid="banner"]')?.textContent ?? null);
const clickText = (page, selector, text) => page.locator(`${selector}:text-is("${text}")`).first().click({ force: true });

describe('the local store as the page shows it', () => {
  const LONG_ID = '9'.repeat(20_000);
  let app;
  let page;
  let store;

  before(async () => {
    const now = Date.now();
    store = dataHome(`
      INSERT INTO devices (id, name) VALUES ('111111111', 'Alfa');
      INSERT INTO devices (id, name) VALUES (x'0102', 'id en blob');
      INSERT INTO devices (id, name, favorite) VALUES ('222222222', 'Beta', 1);
      INSERT INTO history (device_id, device_name, started_at, duration_secs, route) VALUES ('111111111', 'Alfa', ${now - 60_000}, 65, 'p2p');
      INSERT INTO history (device_id, device_name, started_at, duration_secs, route) VALUES ('${LONG_ID}', '${LONG_ID}', ${now - 30_000}, 0, 'failed');
      INSERT INTO settings (clave, valor) VALUES ('signal_url', 'ws://127.0.0.1:9/ws');`);
    app = await startApp({ env: { XDG_DATA_HOME: store.home, VOSTEL_LOG: 'vostel_viewer=info' } });
    page = await app.page('main');
    await page.evaluate(() => window.__VOSTEL_SHELL__.ready);
  });
  after(async () => { await app.stop(); });

  test('a damaged row is left out and named; the other rows, the history and the settings are shown', async () => {
    const text = await waitFor('the banner', () => banner(page));
    assert.equal(text, 'El almacén local tiene datos dañados que no se muestran: 1 equipo (fila 2: Invalid column type Blob at index: 0, name: id).');
    await app.waitForLine(/ WARN vostel_viewer::commands: una fila dañada del almacén local no se muestra tabla=devices fila=2 /);
    await clickText(page, 'button', 'Dispositivos');
    await waitFor('both good devices', async () => (await page.locator('.device-card').count()) === 2);
    assert.deepEqual(await page.locator('.device-card .name').allInnerTexts(), ['Beta', 'Alfa']);
    await sleep(700);  // the view's entrance and the compositor's next frame
    screenshot(path.join(shots, 'almacen-fila-danada.png'));
    await clickText(page, 'button', 'Ajustes');
    await clickText(page, '[role="tab"]', 'Red y servidor');
    assert.equal(await page.locator('[aria-label="Señalización"]').inputValue(), 'ws://127.0.0.1:9/ws');
  });

  test('a 20,000-digit device id stays inside its Historial column, cut like the names', async () => {
    await clickText(page, 'button', 'Historial');
    await waitFor('two history rows', async () => (await page.locator('table.hist tbody tr').count()) === 2);
    const cells = await page.evaluate(() => [...document.querySelector('table.hist tbody tr').cells].map((td) => {
      const shown = td.querySelector('.foreign');
      const box = td.getBoundingClientRect();
      return { right: box.right, shownRight: shown ? shown.getBoundingClientRect().right : null, cut: shown ? getComputedStyle(shown).textOverflow : null };
    }));
    const [, name, id] = cells;
    for (const [what, c] of [['name', name], ['id', id]]) {
      assert.equal(c.cut, 'ellipsis', what);
      assert.ok(c.shownRight <= c.right + 0.5, `the ${what} runs ${c.shownRight - c.right} px past its column`);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth + 1));
    await sleep(700);  // the view's entrance and the compositor's next frame
    screenshot(path.join(shots, 'historial-id-largo.png'));
  });

  test('a write the store refuses: the banner says so and the page shows what the store holds', async () => {
    // Another program holds the store's write lock past the busy time-out, as a folder that cannot
    // be written makes every write fail; reads still answer.
    const holder = spawn('python3', ['-c', [
      'import sqlite3, sys',
      'c = sqlite3.connect(sys.argv[1], isolation_level=None)',
      "c.execute('BEGIN IMMEDIATE')",
      "print('held', flush=True)",
      'sys.stdin.read()'].join('\n'), path.join(store.folder, 'vostel.db')], { stdio: ['pipe', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve, reject) => { holder.stdout.once('data', resolve); holder.once('exit', reject); });
      await page.evaluate(() => document.querySelector('[aria-label="Cerrar aviso"]')?.click());
      await clickText(page, 'button', 'Dispositivos');
      const star = page.locator('[data-device="111111111"] button.star');
      await star.click({ force: true });
      const text = await waitFor('the failed save in the banner', async () => {
        const b = await banner(page);
        return b && b.startsWith('No se pudo guardar Alfa') ? b : null;
      }, 30000);
      assert.equal(text, 'No se pudo guardar Alfa: database is locked: Error code 5: database is locked');
      await waitFor('Alfa shown as the store holds it, not a favourite', async () =>
        (await page.locator('[data-device="111111111"] button.star').getAttribute('aria-label')) === 'Agregar a favoritos', 10000);
      await sleep(700);  // the view's entrance and the compositor's next frame
    screenshot(path.join(shots, 'almacen-escritura-rechazada.png'));
    } finally {
      holder.stdin.end();
      await new Promise((resolve) => { if (holder.exitCode !== null) resolve(); else holder.once('exit', resolve); });
    }
    assert.deepEqual(await call(page, 'devices', {}).then((r) => r.value.map((d) => [d.name, d.favorite])), [['Beta', true], ['Alfa', false]]);
  });
});

test('a damaged store stops the start with a clear error and is left as it was', async () => {
  // An earlier run's file, its devices page zeroed.
  const { home, folder } = dataHome("INSERT INTO devices (id, name) VALUES ('111111111', 'Alfa');");
  const file = path.join(folder, 'vostel.db');
  const root = Number(execFileSync('python3', ['-c', 'import sqlite3, sys\nprint(sqlite3.connect(sys.argv[1]).execute("SELECT rootpage FROM sqlite_master WHERE name = \'devices\'").fetchone()[0])', file], { encoding: 'utf8' }));
  const bytes = fs.readFileSync(file);
  bytes.fill(0, (root - 1) * 4096, root * 4096);
  fs.writeFileSync(file, bytes);
  const port = await freePort();
  const child = spawn(process.env.VOSTEL_VIEWER_BIN, [], {
    env: { ...process.env, XDG_DATA_HOME: home, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (c) => { out += c.toString('utf8'); });
  child.stderr.on('data', () => {});
  try {
    const said = await waitFor('the refusal', () => out.split('\n').find((l) => l.startsWith('no se pudo iniciar el visor')), 30000);
    const refusal = `no se pudo iniciar el visor: abriendo la base: ${file} está dañado (guardalo aparte o borralo, y el visor empieza con uno vacío): `;
    assert.equal(said.slice(0, refusal.length), refusal);
    assert.ok(said.length > refusal.length, said);
    await waitFor('the message box', () => xwindows('Vostel').length > 0, 15000);
    await sleep(500);
    screenshot(path.join(shots, 'almacen-danado.png'));
  } finally {
    child.kill('SIGKILL');
    await new Promise((resolve) => { if (child.exitCode !== null || child.signalCode !== null) resolve(); else child.once('exit', resolve); });
  }
  assert.deepEqual(fs.readFileSync(file), bytes);
  assert.deepEqual(fs.readdirSync(folder).filter((f) => f.startsWith('vostel.db')), ['vostel.db']);
});
