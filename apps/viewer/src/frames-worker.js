// Reads one picture stream of a page's byte channels: each message is a 4-byte little-endian
// length and that many bytes; each is handed to the page as one transferred ArrayBuffer. It says
// "ended" once the stream has gone, and the page lets the worker go.
// The stream is read as fast as it comes, whatever the page does; the page holds one picture at a
// time (it hands the buffer back once painted, and painting copies it). While it holds one, each
// monitor keeps one picture here, its newest, and monitors take turns: a slow page gets the newest
// picture, never a backlog, and the back end's window of pictures in flight only has to cover
// the round trip, not the page's painting. Each picture lent carries how many have been read so
// far, which the page reports back as it takes it; the back end lets that many more in flight.
// A fresh buffer per picture costs tens of milliseconds of page faults at 1080p, so returned
// buffers are used again for their size.
'use strict';

const spare = new Map();  // byte length -> buffers handed back
const kSparePerSize = 3;
const kSpareSizes = 4;
const kWaitingMonitors = 16;

let streamId = 0;
let received = 0;  // pictures read off the stream
let lent = false;  // the page holds one
const waiting = [];  // {monitor, buffer}: the newest of each monitor, in turn order

function monitorOf(bytes) {
  return String.fromCharCode.apply(null, bytes.subarray(1, 1 + Math.min(bytes[0], bytes.length - 1)));
}

function lend(buffer) {
  lent = true;
  postMessage({ id: streamId, buf: buffer, received }, [buffer]);
}

function arrived(message) {
  ++received;
  if (!lent) { lend(message.buffer); return; }
  const monitor = monitorOf(message);
  const same = waiting.find((w) => w.monitor === monitor);
  if (same) {
    giveBack(same.buffer);
    same.buffer = message.buffer;  // keeps its monitor's turn
    return;
  }
  if (waiting.length >= kWaitingMonitors) giveBack(waiting.shift().buffer);
  waiting.push({ monitor, buffer: message.buffer });
}

function returned(buffer) {
  giveBack(buffer);
  lent = false;
  if (waiting.length) lend(waiting.shift().buffer);
}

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
  streamId = id;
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
    if (done) {
      // The last picture of each monitor still reaches the page.
      while (waiting.length) lend(waiting.shift().buffer);
      postMessage({ ended: id });
      return;
    }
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
        arrived(message);
        message = null;
      }
    }
  }
}

onmessage = (e) => {
  if (e.data.buf !== undefined) returned(e.data.buf);
  else read(e.data.id, e.data.url);
};
