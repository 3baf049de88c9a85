import { useEffect, useRef, useState } from 'react';
import type { UiSession } from '../../state/types';
import { AnnotationLayer } from '../Annotation';
import { attachInputCapture } from '../capture';
import { cx } from '../common';
import { ReconnectingView } from '../Connect';
import { ActionsMenu } from './ActionsMenu';
import { FilesMenu } from './FilesMenu';
import { MonitorsMenu } from './MonitorsMenu';
import { QualityMenu } from './QualityMenu';
import { MonitorCanvases, Placeholder } from './Screens';
import { StatsOverlay } from './StatsOverlay';
import { type MenuName, ShowControlsTab, Toolbar } from './Toolbar';

export function SessionView({ s, visible, captureAllowed }: { s: UiSession; visible: boolean; captureAllowed: boolean }) {
  const [menu, setMenu] = useState<MenuName | null>(null);
  const [hidden, setHidden] = useState(false);
  const [stats, setStats] = useState(false);
  const [encodeVisible, setEncodeVisible] = useState(false);
  const [, bump] = useState(0);
  const refFns = useRef(new Map<string, (c: HTMLCanvasElement | null) => void>());
  const toolbarRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const d = s.device;

  // One stable ref callback per monitor, so a redraw never unregisters a surface.
  const canvases = s.canvases;
  const onSurface = (id: string) => {
    let f = refFns.current.get(id);
    if (!f) {
      f = (c) => {
        if (c) canvases.set(id, c);
        else canvases.delete(id);
        bump((x) => x + 1);
      };
      refFns.current.set(id, f);
    }
    return f;
  };

  // Capture follows the live values through refs; re-attached when any input of it changes.
  const activeNow = useRef(false);
  activeNow.current = visible && captureAllowed && menu === null && !s.anotando;
  const monitor = s.info?.active_monitor ?? '';
  const surface = s.hayImagen ? canvases.get(monitor) : undefined;
  useEffect(() => {
    if (!surface) return;
    return attachInputCapture(surface, () => d.deviceId, () => monitor, () => activeNow.current);
  }, [surface, s.hayImagen, monitor, menu, captureAllowed, visible, s.anotando, d.deviceId]);

  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.shiftKey && (e.key === 'd' || e.key === 'D')) {
        e.preventDefault();
        setStats((v) => !v);
      } else if (e.key === 'Escape' && menu !== null) {
        setMenu(null);
      }
    };
    const onDown = (e: MouseEvent) => {
      if (menu === null) return;
      const t = e.target as Node;
      if (toolbarRef.current?.contains(t) || menuRef.current?.contains(t)) return;
      setMenu(null);
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown, true);
    };
  }, [visible, menu]);

  const toggle = (m: MenuName) => setMenu((cur) => (cur === m ? null : m));

  return (
    <div className={cx('session', !visible && 'hidden')} data-session={d.deviceId} aria-hidden={!visible}>
      {s.hayImagen ? <MonitorCanvases s={s} onSurface={onSurface} /> : <Placeholder s={s} />}
      {hidden ? (
        <ShowControlsTab s={s} onShow={() => setHidden(false)} />
      ) : (
        <Toolbar s={s} menu={menu} onMenu={toggle} onHide={() => setHidden(true)} barRef={toolbarRef} />
      )}
      <div ref={menuRef}>
        {menu === 'monitores' && <MonitorsMenu s={s} encodeVisible={encodeVisible} setEncodeVisible={setEncodeVisible} />}
        {menu === 'calidad' && <QualityMenu s={s} />}
        {menu === 'acciones' && <ActionsMenu s={s} close={() => setMenu(null)} />}
        {menu === 'archivos' && <FilesMenu s={s} />}
      </div>
      {s.anotando && <AnnotationLayer s={s} />}
      {stats && <StatsOverlay s={s} close={() => setStats(false)} />}
      {s.reconectando && (
        <ReconnectingView
          device={d}
          intento={s.reconectando.intento}
          max={s.reconectando.maxIntentos}
          proximo={s.reconectando.proximoEn}
          videoCaido={s.videoCaido}
          motivo={s.reconectando.motivo}
        />
      )}
    </div>
  );
}
