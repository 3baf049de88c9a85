// The page's only door to the Qt shell: window.__VOSTEL_SHELL__, injected before any page script.

export interface ShellChannel {
  id: number;
  arg: string;
}

export interface VostelShell {
  label: string;
  ready: Promise<void>;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  createChannel(onMessage: (msg: unknown) => void): ShellChannel;
  window: {
    startMove(): void;
    startResize(edge: string): void;
    minimize(): void;
    toggleMaximize(): void;
    close(): void;
  };
  openUrl(url: string): void;
  revealFile(path: string): void;
  onFileDrop(cb: (paths: string[], x: number, y: number) => void): () => void;
  onFileDrag?(cb: (over: boolean) => void): () => void;
}

declare global {
  interface Window {
    __VOSTEL_SHELL__?: VostelShell;
  }
}

function shell(): VostelShell | undefined {
  const s = typeof window !== 'undefined' ? window.__VOSTEL_SHELL__ : undefined;
  return typeof s === 'object' && s !== null ? s : undefined;
}

export const inShell: boolean = shell() !== undefined;

/** A per-call channel handed to a command as one argument; its handler gets every message in order. */
export class Channel<T = unknown> {
  readonly id: number;
  private readonly arg: string;
  constructor(onMessage: (msg: T) => void) {
    const s = shell();
    if (!s) throw new Error('no hay core: esto sólo funciona en la aplicación');
    const ch = s.createChannel((m) => onMessage(m as T));
    this.id = ch.id;
    this.arg = ch.arg;
  }
  toJSON(): string {
    return this.arg;
  }
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** Calls a named command; resolves with its JSON result, rejects with an Error holding its text. */
export async function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) throw new Error('no hay core: esto sólo funciona en la aplicación');
  await s.ready;
  // Channels travel as their "__CHANNEL__:<id>" text.
  const plain: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) plain[k] = v instanceof Channel ? v.toJSON() : v;
  try {
    return (await s.invoke(name, plain)) as T;
  } catch (e) {
    throw new Error(errorText(e));
  }
}

export const windowOps = {
  startMove: () => shell()?.window.startMove(),
  startResize: (edge: string) => shell()?.window.startResize(edge),
  minimize: () => shell()?.window.minimize(),
  toggleMaximize: () => shell()?.window.toggleMaximize(),
  close: () => shell()?.window.close(),
};

export function onFileDrop(cb: (paths: string[], x: number, y: number) => void): () => void {
  const s = shell();
  return s ? s.onFileDrop(cb) : () => {};
}

// Files dragged from another application over the window, and off it again.
export function onFileDrag(cb: (over: boolean) => void): () => void {
  const s = shell();
  return s?.onFileDrag ? s.onFileDrag(cb) : () => {};
}

export function openUrl(url: string): void {
  shell()?.openUrl(url);
}

export function revealFile(path: string): void {
  shell()?.revealFile(path);
}

export function windowLabel(): string {
  return shell()?.label ?? 'main';
}
