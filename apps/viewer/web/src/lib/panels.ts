// Small rules of the session tool panels.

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
