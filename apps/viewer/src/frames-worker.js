// Reads the picture streams of the page's byte channels: each message is a 4-byte little-endian
// length and that many bytes; each is handed to the page as one transferred ArrayBuffer.
// The page acknowledges each picture once handled; with two unacknowledged the stream is not
// read further, so a slow page holds pictures back at the source, where the oldest are dropped.
'use strict';

const kOutstanding = 2;
const streams = new Map();

function waitForRoom(stream) {
  if (stream.outstanding < kOutstanding) return null;
  return new Promise((resolve) => { stream.wake = resolve; });
}

async function read(id, url) {
  const stream = { outstanding: 0, wake: null };
  streams.set(id, stream);
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    return;
  }
  if (!response.ok || !response.body) return;
  const reader = response.body.getReader();
  const head = new Uint8Array(4);
  let headLength = 0;
  let message = null;
  let filled = 0;
  for (;;) {
    const room = waitForRoom(stream);
    if (room) await room;
    const { done, value } = await reader.read();
    if (done) { streams.delete(id); return; }
    let at = 0;
    while (at < value.length) {
      if (message === null) {
        const n = Math.min(4 - headLength, value.length - at);
        head.set(value.subarray(at, at + n), headLength);
        headLength += n;
        at += n;
        if (headLength < 4) continue;
        headLength = 0;
        message = new Uint8Array((head[0] | (head[1] << 8) | (head[2] << 16) | (head[3] << 24)) >>> 0);
        filled = 0;
      } else {
        const n = Math.min(message.length - filled, value.length - at);
        message.set(value.subarray(at, at + n), filled);
        filled += n;
        at += n;
      }
      if (message !== null && filled === message.length) {
        stream.outstanding++;
        postMessage({ id, buf: message.buffer }, [message.buffer]);
        message = null;
      }
    }
  }
}

onmessage = (e) => {
  if (e.data.ack !== undefined) {
    const stream = streams.get(e.data.ack);
    if (!stream) return;
    stream.outstanding--;
    if (stream.wake && stream.outstanding < kOutstanding) { const w = stream.wake; stream.wake = null; w(); }
    return;
  }
  read(e.data.id, e.data.url);
};
