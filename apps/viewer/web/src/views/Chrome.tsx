import { formatDeviceId } from '../lib/format';
import * as A from '../state/actions';
import type { AppState, Section, UiSession } from '../state/types';
import { cutText, showControls } from '../lib/foreign';
import { cx, Foreign } from './common';

export function TitleBar({ context }: { context: string }) {
  return (
    <div
      className="titlebar"
      data-testid="titlebar"
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as HTMLElement).closest('button')) A.windowOps.startMove();
      }}
      onDoubleClick={(e) => {
        if (!(e.target as HTMLElement).closest('button')) A.windowOps.toggleMaximize();
      }}
    >
      <div className="badge" aria-hidden="true">
        V
      </div>
      <span className="product">Vostel</span>
      {context && (
        <span className="context one-line">
          <Foreign text={context} cut />
        </span>
      )}
      <div className="spacer" />
      <button className="winbtn" aria-label="Minimizar la ventana" onClick={() => A.windowOps.minimize()}>
        –
      </button>
      <button className="winbtn" aria-label="Maximizar la ventana" onClick={() => A.windowOps.toggleMaximize()}>
        ▢
      </button>
      <button className="winbtn close" aria-label="Cerrar la ventana" onClick={() => A.windowOps.close()}>
        ✕
      </button>
    </div>
  );
}

const SECTIONS: [Section, string][] = [
  ['connect', 'Conectar'],
  ['devices', 'Dispositivos'],
  ['history', 'Historial'],
  ['settings', 'Ajustes'],
];

export function Sidebar({ section, myDeviceId }: { section: Section; myDeviceId: string }) {
  return (
    <nav className="sidebar" aria-label="Secciones">
      {SECTIONS.map(([id, label]) => (
        <button
          key={id}
          className={cx('nav', section === id && 'marked')}
          aria-current={section === id ? 'page' : undefined}
          onClick={() => A.goShell(id)}
        >
          {label}
        </button>
      ))}
      <div className="foot">
        <div className="eyebrow">TU ID</div>
        <div className="mono" data-testid="my-id">
          {formatDeviceId(myDeviceId)}
        </div>
      </div>
    </nav>
  );
}

export function ErrorBanner({ text }: { text: string }) {
  return (
    <div className="banner" role="alert">
      <span data-testid="banner">
        {/* It may quote a device or the store: shown isolated, and a long one cut. */}
        <Foreign text={cutText(text, 1000)} />
      </span>
      <button aria-label="Cerrar aviso" onClick={() => A.setBanner(null)}>
        ✕
      </button>
    </div>
  );
}

const TAB_MARKED = new Set(['session', 'clipboard', 'terminal', 'diagnostico', 'archivos', 'tuneles']);

function tabState(s: UiSession): { cls: string; tip: string; pulse: boolean } {
  if (s.reconectando) return { cls: 'warn', tip: 'Reconectando', pulse: true };
  if (s.hayImagen) return { cls: 'ok', tip: 'Conectado', pulse: false };
  return { cls: 'danger', tip: 'Se cayó la conexión', pulse: false };
}

export function SessionTabs({ state }: { state: AppState }) {
  const marking = TAB_MARKED.has(state.view.name);
  return (
    <div className="tabs" role="tablist" aria-label="Sesiones">
      {state.sessions.map((s) => {
        const st = tabState(s);
        const marked = marking && state.active === s.device.deviceId;
        const open = () => A.showSession(s.device.deviceId);
        return (
          <div
            key={s.device.deviceId}
            role="tab"
            tabIndex={0}
            aria-selected={marked}
            aria-label={showControls(s.device.name)}
            className={cx('tab', marked && 'marked')}
            onClick={open}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget) return;
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                open();
              }
            }}
          >
            <span className={cx('dot', st.cls, st.pulse && 'pulse')} title={st.tip} data-state={st.cls} />
            <span className="name">
              <Foreign text={s.device.name} cut />
            </span>
            <button
              title={`Cortar la sesión con ${showControls(s.device.name)}`}
              aria-label={`Cortar la sesión con ${showControls(s.device.name)}`}
              onClick={(e) => {
                e.stopPropagation();
                void A.disconnectSession(s.device.deviceId);
              }}
            >
              ✕
            </button>
          </div>
        );
      })}
      <button className="plus" title="Conectar a otro equipo" aria-label="Conectar a otro equipo" onClick={() => A.goShell('connect')}>
        +
      </button>
    </div>
  );
}

const EDGES = ['top', 'bottom', 'left', 'right', 'top-left', 'top-right', 'bottom-left', 'bottom-right'];

/** The window has no system frame: thin grips along its edges hand resizing to the shell. */
export function ResizeGrips() {
  return (
    <>
      {EDGES.map((e) => (
        <div
          key={e}
          className={`grip grip-${e}`}
          aria-hidden="true"
          onMouseDown={(ev) => {
            if (ev.button !== 0) return;
            ev.preventDefault();
            A.windowOps.startResize(e);
          }}
        />
      ))}
    </>
  );
}
