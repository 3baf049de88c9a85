import type { ReactNode } from 'react';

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

export const cx = (...xs: (string | false | null | undefined)[]) => xs.filter(Boolean).join(' ');
