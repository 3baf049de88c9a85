// App operations: each applies its change to the latest state and calls the back end.
import { api, type InputEvent, type LocalMonitor, type Modo } from '../bridge/commands';
import { Channel, inShell, onFileDrag, onFileDrop, windowOps } from '../bridge/shell';
import { parseFrame, paintFrame, type ScreenFrame } from '../lib/frame';
import { randomBase36 } from '../lib/format';
import { clipRefusal } from '../lib/panels';
import { Store } from './store';
import {
  BUILTIN_SIGNAL_URL,
  BUILTIN_TURN_URL,
  addClipEntry,
  dropSession,
  findSession,
  initialState,
  initialSteps,
  openPasswordFor as openPasswordState,
  showShell,
  skippedRowsText,
  upsertSession,
  wakeIntermediary,
} from './app';
import { decodeEvent } from './events';
import { applyEvent } from './progress';
import { joinTerminalOutput } from './coalesce';
import type { AppState, ClipDireccion, Section, Stroke, ToolView, UiDevice } from './types';

export const store = new Store<AppState>(initialState(inShell, Date.now()));
const set = (fn: (s: AppState) => AppState) => store.update(fn);

// This viewer's id is assigned when it registers with the server, which a connection makes it do.
async function reloadIdentity() {
  try {
    const ident = await api.identidad();
    const id = ident?.device_id;
    if (typeof id === 'string' && id !== '') set((s) => (s.myDeviceId === id ? s : { ...s, myDeviceId: id }));
  } catch {
    /* not shown */
  }
}

// A store command that failed: said in the banner, so that nothing is lost without a word.
const storeFailed = (what: string) => (e: unknown) => setBanner(`No se pudo ${what}: ${(e as Error).message}`);

export async function startUp(): Promise<void> {
  if (!inShell) return;
  // Each read applies on its own, so one that fails hides nothing else and the banner names it alone.
  const [ident, devices, history, signal, turn] = await Promise.allSettled([
    api.identidad(),
    api.devices(),
    api.history(),
    api.ajuste('signal_url'),
    api.ajuste('turn_url'),
  ]);
  const value = <T>(r: PromiseSettledResult<T>): T | undefined => (r.status === 'fulfilled' ? r.value : undefined);
  const me = value(ident);
  const signalUrl = value(signal);
  const turnUrl = value(turn);
  set((s) => ({
    ...s,
    myFingerprint: typeof me?.fingerprint === 'string' ? me.fingerprint : s.myFingerprint,
    myDeviceId: typeof me?.device_id === 'string' && me.device_id !== '' ? me.device_id : s.myDeviceId,
    devices: value(devices) ?? s.devices,
    history: value(history) ?? s.history,
    signalUrl: typeof signalUrl === 'string' && signalUrl !== '' ? signalUrl : s.signalUrl,
    turnUrl: typeof turnUrl === 'string' && turnUrl !== '' ? turnUrl : s.turnUrl,
  }));
  const failures: [PromiseSettledResult<unknown>, string][] = [
    [devices, 'la lista de equipos'],
    [history, 'el historial'],
    [signal, 'el ajuste de señalización'],
    [turn, 'el ajuste de retransmisión'],
  ];
  const failed = failures.filter(([r]) => r.status === 'rejected');
  if (failed.length > 0) {
    const what = failed.map(([, name]) => name);
    const names = what.length === 1 ? what[0] : `${what.slice(0, -1).join(', ')} y ${what[what.length - 1]}`;
    storeFailed(`leer ${names}`)((failed[0][0] as PromiseRejectedResult).reason);
    return;
  }
  try {
    const damaged = skippedRowsText(await api.filasSaltadas());
    if (damaged !== null) setBanner(damaged);
  } catch {
    /* the lists are shown; their damage is in the log */
  }
}

export const setBanner = (text: string | null) => set((s) => ({ ...s, banner: text }));
export const goShell = (section?: Section) => set((s) => showShell(s, section));
export const goCode = () => set((s) => ({ ...s, view: { name: 'codigo' } }));
export const setPalette = (open: boolean) => set((s) => ({ ...s, paletteOpen: open }));
export const togglePalette = () => set((s) => ({ ...s, paletteOpen: !s.paletteOpen }));
export const openPasswordFor = (text: string) => set((s) => openPasswordState(s, text));

