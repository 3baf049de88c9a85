import { useState } from 'react';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { Eyebrow } from '../common';

export function ActionsMenu({ s, close }: { s: UiSession; close: () => void }) {
  const [confirm, setConfirm] = useState<'restart' | 'shutdown' | null>(null);
  const [blocked, setBlocked] = useState(false);
  const d = s.device;
  if (confirm) {
    const verb = confirm === 'restart' ? 'reiniciar' : 'apagar';
    return (
      <div className="menu" style={{ width: 300 }} role="dialog" aria-label="Acciones">
        <Eyebrow>Confirmar</Eyebrow>
        <p style={{ margin: 0 }}>
          Vas a <strong>{verb}</strong> el equipo remoto. Si hay alguien trabajando ahí, va a perder lo que no haya guardado.
        </p>
        <div className="row-buttons">
          <button onClick={() => setConfirm(null)}>Cancelar</button>
          <button
            className="danger-tint"
            onClick={() => {
              A.sendSpecial(d, confirm);
              setConfirm(null);
            }}
          >
            Sí, {verb}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="menu" style={{ width: 300 }} role="dialog" aria-label="Acciones">
      <Eyebrow>Acciones</Eyebrow>
      <div className="grid2">
        <button onClick={() => A.sendSpecial(d, 'ctrl_alt_del')}>Ctrl+Alt+Del</button>
        <button onClick={() => A.openTerminal(d)}>Terminal remota</button>
        <button onClick={() => A.showTool(d.deviceId, 'diagnostico')}>Diagnóstico de la conexión</button>
        <button onClick={() => A.openFiles(d)}>Archivos</button>
        <button onClick={() => A.showTool(d.deviceId, 'clipboard')}>Portapapeles compartido</button>
        <button
          title="Impide que alguien toque el equipo mientras lo arreglás"
          onClick={() => {
            A.blockRemoteInput(d, !blocked);
            setBlocked(!blocked);
          }}
        >
          {blocked ? 'Desbloquear teclado remoto' : 'Bloquear teclado remoto'}
        </button>
        <button onClick={() => A.sendSpecial(d, 'lock_workstation')}>Bloquear la sesión remota</button>
        <button title="Llegar a la red del equipo" onClick={() => A.showTool(d.deviceId, 'tuneles')}>
          Reenvío de puertos
        </button>
        <button
          title="Señalar sin describir"
          onClick={() => {
            close();
            A.startAnnotation(d);
          }}
        >
          Anotar sobre la pantalla
        </button>
        <button title="Pide confirmación" onClick={() => setConfirm('restart')}>
          Reiniciar el equipo
        </button>
        <button title="Pide confirmación" onClick={() => setConfirm('shutdown')}>
          Apagar el equipo
        </button>
      </div>
    </div>
  );
}
