import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { cutText, showControls } from '../lib/foreign';
import { rankEntries } from '../lib/palette';
import * as A from '../state/actions';
import { findSession } from '../state/app';
import type { AppState } from '../state/types';
import { cx } from './common';

export interface PaletteEntry {
  id: string;
  label: string;
  group: string;
  alias?: string;
  run: () => void;
}

export function paletteEntries(state: AppState): PaletteEntry[] {
  const e: PaletteEntry[] = [];
  for (const d of state.devices)
    e.push({ id: `conectar-${d.deviceId}`, label: `Conectar a ${showControls(cutText(d.name, 80))}`, group: 'Equipos', alias: d.deviceId, run: () => A.openPasswordFor(d.deviceId) });
  e.push({ id: 'ir-conectar', label: 'Conectar a un equipo', group: 'Ir a', run: () => A.goShell('connect') });
  e.push({ id: 'ir-equipos', label: 'Libreta de equipos', group: 'Ir a', run: () => A.goShell('devices') });
  e.push({ id: 'codigo-unico', label: 'Entrar con un código de un solo uso', group: 'Ir a', alias: 'invitado acceso temporal codigo', run: A.goCode });
  e.push({ id: 'ir-historial', label: 'Historial de sesiones', group: 'Ir a', run: () => A.goShell('history') });
  e.push({ id: 'ir-ajustes', label: 'Ajustes', group: 'Ir a', run: () => A.goShell('settings') });
  for (const s of state.sessions)
    e.push({
      id: `ver-${s.device.deviceId}`,
      label: `Ver ${showControls(cutText(s.device.name, 80))}`,
      group: 'Sesiones abiertas',
      alias: s.device.deviceId,
      run: () => A.showSession(s.device.deviceId),
    });
  const act = findSession(state, state.active);
  if (act) {
    const d = act.device;
    e.push(
      { id: 'anotar', label: 'Anotar sobre la pantalla', group: 'Sesión', alias: 'dibujar flecha señalar marcar', run: () => A.startAnnotation(d) },
      { id: 'tuneles', label: 'Reenvío de puertos', group: 'Sesión', alias: 'tunel puerto forward red panel router', run: () => A.showTool(d.deviceId, 'tuneles') },
      { id: 'archivos', label: 'Archivos del equipo', group: 'Sesión', alias: 'transferir mandar traer descargar subir', run: () => A.openFiles(d) },
      { id: 'diagnostico', label: 'Diagnóstico de la conexión', group: 'Sesión', alias: 'red latencia candidatos ice relay p2p', run: () => A.showTool(d.deviceId, 'diagnostico') },
      { id: 'terminal', label: 'Abrir la terminal remota', group: 'Sesión', alias: 'shell consola comandos recuperacion', run: () => A.openTerminal(d) },
      { id: 'portapapeles', label: 'Portapapeles compartido', group: 'Sesión', alias: 'clipboard copiar pegar', run: () => A.showTool(d.deviceId, 'clipboard') },
      { id: 'cortar', label: `Cortar la sesión con ${showControls(cutText(d.name, 80))}`, group: 'Sesión', alias: 'desconectar', run: () => void A.disconnectSession(d.deviceId) },
    );
  }
  return e;
}

export function CommandPalette({ state }: { state: AppState }) {
  const [query, setQuery] = useState('');
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const all = useMemo(() => paletteEntries(state), [state.devices, state.sessions, state.active]);
  const shown = useMemo(() => rankEntries(all, query), [all, query]);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => setSel(0), [query]);
  useLayoutEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [sel]);
  const run = (i: number) => {
    const entry = shown[i];
    if (!entry) return;
    A.setPalette(false);
    entry.run();
  };
  return (
    <>
      <div className="backdrop" data-testid="palette-backdrop" onClick={() => A.setPalette(false)} />
      <div className="palette" role="dialog" aria-label="Paleta de comandos">
        <input
          ref={input}
          placeholder="Buscar un equipo o una acción"
          aria-label="Buscar un equipo o una acción"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown') {
              e.preventDefault();
              setSel((i) => Math.min(shown.length - 1, i + 1));
            } else if (e.key === 'ArrowUp') {
              e.preventDefault();
              setSel((i) => Math.max(0, i - 1));
            } else if (e.key === 'Enter') {
              e.preventDefault();
              run(sel);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              A.setPalette(false);
            }
          }}
        />
        {shown.length === 0 ? (
          <div className="none">Nada coincide con «{query}»</div>
        ) : (
          <ul ref={list} role="listbox" aria-label="Resultados">
            {shown.map((en, i) => (
              <li key={en.id} style={{ listStyle: 'none' }}>
                {(i === 0 || shown[i - 1].group !== en.group) && <div className="grp">{en.group}</div>}
                <div
                  role="option"
                  aria-selected={i === sel}
                  data-entry={en.id}
                  className={cx('item', i === sel && 'sel')}
                  onMouseMove={() => i !== sel && setSel(i)}
                  onClick={() => run(i)}
                >
                  {en.label}
                </div>
              </li>
            ))}
          </ul>
        )}
        <div className="foot">
          <span><span className="kbd">↑↓</span> moverse</span>
          <span><span className="kbd">↵</span> ejecutar</span>
          <span><span className="kbd">esc</span> cerrar</span>
          <span className="grow" />
          <span>Lo que escribas acá no llega al equipo remoto.</span>
        </div>
      </div>
    </>
  );
}