export const showSession = (id: string) => set((s) => ({ ...s, active: id, view: { name: 'session' } }));
export const showTool = (id: string, tool: ToolView) => set((s) => ({ ...s, active: id, view: { name: tool } }));
export const backToSession = () => set((s) => ({ ...s, view: { name: 'session' } }));

async function reloadHistory() {
  try {
    const history = await api.history();
    set((s) => ({ ...s, history }));
  } catch (e) {
    storeFailed('leer el historial')(e);
  }
}

// The newest connection of each device. A new `conectar` ends the device's earlier session (a retry
// after a refused password does): that session's last events, its "fin" above all, must not change
// what the new one shows.
const newest = new Map<string, number>();
let connections = 0;

export async function connectSession(device: UiDevice, password: string, modo: Modo, code: string | null): Promise<void> {
  const mine = ++connections;
  newest.set(device.deviceId, mine);
  const current = () => newest.get(device.deviceId) === mine;
  set((s) => ({
    ...s,
    sessions: s.sessions.filter((x) => x.device.deviceId !== device.deviceId),
    view: { name: 'connecting', device, steps: initialSteps() },
  }));
  if (!inShell) {
    set((s) => ({ ...s, banner: 'La conexión sólo funciona en la aplicación de escritorio.', view: { name: 'shell' } }));
    return;
  }
  const feed = joinTerminalOutput((ev) => {
    if (current()) store.updateSoon((s) => applyEvent(s, ev, device, Date.now()));
  });
  const progreso = new Channel((raw) => {
    const ev = decodeEvent(raw);
    if (ev === null) return;
    if (ev.tipo === 'fin') void reloadHistory();
    if (!current()) return;
    if (ev.tipo === 'lista') void reloadIdentity();
    feed(ev);
  });
  const cuadros = new Channel<ArrayBuffer>((msg) => {
    if (!(msg instanceof ArrayBuffer) || !current()) return;
    const f = parseFrame(msg);
    if (!f) return;
    const canvas = findSession(store.get(), device.deviceId)?.canvases.get(f.monitor);
    if (canvas) paintFrame(canvas, f);
  });
  try {
    await api.conectar({ deviceId: device.deviceId, password, modo, progreso, cuadros, codigoUnico: code });
  } catch (e) {
    set((s) => ({ ...s, banner: (e as Error).message, view: { name: 'shell' } }));
  }
}

export function connectWithCode(code: string) {
  const device: UiDevice = { deviceId: code, name: 'Equipo invitado', favorite: false, online: true };
  void connectSession(device, code, 'one_time', code);
}

export async function acceptIdentity(device: UiDevice, fingerprint: string, remember: boolean) {
  await api.verificar(true, remember, device.deviceId, fingerprint);
  if (!remember) return;
  set((s) => {
    const d = { ...(s.devices.find((x) => x.deviceId === device.deviceId) ?? device), fingerprint };
    const i = s.devices.findIndex((x) => x.deviceId === device.deviceId);
    return { ...s, devices: i >= 0 ? s.devices.map((x, j) => (j === i ? d : x)) : [...s.devices, d] };
  });
}

export const rejectIdentity = (device: UiDevice) => void api.verificar(false, false, device.deviceId, '');

export function cancelConnection(id: string) {
  void api.desconectar(id);
  set((s) => ({ ...dropSession(s, id), view: { name: 'shell' } }));
}

export async function disconnectSession(id: string) {
  const ending = newest.get(id);
  await api.desconectar(id);
  // Dropped here and now: the connection's own "fin" may come much later and must not take the
  // user out of whatever they have opened since (a new connection's password, another section).
  if (newest.get(id) === ending) newest.delete(id);
  set((s) => dropSession(s, id));
}

// A write the store refused: the page goes back to what the store holds, unless a newer write of
// the same thing has begun since (its own outcome decides then).
let deviceWrites = 0;
const settingWrites = { signal_url: 0, turn_url: 0 };

async function reloadDevicesAfter(write: number) {
  try {
    const devices = await api.devices();
    if (write === deviceWrites) set((s) => ({ ...s, devices }));
  } catch {
    /* the banner already says the write failed */
  }
}

