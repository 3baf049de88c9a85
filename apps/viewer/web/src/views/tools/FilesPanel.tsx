import { useEffect, useState } from 'react';
import { formatFileDate, formatSize } from '../../lib/format';
import { showControls } from '../../lib/foreign';
import { transferPercent } from '../../lib/panels';
import { isRootPath, joinPath, parentPath } from '../../lib/paths';
import * as A from '../../state/actions';
import type { UiSession } from '../../state/types';
import { cx, Foreign, PanelHead } from '../common';

// Rows of a listing laid out at first, and added each time the user asks for more: a device may
// list a folder of any size, and the page must answer while it arrives.
const LISTING_STEP = 500;

export function FilesPanel({ s }: { s: UiSession }) {
  const [sel, setSel] = useState<string | null>(null);
  const [shownRows, setShownRows] = useState(LISTING_STEP);
  const [dragging, setDragging] = useState(false);
  const d = s.device;
  const ruta = s.carpeta.ruta;
  const entradas = s.carpeta.entradas ?? [];
  useEffect(() => {
    setSel(null);
    setShownRows(LISTING_STEP);
  }, [ruta, s.carpeta.entradas]);
  useEffect(() => {
    const off = A.onFileDrop((paths) => {
      setDragging(false);
      for (const p of paths) A.sendFile(d, p);
    });
    return off;
  }, [d.deviceId]);
  // The shell takes drags of files from other applications: it says when one comes and goes.
  useEffect(() => A.onFileDrag(setDragging), []);
  useEffect(() => {
    let depth = 0;
    const enter = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes('Files')) return;
      depth++;
      setDragging(true);
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e: DragEvent) => e.preventDefault();
    const drop = () => {
      depth = 0;
      setDragging(false);
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragleave', leave);
    window.addEventListener('dragover', over);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
    };
  }, []);
  const atRoot = isRootPath(ruta);
  const fetch = (name: string) => A.fetchFile(d, joinPath(ruta, name));
  const enCurso = s.transferencias.filter((t) => t.estado === 'en_curso').length;
  return (
    <div className="panel enter" data-testid="file-panel">
      <PanelHead eyebrow="Archivos de" name={d.name} bold>
        <span className="faint" style={{ fontSize: 12 }}>
          Arrastrá archivos acá para mandarlos
        </span>
      </PanelHead>
      <div className="pathbar">
        <button
          title="Subir una carpeta"
          aria-label="Subir una carpeta"
          disabled={atRoot}
          onClick={() => A.listFolder(d, parentPath(ruta))}
        >
          ↑
        </button>
        <span className="mono" data-testid="current-path">
          {ruta === '' ? '(raíz)' : ruta}
        </span>
      </div>
      <div className={cx('listing', dragging && 'dragging')} role="list" aria-label="Archivos remotos">
        {entradas.length === 0 ? (
          <div className="faint" style={{ padding: 16 }}>
            No hay nada acá, o esta carpeta no se puede leer.
          </div>
        ) : (
          entradas.slice(0, shownRows).map((e) => (
            <div
              key={e.name}
              role="listitem"
              aria-label={showControls(e.name)}
              className={cx('frow', sel === e.name && 'sel')}
              onClick={() => setSel(e.name)}
              onDoubleClick={() => (e.is_dir ? A.listFolder(d, joinPath(ruta, e.name)) : fetch(e.name))}
            >
              <span className="faint">{e.is_dir ? '▸' : '·'}</span>
              <span className={cx('fname', !e.is_dir && 'muted')}>
                <Foreign text={e.name} cut />
              </span>
              {sel === e.name && !e.is_dir && (
                <button
                  onClick={(ev) => {
                    ev.stopPropagation();
                    fetch(e.name);
                  }}
                >
                  Traer
                </button>
              )}
              <span className="fsize">{e.is_dir ? '' : formatSize(e.size ?? 0)}</span>
              <span className="fdate">{formatFileDate(e.modified)}</span>
            </div>
          ))
        )}
        {entradas.length > shownRows && (
          <button className="link more-rows" onClick={() => setShownRows((n) => n + LISTING_STEP)}>
            Mostrar {Math.min(LISTING_STEP, entradas.length - shownRows)} más (hay {entradas.length} en total)
          </button>
        )}
      </div>
      {s.transferencias.length > 0 && (
        <div className="transfers" aria-label="Transferencias">
          <div className="eyebrow">
            Transferencias{enCurso > 0 ? ` · ${enCurso} en curso` : ''}
          </div>
          {s.transferencias.map((t) => {
            const p = transferPercent(t.enviados, t.total);
            return (
              <div key={t.id} data-transfer={t.id}>
                <div className="trow">
                  <span className="faint">{t.sentido === 'sube' ? '↑' : '↓'}</span>
                  <span className="tn">
                    <Foreign text={t.nombre} cut />
                  </span>
                  {t.estado === 'error' ? (
                    <span className="danger-c">{t.motivo ? <Foreign text={t.motivo} /> : 'falló'}</span>
                  ) : t.estado === 'listo' ? (
                    <span className="ok">listo</span>
                  ) : (
                    <span className="mono muted">{Math.round(p)} %</span>
                  )}
                  {t.estado === 'en_curso' && (
                    <button title="Cancelar" aria-label={`Cancelar ${showControls(t.nombre)}`} onClick={() => A.cancelTransfer(d, t.id)}>
                      ×
                    </button>
                  )}
                </div>
                {t.estado === 'en_curso' && (
                  <div className="bar">
                    <div style={{ width: `${p}%` }} />
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
