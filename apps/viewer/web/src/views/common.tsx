import { memo, type ReactNode } from 'react';
import { bidiPieces, cutText, showControls } from '../lib/foreign';
import * as A from '../state/actions';
import type { Monitor } from '../state/types';

export const Eyebrow = ({ children, className }: { children: ReactNode; className?: string }) => (
  <div className={`eyebrow ${className ?? ''}`}>{children}</div>
);

export const EmptyState = ({ title, detail }: { title: string; detail: string }) => (
  <div className="empty" role="status">
    <div className="title">{title}</div>
    <div className="detail">{detail}</div>
  </div>
);

export const Spinner = ({ className }: { className?: string }) => <span className={`spinner ${className ?? ''}`} aria-hidden="true" />;

export function Switch({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className="switch"
      onClick={() => onChange(!checked)}
    />
  );
}

/** A tool panel's way back to the session's picture. */
export const BackToSession = ({ label = 'Cerrar', className }: { label?: string; className?: string }) => (
  <button className={className} onClick={A.backToSession}>
    {label}
  </button>
);

/** A tool panel's heading: what it is and of which device, anything else, and the way back. */
export function PanelHead(p: { eyebrow: string; name: string; bold?: boolean; closeLabel?: string; children?: ReactNode }) {
  const name = <Foreign text={p.name} cut />;
  return (
    <div className="panel-head">
      <div className="grow">
        <Eyebrow>{p.eyebrow}</Eyebrow>
        {p.bold ? <div className="bold one-line">{name}</div> : <h2 className="one-line">{name}</h2>}
      </div>
      {p.children}
      <BackToSession label={p.closeLabel} />
    </div>
  );
}

export const latencyClass = (ms: number) => (ms < 45 ? 'ok' : ms < 90 ? 'warn' : 'danger-c');
export const sizeText = (m: Monitor) => `${m.width}×${m.height}`;

export const cx = (...xs: (string | false | null | undefined)[]) => xs.filter(Boolean).join(' ');

// Longest part of a name that is laid out: beyond it nothing would show past the ellipsis anyway.
const NAME_SHOWN = 300;

// Text from a device or the store (names, file names, reasons): isolated from what surrounds it,
// with its bidi controls shown as "\u202E" in a muted tone, so that it cannot reorder itself or its
// neighbours. `cut` keeps it on one line with an ellipsis, the full text in its tooltip.
export const Foreign = memo(function Foreign({ text, cut, className }: { text: string; cut?: boolean; className?: string }) {
  const shown = cut ? cutText(text, NAME_SHOWN) : text;
  return (
    <bdi className={cx('foreign', cut && 'cut', className)} title={cut ? showControls(text) : undefined}>
      {bidiPieces(shown).map((p, i) =>
        p.control ? (
          <span key={i} className="bidi-ctl">
            {p.text}
          </span>
        ) : (
          p.text
        ),
      )}
    </bdi>
  );
});
