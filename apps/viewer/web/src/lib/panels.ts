// Small rules of the session tool panels.

import { formatSize } from './format';

// One data-channel message holds 65,536 bytes. A clipboard text travels as the JSON of
// {"d":{"text":…},"id":"m_…","t":"clipboard.push","ts":…,"v":1} in a frame 30 bytes longer.
export const MAX_MESSAGE_BYTES = 65536;
const CLIP_FIXED = '{"d":{"text":},"id":"m_0123456789","t":"clipboard.push","ts":1700000000000,"v":1}'.length + 30;
const utf8Length = (t: string) => new TextEncoder().encode(t).length;

/** Why a clipboard text cannot be sent (too big for one message), or null when it can. */
export function clipRefusal(texto: string): string | null {
  if (CLIP_FIXED + utf8Length(JSON.stringify(texto)) <= MAX_MESSAGE_BYTES) return null;
  return `No se mandó: el texto ocupa ${formatSize(utf8Length(texto))} y lo más que cabe en un mensaje son 64 KB.`;
}

export function transferPercent(enviados: number, total: number): number {
  return total > 0 ? Math.min(100, (enviados / total) * 100) : 0;
}

const wholeIn = (t: string, lo: number, hi: number) => {
  if (t.trim() === '') return false;
  const n = Number(t);
  return Number.isInteger(n) && n >= lo && n <= hi;
};

export function tunnelFormValid(host: string, port: string, local: string): boolean {
  return host.trim() !== '' && wholeIn(port, 1, 65535) && wholeIn(local, 1024, 65535);
}

/** cols/rows of the terminal area from its inner size and the monospace cell. */
export function terminalSize(innerW: number, innerH: number, charW: number, lineH: number): { cols: number; rows: number } | null {
  if (!(charW > 0)) return null;
  const lh = Number.isFinite(lineH) && lineH > 0 ? lineH : 18;
  return { cols: Math.max(20, Math.floor(innerW / charW)), rows: Math.max(5, Math.floor(innerH / lh)) };
}
