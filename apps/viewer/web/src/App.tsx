import { useEffect } from 'react';
import * as A from './state/actions';
import { findSession } from './state/app';
import { useStore } from './state/store';
import type { AppState } from './state/types';
import { ErrorBanner, ResizeGrips, SessionTabs, Sidebar, TitleBar } from './views/Chrome';
import { ConnectingView, ConnectView, OneTimeCodeView, PasswordView, VerifyView } from './views/Connect';
import { DevicesView, HistoryView, SettingsView } from './views/Library';
import { CommandPalette } from './views/Palette';
import { SessionView } from './views/session/SessionView';
import { ClipboardPanel } from './views/tools/ClipboardPanel';
import { DiagnosticsView } from './views/tools/DiagnosticsView';
import { FilesPanel } from './views/tools/FilesPanel';
import { TerminalView } from './views/tools/TerminalView';
import { TunnelsPanel } from './views/tools/TunnelsPanel';

function contextText(s: AppState): string {
  if (s.view.name === 'connecting') return s.view.device.name;
  if (s.view.name === 'session') return findSession(s, s.active)?.device.name ?? '';
  return '';
}

function MainView({ s }: { s: AppState }) {
  const v = s.view;
  const act = findSession(s, s.active);
  switch (v.name) {
    case 'shell':
      return (
        <div className="shell">
          <Sidebar section={s.section} myDeviceId={s.myDeviceId} />
          <div className="shell-main">
            {s.banner !== null && <ErrorBanner text={s.banner} />}
            {s.section === 'connect' && <ConnectView devices={s.devices} />}
            {s.section === 'devices' && <DevicesView devices={s.devices} />}
            {s.section === 'history' && <HistoryView history={s.history} />}
            {s.section === 'settings' && <SettingsView myFingerprint={s.myFingerprint} signalUrl={s.signalUrl} turnUrl={s.turnUrl} />}
          </div>
        </div>
      );
    case 'codigo':
      return <OneTimeCodeView />;
    case 'password':
      return <PasswordView key={`${v.device.deviceId}-${v.intentos ?? ''}-${v.bloqueado ?? ''}`} device={v.device} intentos={v.intentos} bloqueado={v.bloqueado} />;
    case 'connecting':
      return <ConnectingView device={v.device} steps={v.steps} />;
    case 'verify':
      return <VerifyView key={v.fingerprint} device={v.device} fingerprint={v.fingerprint} sas={v.sas} decision={v.decision} />;
    case 'session':
      return null;
    case 'archivos':
      return act ? <FilesPanel s={act} /> : null;
    case 'tuneles':
      return act ? <TunnelsPanel s={act} /> : null;
    case 'terminal':
      return act ? <TerminalView s={act} /> : null;
    case 'clipboard':
      return act ? <ClipboardPanel s={act} /> : null;
    case 'diagnostico':
      return act ? <DiagnosticsView s={act} /> : null;
  }
}

export function App() {
  const s = useStore(A.store);
  useEffect(() => {
    void A.startUp();
    // Ctrl+K / Cmd+K belongs to the palette before anything else of the page sees it, and so does
    // the release of that K: after the palette closes, the session view would send it on.
    let paletteKey: string | null = null;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
        e.preventDefault();
        e.stopImmediatePropagation();
        paletteKey = e.code;
        A.togglePalette();
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (paletteKey === null || e.code !== paletteKey) return;
      paletteKey = null;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKeyUp, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKeyUp, true);
    };
  }, []);
  const inSession = s.view.name === 'session';
  return (
    <div className="app">
      <TitleBar context={contextText(s)} />
      {s.sessions.length > 0 && <SessionTabs state={s} />}
      <main className="main">
        {s.sessions.map((sess) => {
          const visible = inSession && s.active === sess.device.deviceId;
          return <SessionView key={sess.device.deviceId} s={sess} visible={visible} captureAllowed={visible && !s.paletteOpen} />;
        })}
        {!inSession && (
          <div className="layer" style={{ zIndex: 10 }}>
            <MainView s={s} />
          </div>
        )}
      </main>
      {s.paletteOpen && <CommandPalette state={s} />}
      <ResizeGrips />
    </div>
  );
}
