// Reads one picture stream of a page's byte channels: each message is a 4-byte little-endian
// length and that many bytes; each is handed to the page as one transferred ArrayBuffer. It says
// "ended" once the stream has gone, and the page lets the worker go.
// The back end paces each stream by the page's acknowledgements (at most two pictures unpainted),
// so everything that arrives is read at once. The page hands each buffer back once painted
// (painting copies it): a fresh buffer per picture costs tens of milliseconds of page faults at
// 1080p, so returned buffers are used again for their size.
'use strict';

const spare = new Map();  // byte length -> buffers handed back
const kSparePerSize = 3;
const kSpareSizes = 4;

function take(length) {
  const list = spare.get(length);
  return list && list.length ? new Uint8Array(list.pop()) : new Uint8Array(length);
}

function giveBack(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) return;
  let list = spare.get(buffer.byteLength);
  if (!list) {
    // A size no longer streamed (a monitor resized) makes room for the new one.
    if (spare.size >= kSpareSizes) spare.delete(spare.keys().next().value);
    list = [];
    spare.set(buffer.byteLength, list);
  }
  if (list.length < kSparePerSize) list.push(buffer);
}

async function read(id, url) {
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    postMessage({ ended: id });
    return;
  }
  if (!response.ok || !response.body) { postMessage({ ended: id }); return; }
  const reader = response.body.getReader();
  const head = new Uint8Array(4);
  let headLength = 0;
  let message = null;
  let filled = 0;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (e) {
      chunk = { done: true };
    }
    const { done, value } = chunk;
    if (done) { postMessage({ ended: id }); return; }
    let at = 0;
    while (at < value.length) {
      if (message === null) {
        const n = Math.min(4 - headLength, value.length - at);
        head.set(value.subarray(at, at + n), headLength);
        headLength += n;
        at += n;
        if (headLength < 4) continue;
        headLength = 0;
        message = take((head[0] | (head[1] << 8) | (head[2] << 16) | (head[3] << 24)) >>> 0);
        filled = 0;
      } else {
        const n = Math.min(message.length - filled, value.length - at);
        message.set(value.subarray(at, at + n), filled);
        filled += n;
        at += n;
      }
      if (message !== null && filled === message.length) {
        postMessage({ id, buf: message.buffer }, [message.buffer]);
        message = null;
      }
    }
  }
}

onmessage = (e) => {
  if (e.data.buf !== undefined) giveBack(e.data.buf);
  else read(e.data.id, e.data.url);
};
