import { memo, useState } from 'react';
import { formatClock } from '../../lib/format';
import { cutText, showControls } from '../../lib/foreign';
import * as A from '../../state/actions';
import type { ClipDireccion, ClipEntry, UiDevice, UiSession } from '../../state/types';
import { PanelHead } from '../common';

// What a clipboard entry shows until the user asks for all of it.
const CLIP_PREVIEW = 400;

export const POLICIES: [ClipDireccion, string, string, string][] = [
  ['manual', '✕', 'Nada automático', 'Nada cruza solo. Cada texto se manda o se copia a mano.'],
  ['to_remote', '→', 'Hacia el equipo', 'Lo que copiás acá aparece allá. Lo que copian allá no vuelve.'],
  ['from_remote', '←', 'Desde el equipo', 'Lo que copian allá llega acá. Lo tuyo no sale de esta máquina.'],
  ['both', '⇄', 'En los dos sentidos', 'Todo lo que se copia de cualquier lado cruza. Cuidado con lo que copiás.'],
];

export function ClipboardPanel({ s }: { s: UiSession }) {
  const [text, setText] = useState('');
  const d = s.device;
  const help = (POLICIES.find((p) => p[0] === s.clipDireccion) ?? POLICIES[0])[3];
  const send = () => {
    if (text === '') return;
    const sending = text;
    // A text that did not go stays in the field, with the reason under it.
    void A.pushClip(d, sending).then((went) => {
      if (went) setText((t) => (t === sending ? '' : t));
    });
  };
  return (
    <div className="panel enter" data-testid="clipboard-panel">
      <PanelHead eyebrow="Portapapeles compartido" name={d.name} closeLabel="Volver a la sesión" />
      <div className="policies" role="radiogroup" aria-label="Dirección del portapapeles">
        {POLICIES.map(([v, sym, label]) => (
          <button key={v} role="radio" aria-checked={s.clipDireccion === v} aria-label={label} onClick={() => A.setClipPolicy(d, v)}>
            <span className="sym">{sym}</span>
            <span>{label}</span>
          </button>
        ))}
      </div>
      <div className="muted" style={{ fontSize: 12 }}>
        {help}
      </div>
      <div style={{ display: 'flex', gap: 8 }}>
        <input
          style={{ flex: 1 }}
          aria-label="Texto para mandar"
          placeholder={`Escribí algo para mandarle a ${showControls(cutText(d.name, 60))}`}
          spellCheck={false}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && send()}
        />
        <button className="primary" disabled={text === ''} onClick={send}>
          Mandar
        </button>
      </div>
      {s.clipAviso !== null && (
        <div className="danger-c" role="alert" data-testid="clip-aviso" style={{ fontSize: 12 }}>
          {s.clipAviso}
        </div>
      )}
      <div className="clip-hist" aria-label="Historial del portapapeles">
        {s.clipHistorial.length === 0 ? (
          <div className="faint" style={{ padding: 8 }}>
            Todavía no cruzó nada.
          </div>
        ) : (
          s.clipHistorial.map((c) => <ClipRow key={c.id} c={c} d={d} />)
        )}
      </div>
      <div className="faint" style={{ fontSize: 11.5 }}>
        Esta lista se borra al cerrar la sesión. Lo que pasa por acá es lo que alguien copió —contraseñas, tokens— y guardarlo en disco lo convertiría en un archivo de secretos.
      </div>
    </div>
  );
}

// One entry of the clipboard history. An entry never changes, so a new one renders only itself; a
// long text shows its beginning until the user asks for the rest.
const ClipRow = memo(function ClipRow({ c, d }: { c: ClipEntry; d: UiDevice }) {
  const [whole, setWhole] = useState(false);
  const long = c.texto.length > CLIP_PREVIEW;
  return (
    <div className="clip-row" data-clip={c.sentido}>
      <span title={c.sentido === 'enviado' ? 'Salió de acá' : 'Vino del equipo remoto'}>{c.sentido === 'enviado' ? '→' : '←'}</span>
      <div className="body">
        <pre>{whole || !long ? c.texto : cutText(c.texto, CLIP_PREVIEW)}</pre>
        <div className="faint" style={{ fontSize: 11 }}>
          {formatClock(c.at)}
          {long && (
            <>
              {' · '}
              <button className="link" onClick={() => setWhole(!whole)}>
                {whole ? 'Ver menos' : `Ver todo (${c.texto.length.toLocaleString('es-AR')} caracteres)`}
              </button>
            </>
          )}
        </div>
      </div>
      <button title="Copiar al portapapeles de esta máquina" onClick={() => void A.copyText(c.texto)}>
        Copiar
      </button>
      <button title={`Mandar de nuevo a ${showControls(cutText(d.name, 60))}`} onClick={() => void A.pushClip(d, c.texto)}>
        Reenviar
      </button>
    </div>
  );
});
