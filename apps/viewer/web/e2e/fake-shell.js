// A scripted stand-in for the Qt shell's bootstrap: same shape as window.__VOSTEL_SHELL__,
// every call recorded, answers and channel messages driven by the test.
(() => {
  const calls = [];
  const channels = new Map();
  const drops = new Set();
  let nextId = 1;
  const answers = {
    identidad: { fingerprint: 'AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99', device_id: '123456789' },
    devices: [],
    history: [],
    ajuste: null,
    monitores_locales: [],
    filas_saltadas: [],
  };
  const failures = {};
  const windowCalls = [];
  window.__fake = {
    calls,
    windowCalls,
    answers,
    failures,
    channelIds: () => [...channels.keys()],
    emit(id, msg) {
      const ch = channels.get(id);
      if (ch) ch(msg);
    },
    emitBytes(id, bytes) {
      const ch = channels.get(id);
      if (ch) ch(bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes).buffer);
    },
    drop(paths, x, y) {
      for (const cb of drops) cb(paths, x, y);
    },
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
  };
  window.__VOSTEL_SHELL__ = {
    label: new URLSearchParams(location.search).get('equipo') ? 'pantalla-x' : 'main',
    ready: Promise.resolve(),
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      if (name in failures) return Promise.reject(failures[name]);
      const a = answers[name];
      return Promise.resolve(typeof a === 'function' ? a(args) : a === undefined ? null : a);
    },
    createChannel(onMessage) {
      const id = nextId++;
      channels.set(id, onMessage);
      return { id, arg: `__CHANNEL__:${id}` };
    },
    window: {
      startMove: () => windowCalls.push('startMove'),
      startResize: (e) => windowCalls.push('startResize:' + e),
      minimize: () => windowCalls.push('minimize'),
      toggleMaximize: () => windowCalls.push('toggleMaximize'),
      close: () => windowCalls.push('close'),
    },
    openUrl: (u) => windowCalls.push('openUrl:' + u),
    revealFile: (p) => windowCalls.push('revealFile:' + p),
    onFileDrop(cb) {
      drops.add(cb);
      return () => drops.delete(cb);
    },
  };
})();
