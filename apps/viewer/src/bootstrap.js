// The shell's side of the page: window.__VOSTEL_SHELL__, defined before any page script runs.
(function () {
  'use strict';
  if (typeof window.__VOSTEL_SHELL__ === 'object') return;

  /*%QWEBCHANNEL%*/

  const LABEL = "%LABEL%";
  const LINK_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  const calls = new Map();
  const channels = new Map();
  const dropListeners = new Set();
  const dragListeners = new Set();
  let nextCall = 1;
  let nextChannel = 1;
  let bridge = null;
  // One frames worker per picture stream, so several sessions' streams are read on several threads;
  // one is always made ahead, since a worker made while pictures already wait costs the first ones.
  let spareWorker = null;
  const streamWorkers = new Map();  // channel id -> its worker
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });

  function parse(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel) channel.onMessage(message);
  }

  function makeWorker() {
    const w = new Worker('/__vostel/frames-worker.js');
    // A picture is lent to the page for the call: painting copies it, and handing the buffer back
    // tells the worker the page is free for the next. The back end hears, before the painting, how
    // many pictures the worker had read when it lent this one, which lets as many more come: the
    // next crosses while this one is painted.
    w.onmessage = (e) => {
      if (e.data.ended !== undefined) {
        // The stream ends when the back end's last sender of the channel goes, after its pictures.
        if (streamWorkers.get(e.data.ended) === w) {
          streamWorkers.delete(e.data.ended);
          channels.delete(e.data.ended);
        }
        w.terminate();
        return;
      }
      if (e.data.want !== undefined) {
        if (bridge) bridge.framesWanted(e.data.want);
        return;
      }
      const buf = e.data.buf;
      if (bridge) bridge.framesRead(e.data.id, e.data.received);
      try { deliver(e.data.id, buf); } finally {
        // Also when the page detached it: the worker waits for this to lend the next.
        if (buf.byteLength) w.postMessage({ buf }, [buf]); else w.postMessage({ buf: null });
      }
    };
    return w;
  }

  function readStream(id, url) {
    const w = spareWorker || makeWorker();
    spareWorker = makeWorker();
    // A reloaded stream of the same channel replaces the old reader.
    const old = streamWorkers.get(id);
    if (old) old.terminate();
    streamWorkers.set(id, w);
    w.postMessage({ id, url });
  }

  function connect() {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) { setTimeout(connect, 5); return; }
    new QWebChannel(transport, (channel) => {
      bridge = channel.objects.vostel;
      bridge.reply.connect((id, ok, payload) => {
        const call = calls.get(id);
        if (!call) return;
        calls.delete(id);
        const value = parse(payload);
        if (ok) call.resolve(value); else call.reject(typeof value === 'string' ? value : String(value));
      });
      // The shell hands over a channel's messages a batch at a time and the next batch only once
      // this one is applied, so a flood never piles up in front of the page's own work.
      bridge.channelBatch.connect((id, json) => {
        try {
          const batch = parse(json);
          if (Array.isArray(batch))
            for (const message of batch) {
              // One message's failing handler must not cost the others of its batch.
              try { deliver(id, message); } catch (e) { console.error(e); }
            }
        } finally {
          bridge.channelApplied(id);
        }
      });
      bridge.channelStream.connect((id, url) => readStream(id, url));
      bridge.channelEnded.connect((id) => { channels.delete(id); });
      bridge.fileDrop.connect((pathsJson, x, y) => {
        const paths = parse(pathsJson);
        for (const listener of Array.from(dropListeners)) listener(paths, x, y);
      });
      bridge.fileDrag.connect((over) => {
        for (const listener of Array.from(dragListeners)) listener(over === true);
      });
      bridge.attach();
      spareWorker = makeWorker();
      markReady();
    });
  }

  function whenReady(operation) {
    return () => { if (bridge) operation(bridge); };
  }

  const shell = {
    label: LABEL,
    ready,
    invoke(name, args) {
      const text = JSON.stringify(args === undefined ? {} : args);
      return ready.then(() => new Promise((resolve, reject) => {
        const id = nextCall++;
        calls.set(id, { resolve, reject });
        bridge.invoke(String(name), text, id);
      }));
    },
    createChannel(onMessage) {
      const id = nextChannel++;
      channels.set(id, { onMessage });
      return { id, arg: '__CHANNEL__:' + id };
    },
    window: Object.freeze({
      startMove: whenReady((b) => b.startMove()),
      startResize: (edge) => { if (bridge) bridge.startResize(String(edge)); },
      minimize: whenReady((b) => b.minimize()),
      toggleMaximize: whenReady((b) => b.toggleMaximize()),
      close: whenReady((b) => b.close()),
    }),
    openUrl(url) { ready.then(() => bridge.openUrl(String(url))); },
    revealFile(path) { ready.then(() => bridge.revealFile(String(path))); },
    onFileDrop(cb) {
      dropListeners.add(cb);
      return () => { dropListeners.delete(cb); };
    },
    // Files from another application over the window (true) and off it again (false).
    onFileDrag(cb) {
      dragListeners.add(cb);
      return () => { dragListeners.delete(cb); };
    },
  };

  // Links meant for another window go to the system's handler; the page stays where it is.
  document.addEventListener('click', (e) => {
    if (e.button !== 0 || e.altKey || e.metaKey) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start && start.closest('a[href]');
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (err) { return; }
    if (!LINK_SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    shell.openUrl(url.href);
  }, true);

  Object.defineProperty(window, '__VOSTEL_SHELL__', { value: Object.freeze(shell), writable: false, configurable: false });
  connect();
})();
