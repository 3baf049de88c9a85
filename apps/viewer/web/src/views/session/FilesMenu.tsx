import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { Eyebrow } from '../common';

export function FilesMenu({ s }: { s: UiSession }) {
  return (
    <div className="menu" style={{ width: 280 }} role="dialog" aria-label="Archivos">
      <Eyebrow>Archivos</Eyebrow>
      <p style={{ margin: 0 }} className="muted">
        Navegá el disco del equipo, traete un archivo, o arrastrá uno desde acá para mandarlo.
      </p>
      <button onClick={() => A.openFiles(s.device)}>Abrir los archivos</button>
    </div>
  );
}
