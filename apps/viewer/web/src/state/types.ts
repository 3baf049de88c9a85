export interface UiDevice {
  deviceId: string;
  name: string;
  fingerprint?: string;
  favorite: boolean;
  group?: string;
  lastSeen?: number;
  online: boolean;
  mac?: string;
}

export interface UiHistoryEntry {
  id: string;
  direction: 'out' | 'in';
  peerName: string;
  deviceId: string;
  duration: number;
  transport: string;
  at: number;
}

export interface Monitor {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  primary: boolean;
  track_id?: string | null;
}

export interface Quality {
  bitrate_kbps?: number;
  fps?: number;
  codec?: string;
  hardware?: boolean;
  adaptive?: boolean;
}

export interface SessionInfo {
  tipo: 'lista';
  monitors?: Monitor[];
  active_monitor?: string;
  quality?: Quality;
  host_name?: string;
  platform?: string;
}

export interface HostReport {
  rtt_ms?: number;
  codec?: string;
  hardware?: boolean;
  bitrate_kbps?: number;
  fps?: number;
  width?: number;
  height?: number;
  frames_dropped?: number;
}

export interface ClipEntry {
  id: string;
  texto: string;
  sentido: 'enviado' | 'recibido';
  at: number;
}

export interface ShellRecord {
  termId: string;
  salida: string;
  elevada: boolean;
  abierta: boolean;
  motivo?: string;
}

export type Herramienta = 'flecha' | 'rectangulo' | 'libre';

export interface Point {
  x: number;
  y: number;
}

export interface Stroke {
  id: string;
  herramienta: Herramienta;
  color: string;
  puntos: Point[];
}

export interface TunnelRow {
  id: string;
  localPort: number;
  destino: string;
  estado: 'abriendo' | 'abierto' | 'error';
  motivo?: string;
}

export interface FileEntry {
  name: string;
  is_dir: boolean;
  size?: number;
  modified?: number | null;
}

export interface TransferRow {
  id: string;
  nombre: string;
  sentido: string;
  enviados: number;
  total: number;
  estado: string;
  motivo?: string;
}

export interface Candidate {
  tipo: 'host' | 'srflx' | 'relay';
  direccion: string;
  protocolo: string;
  activo: boolean;
}

export interface RedInfo {
  via?: string;
  rttMs?: number | null;
  jitterMs?: number | null;
  perdida?: number | null;
  candidatos: Candidate[];
}

export type ClipDireccion = 'manual' | 'to_remote' | 'from_remote' | 'both';

export interface UiSession {
  device: UiDevice;
  info: SessionInfo | null;
  metricas: { paquetes: number; bytes: number } | null;
  hayImagen: boolean;
  videoCaido: boolean;
  /** Why a monitor's pictures cannot be shown, one sentence each, as the session reported them. */
  imagenIlegible: string[];
  /** `motivo`: why the connection was lost, as the session said just before. */
  reconectando: { intento: number; maxIntentos: number; proximoEn: number; motivo?: string } | null;
  /** The loss the session reported, until its "reconectando" takes it. */
  motivoCorte: string | null;
  clipDireccion: ClipDireccion;
  clipHistorial: ClipEntry[];
  /** Why the last text could not be sent; null once one went. */
  clipAviso: string | null;
  shells: ShellRecord[];
  shellActiva: string | null;
  anotando: boolean;
  trazos: Stroke[];
  tuneles: TunnelRow[];
  metricasHost: HostReport | null;
  carpeta: { ruta: string; entradas?: FileEntry[] };
  transferencias: TransferRow[];
  red: RedInfo | null;
  /** Monitor id -> the surface painting it; a stable Map, never part of what is drawn. */
  canvases: Map<string, HTMLCanvasElement>;
}

export type StepState = 'pending' | 'active' | 'done' | 'failed' | 'skipped';

export interface ConnectStep {
  id: string;
  label: string;
  state: StepState | string;
  detail?: string;
}

export type Decision = { kind: 'pinned' } | { kind: 'unknown' } | { kind: 'changed'; pinned: string };

export type ToolView = 'tuneles' | 'archivos' | 'diagnostico' | 'terminal' | 'clipboard';

export type ViewState =
  | { name: 'shell' }
  | { name: 'codigo' }
  | { name: 'password'; device: UiDevice; intentos?: number; bloqueado?: number }
  | { name: 'connecting'; device: UiDevice; steps: ConnectStep[] }
  | { name: 'verify'; device: UiDevice; fingerprint: string; sas: string; decision: Decision }
  | { name: 'session' }
  | { name: ToolView };

export type Section = 'connect' | 'devices' | 'history' | 'settings';

export interface AppState {
  view: ViewState;
  section: Section;
  devices: UiDevice[];
  history: UiHistoryEntry[];
  signalUrl: string;
  turnUrl: string;
  myDeviceId: string;
  myFingerprint: string;
  sessions: UiSession[];
  active: string | null;
  banner: string | null;
  paletteOpen: boolean;
}
