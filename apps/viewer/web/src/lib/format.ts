export const LOCALE = 'es-AR';

export const digitsOnly = (t: string): string => t.replace(/[^0-9]/g, '');

export const isValidDeviceId = (t: string): boolean => digitsOnly(t).length === 9;

export function formatDeviceId(t: string): string {
  const d = digitsOnly(t);
  if (d.length !== 9) return t;
  return `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6)}`;
}

/** The id field as typed: at most nine digits, grouped in threes as they come. */
export function typedDeviceId(t: string): string {
  const d = digitsOnly(t).slice(0, 9);
  return (d.match(/.{1,3}/g) ?? []).join(' ');
}

/** The one-time code as typed: A-Z and 0-9 only, upper-cased, six at most, "ABC-DEF" past the third. */
export function typedCode(t: string): string {
  const c = t.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 6);
  return c.length > 3 ? `${c.slice(0, 3)}-${c.slice(3)}` : c;
}

export const isCompleteCode = (shown: string): boolean => shown.replace('-', '').length === 6;

export function relativeTime(ms: number, now: number = Date.now()): string {
  const s = Math.floor((now - ms) / 1000);
  if (s < 60) return 'recién';
  if (s < 3600) return `hace ${Math.floor(s / 60)} min`;
  if (s < 86400) return `hace ${Math.floor(s / 3600)} h`;
  const d = Math.floor(s / 86400);
  if (d === 1) return 'ayer';
  if (d < 30) return `hace ${d} días`;
  return new Date(ms).toLocaleDateString(LOCALE);
}

export function formatSize(n: number): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n === 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const shown = v < 10 && i > 0 ? v.toFixed(1) : String(Math.round(v));
  return `${shown} ${units[i]}`;
}

export function formatDuration(secs: number): string {
  const t = Math.max(0, Math.trunc(Number.isFinite(secs) ? secs : 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const p2 = (x: number) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${p2(m)}:${p2(s)}` : `${m}:${p2(s)}`;
}

export function formatFingerprint(t: string): string {
  const hex = t.replace(/[^0-9a-fA-F]/g, '').toUpperCase();
  if (hex.length !== 32) return t;
  return (hex.match(/.{2}/g) ?? []).join(':');
}

export function shortFingerprint(t: string): string {
  const parts = formatFingerprint(t).split(':');
  return parts.length > 6 ? `${parts.slice(0, 6).join(':')}…` : parts.join(':');
}

export function isValidMac(t: string): boolean {
  return /^[0-9a-fA-F]{2}([:-][0-9a-fA-F]{2}){5}$/.test(t.trim());
}

export const mbpsDetail = (kbps: number): string => `${(kbps / 1000).toFixed(1)} Mbps`;

export const formatPercentLoss = (loss: number): string => `${(loss * 100).toFixed(1)} %`;

export function formatHistoryDate(ms: number): string {
  return new Date(ms).toLocaleString(LOCALE, { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

export function formatFileDate(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  return new Date(ms).toLocaleDateString(LOCALE, { day: '2-digit', month: '2-digit', year: '2-digit' });
}

export const formatClock = (ms: number): string => new Date(ms).toLocaleTimeString(LOCALE);

/** Milliseconds-based base-36 ids with a random tail. */
export function randomBase36(n: number): string {
  let s = '';
  for (let i = 0; i < n; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}