function saveDevice(d: UiDevice) {
  const write = ++deviceWrites;
  set((s) => ({ ...s, devices: s.devices.map((x) => (x.deviceId === d.deviceId ? d : x)) }));
  api.guardarDevice(d).catch((e) => {
    storeFailed(`guardar ${d.name}`)(e);
    void reloadDevicesAfter(write);
  });
}

export function toggleFavorite(id: string) {
  const d = store.get().devices.find((x) => x.deviceId === id);
  if (d) saveDevice({ ...d, favorite: !d.favorite });
}

export function editDevice(id: string, changes: { name?: string; group?: string }) {
  const d = store.get().devices.find((x) => x.deviceId === id);
  if (!d) return;
  const next = { ...d };
  if (changes.name !== undefined) next.name = changes.name;
  if (changes.group !== undefined) {
    const g = changes.group.trim();
    if (g === '') delete next.group;
    else next.group = g;
  }
  saveDevice(next);
}

export async function wakeDevice(device: UiDevice, mac: string) {
  const via = wakeIntermediary(store.get().devices, device);
  if (!via) {
    setBanner(`Para despertar a ${device.name} hace falta otro equipo encendido en su misma red. No hay ninguno conectado.`);
    return;
  }
  saveDevice({ ...device, mac });
  try {
    await api.despertar(via.deviceId, device.deviceId, mac);
    setBanner(`Se mandó el paquete mágico a ${device.name} desde ${via.name}. Arrancar puede tardar un minuto.`);
  } catch (e) {
    setBanner((e as Error).message);
  }
}

export function setAddress(clave: 'signal_url' | 'turn_url', valor: string) {
  const write = ++settingWrites[clave];
  const show = (v: string) => set((s) => (clave === 'signal_url' ? { ...s, signalUrl: v } : { ...s, turnUrl: v }));
  show(valor);
  api.setAjuste(clave, valor).catch(async (e) => {
    storeFailed('guardar el ajuste')(e);
    try {
      const stored = await api.ajuste(clave);
      if (write !== settingWrites[clave]) return;
      const builtIn = clave === 'signal_url' ? BUILTIN_SIGNAL_URL : BUILTIN_TURN_URL;
      show(typeof stored === 'string' && stored !== '' ? stored : builtIn);
    } catch {
      /* the banner already says the write failed */
    }
  });
}

// Session tools.

const patchSession = (device: UiDevice, patch: Parameters<typeof upsertSession>[2]) =>
  set((s) => (findSession(s, device.deviceId) ? upsertSession(s, device, patch) : s));

export function openFiles(device: UiDevice) {
  const sess = findSession(store.get(), device.deviceId);
  set((s) => ({ ...s, active: device.deviceId, view: { name: 'archivos' } }));
  if (sess && !sess.carpeta.entradas?.length) void api.fileList(device.deviceId, sess.carpeta.ruta);
}

export function newShell(device: UiDevice, elevated: boolean) {
  const termId = `t${Date.now().toString(36)}${randomBase36(3)}`;
  patchSession(device, (s) => ({
    shells: [...s.shells, { termId, salida: '', elevada: elevated, abierta: false }],
    shellActiva: termId,
  }));
  set((s) => ({ ...s, active: device.deviceId, view: { name: 'terminal' } }));
  void api.termOpen(device.deviceId, termId, elevated);
}

export function openTerminal(device: UiDevice) {
  const sess = findSession(store.get(), device.deviceId);
  if (sess && sess.shells.length > 0) set((s) => ({ ...s, active: device.deviceId, view: { name: 'terminal' } }));
  else newShell(device, false);
}

export const setActiveShell = (device: UiDevice, termId: string) => patchSession(device, { shellActiva: termId });

export function startAnnotation(device: UiDevice) {
  const sess = findSession(store.get(), device.deviceId);
  patchSession(device, { anotando: true });
  void api.annotBegin(device.deviceId, sess?.info?.active_monitor ?? '');
}

export function addStroke(device: UiDevice, st: Stroke) {
  patchSession(device, (s) => ({ trazos: [...s.trazos, st] }));
  void api.annotStroke(device.deviceId, st.id, st.herramienta, st.color, st.puntos.map((p) => [p.x, p.y]));
}

export function clearStrokes(device: UiDevice) {
  patchSession(device, { trazos: [] });
  void api.annotClear(device.deviceId);
}

export function endAnnotation(device: UiDevice) {
  patchSession(device, { anotando: false, trazos: [] });
  void api.annotClear(device.deviceId).then(() => api.annotEnd(device.deviceId));
}

export function openTunnel(device: UiDevice, host: string, remotePort: number, localPort: number) {
  patchSession(device, (s) => ({
    tuneles: [...s.tuneles, { id: `pendiente-${localPort}`, localPort, destino: `${host}:${remotePort}`, estado: 'abriendo' }],
  }));
  void api.tunnelOpen(device.deviceId, host, remotePort, localPort);
}

export function closeTunnel(device: UiDevice, tunnelId: string) {
  void api.tunnelClose(device.deviceId, tunnelId);
  patchSession(device, (s) => ({ tuneles: s.tuneles.filter((t) => t.id !== tunnelId) }));
}

export function setClipPolicy(device: UiDevice, d: ClipDireccion) {
  patchSession(device, { clipDireccion: d });
  void api.clipboardPolicy(device.deviceId, d);
}

export async function pushClip(device: UiDevice, texto: string): Promise<boolean> {
  const refused = clipRefusal(texto);
  if (refused !== null) {
    patchSession(device, { clipAviso: refused });
    return false;
  }
  try {
    await api.clipboardPush(device.deviceId, texto);
  } catch (e) {
    patchSession(device, { clipAviso: `No se mandó: ${String(e)}` });
    return false;
  }
  set((s) => (findSession(s, device.deviceId) ? addClipEntry(s, device, texto, 'enviado', Date.now()) : s));
  patchSession(device, { clipAviso: null });
  return true;
}

// What the views ask of the device or the shell with no state of the page to change.

export { inShell, onFileDrag, onFileDrop, windowOps };
export type { LocalMonitor };

export const showMonitor = (device: UiDevice, monitor: string) => void api.display(device.deviceId, 'single', monitor);
export const showAllMonitors = (device: UiDevice) => void api.display(device.deviceId, 'all', null);
export const localMonitors = () => api.monitoresLocales();
/** Opens the remote monitor full screen on a monitor of this machine; rejects when that fails. */
export const spreadMonitor = (device: UiDevice, remote: string, local: number) => api.desplegar(device.deviceId, remote, local);
export const gatherMonitors = (device: UiDevice) => api.replegar(device.deviceId);
export const setQuality = (device: UiDevice, bitrateKbps: number | null, fps: number | null, adaptive: boolean | null) =>
  void api.quality(device.deviceId, bitrateKbps, fps, adaptive);

export const sendSpecial = (device: UiDevice, accion: 'ctrl_alt_del' | 'lock_workstation' | 'restart' | 'shutdown') =>
  void api.inputSpecial(device.deviceId, accion);
export const blockRemoteInput = (device: UiDevice, bloquear: boolean) => void api.inputState(device.deviceId, bloquear);
export const sendInput = (equipo: string, lote: { monitor: string; t0: number; events: InputEvent[] }) => void api.input(equipo, lote);

export const listFolder = (device: UiDevice, ruta: string) => void api.fileList(device.deviceId, ruta);
export const sendFile = (device: UiDevice, ruta: string) => void api.fileSend(device.deviceId, ruta);
export const fetchFile = (device: UiDevice, ruta: string) => void api.fileGet(device.deviceId, ruta);
export const cancelTransfer = (device: UiDevice, transferId: string) => void api.fileCancel(device.deviceId, transferId);

export const typeInShell = (device: UiDevice, termId: string, texto: string) => void api.termInput(device.deviceId, termId, texto);
export const resizeShell = (device: UiDevice, termId: string, cols: number, rows: number) =>
  void api.termResize(device.deviceId, termId, cols, rows);
export const closeShell = (device: UiDevice, termId: string) => void api.termClose(device.deviceId, termId);

/** A remote monitor in a window of its own: each of its pictures handed to `paint`, in order. */
export function watchScreen(equipo: string, monitor: string, paint: (f: ScreenFrame) => void): void {
  if (!inShell) return;
  const cuadros = new Channel((msg) => {
    if (!(msg instanceof ArrayBuffer)) return;
    const f = parseFrame(msg);
    if (f) paint(f);
  });
  void api.suscribirPantalla(equipo, monitor, cuadros);
}

/** Writes text to the system clipboard; a refusal is ignored. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
