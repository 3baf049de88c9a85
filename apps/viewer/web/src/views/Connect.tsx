import { useEffect, useRef, useState } from 'react';
import { formatDeviceId, isCompleteCode, isValidDeviceId, relativeTime, typedCode, typedDeviceId } from '../lib/format';
import * as A from '../state/actions';
import type { ConnectStep, Decision, UiDevice } from '../state/types';
import { cutText, showControls } from '../lib/foreign';
import { cx, EmptyState, Eyebrow, Foreign, Spinner } from './common';

export function DeviceCard(p: {
  name: string;
  deviceId: string;
  online: boolean;
  favorite: boolean;
  lastSeen?: number;
  onConnect: () => void;
  onFavorite: () => void;
}) {
  // The store cannot tell whether a device is online, so every card opens the connection flow.
  return (
    <div
      className={cx('card device-card', !p.online && 'offline')}
      role="button"
      tabIndex={0}
      aria-label={`Conectar a ${showControls(p.name)}`}
      data-device={p.deviceId}
      onClick={p.onConnect}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          p.onConnect();
        }
      }}
    >
      <div className="row">
        <span className={cx('dot', p.online && 'ok')} />
        <span className="name">
          <Foreign text={p.name} cut />
        </span>
        <button
          className={cx('star', p.favorite && 'on')}
          aria-label={p.favorite ? 'Quitar de favoritos' : 'Agregar a favoritos'}
          onClick={(e) => {
            e.stopPropagation();
            p.onFavorite();
          }}
          onKeyDown={(e) => e.stopPropagation()}
        >
          {p.favorite ? '★' : '☆'}
        </button>
      </div>
      <div className="mono muted one-line">
        <Foreign text={formatDeviceId(p.deviceId)} cut />
      </div>
      <div className="row">
        {p.online ? <span className="chip ok">EN LÍNEA</span> : <span className="chip">FUERA DE LÍNEA</span>}
        {p.lastSeen !== undefined && <span className="faint" style={{ fontSize: 11.5 }}>{relativeTime(p.lastSeen)}</span>}
      </div>
    </div>
  );
}

export function DeviceSection({ title, count, children }: { title: string; count: number; children: React.ReactNode }) {
  return (
    <section className="dev-section" aria-label={showControls(title)}>
      <div className="caption">
        <span className="d4" />
        <Foreign text={title} cut className="grp-name" />
        <span> · </span>
        <span>{count}</span>
      </div>
      <div className="grid">{children}</div>
    </section>
  );
}

const cardFor = (d: UiDevice) => (
  <DeviceCard
    key={d.deviceId}
    name={d.name}
    deviceId={d.deviceId}
    online={d.online}
    favorite={d.favorite}
    lastSeen={d.lastSeen}
    onConnect={() => A.openPasswordFor(d.deviceId)}
    onFavorite={() => A.toggleFavorite(d.deviceId)}
  />
);

export function ConnectView({ devices }: { devices: UiDevice[] }) {
  const [id, setId] = useState('');
  const valid = isValidDeviceId(id);
  const favs = devices.filter((d) => d.favorite);
  const rest = devices.filter((d) => !d.favorite);
  return (
    <div className="section enter">
      <h1>Conectar a un equipo</h1>
      <div className="connect-field">
        <input
          aria-label="ID del equipo"
          placeholder="000 000 000"
          value={id}
          inputMode="numeric"
          onChange={(e) => setId(typedDeviceId(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && valid) A.openPasswordFor(id);
          }}
        />
        <button className="primary" disabled={!valid} onClick={() => A.openPasswordFor(id)}>
          Conectar
        </button>
      </div>
      <div style={{ marginTop: 10 }}>
        <button className="link" onClick={A.goCode}>
          Tengo un código de un solo uso
        </button>
      </div>
      {devices.length === 0 ? (
        <EmptyState title="Todavía no te conectaste a ningún equipo" detail="Pedile el ID a la persona del otro lado y escribilo arriba." />
      ) : (
        <>
          {favs.length > 0 && (
            <DeviceSection title="FAVORITOS" count={favs.length}>
              {favs.map(cardFor)}
            </DeviceSection>
          )}
          {rest.length > 0 && (
            <DeviceSection title="RECIENTES" count={rest.length}>
              {rest.map(cardFor)}
            </DeviceSection>
          )}
        </>
      )}
    </div>
  );
}

export function OneTimeCodeView() {
  const [code, setCode] = useState('');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const complete = isCompleteCode(code);
  return (
    <div className="center">
      <div className="flow centered enter">
        <Eyebrow>Acceso por única vez</Eyebrow>
        <h2>Escribí el código que te dieron</h2>
        <p>No hace falta el ID del equipo: el código ya sabe a cuál pertenece.</p>
        <input
          ref={ref}
          className="code-input"
          aria-label="Código de un solo uso"
          placeholder="K7M-2QX"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          value={code}
          onChange={(e) => setCode(typedCode(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && complete) A.connectWithCode(code);
            if (e.key === 'Escape') A.goShell();
          }}
        />
        <p className="faint" style={{ fontSize: 12 }}>
          Los códigos duran unos minutos y sirven una sola vez. Si venció, pedí uno nuevo.
        </p>
        <div className="row-buttons">
          <button onClick={() => A.goShell()}>Cancelar</button>
          <button className="primary" disabled={!complete} onClick={() => A.connectWithCode(code)}>
            Conectar
          </button>
        </div>
      </div>
    </div>
  );
}

export function PasswordView({ device, intentos, bloqueado }: { device: UiDevice; intentos?: number; bloqueado?: number }) {
  const [password, setPassword] = useState('');
  const [modo, setModo] = useState<'attended' | 'unattended'>('attended');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const locked = bloqueado !== undefined && bloqueado > Date.now();
  const can = password !== '' && !locked;
  const go = () => can && void A.connectSession(device, password, modo, null);
  return (
    <div className="center">
      <div className="flow enter">
        <Eyebrow>Paso 1 de 2</Eyebrow>
        <h2 className="one-line">
          Contraseña de <Foreign text={device.name} cut />
        </h2>
        <div className="mono muted one-line">
          <Foreign text={formatDeviceId(device.deviceId)} cut />
        </div>
        {locked ? (
          <div className="box danger" role="alert">
            Demasiados intentos. El equipo bloqueó las conexiones por unos minutos.
          </div>
        ) : (
          intentos !== undefined && (
            <div className="box danger" role="alert">
              Contraseña incorrecta.{' '}
              {intentos === 1 ? 'Queda 1 intento antes del bloqueo.' : `Quedan ${intentos} intentos antes del bloqueo.`}
            </div>
          )
        )}
        <input
          ref={ref}
          type="password"
          aria-label="Contraseña"
          placeholder="Contraseña de sesión"
          disabled={locked}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') go();
            if (e.key === 'Escape') A.cancelConnection(device.deviceId);
          }}
        />
        <div className="modes" role="group" aria-label="Tipo de contraseña">
          <button aria-pressed={modo === 'attended'} title="La que muestra la pantalla del equipo remoto" onClick={() => setModo('attended')}>
            De sesión
          </button>
          <button aria-pressed={modo === 'unattended'} title="La del acceso desatendido, si está configurado" onClick={() => setModo('unattended')}>
            Permanente
          </button>
        </div>
        <p className="faint" style={{ fontSize: 12 }}>
          Todavía no se comprueba: la contraseña se verifica más adelante, dentro del canal cifrado, después de que confirmes la identidad del equipo.
        </p>
        <div className="row-buttons">
          <button onClick={() => A.cancelConnection(device.deviceId)}>Cancelar</button>
          <button className="primary" disabled={!can} onClick={go}>
            Conectar
          </button>
        </div>
      </div>
    </div>
  );
}

function StepIcon({ state }: { state: string }) {
  if (state === 'done') return <span className="icon done">✓</span>;
  if (state === 'failed') return <span className="icon failed">✕</span>;
  if (state === 'active') return <span className="icon"><Spinner /></span>;
  if (state === 'skipped') return <span className="icon skipped">–</span>;
  return <span className="icon pending" />;
}

export function ConnectingView({ device, steps }: { device: UiDevice; steps: ConnectStep[] }) {
  const relayActive = steps.some((s) => s.id === 'relay' && s.state === 'active');
  return (
    <div className="center">
      <div className="flow enter">
        <h2>Conectando</h2>
        <div className="muted one-line">
          <Foreign text={device.name} cut />
        </div>
        <ol className="steps" aria-label="Pasos de la conexión">
          {steps.map((s) => {
            const known = ['done', 'failed', 'active', 'skipped'].includes(s.state);
            return (
              <li key={s.id} className="step" data-step={s.id} data-state={s.state}>
                <StepIcon state={s.state} />
                <div>
                  <div className={cx('label', !known && 'pending', s.state === 'failed' && 'failed')}>{s.label}</div>
                  {s.detail && <div className={cx('detail', s.state === 'failed' && 'failed')}>{s.detail}</div>}
                </div>
              </li>
            );
          })}
        </ol>
        {relayActive && (
          <div className="box warn">
            No se pudo establecer una conexión directa. El tráfico va a pasar por el servidor de retransmisión; el canal de control sigue cifrado de extremo a extremo.
          </div>
        )}
        <div>
          <button className="text" onClick={() => A.cancelConnection(device.deviceId)}>
            Cancelar
          </button>
        </div>
      </div>
    </div>
  );
}

type Tone = 'ok' | 'warn' | 'danger';
const KINDS: Record<Decision['kind'], { tone: Tone; label: string; title: string; body: string }> = {
  pinned: {
    tone: 'ok',
    label: 'VERIFICADO',
    title: 'Equipo verificado',
    body: 'Ya verificaste este equipo antes y su identidad no cambió.',
  },
  unknown: {
    tone: 'warn',
    label: 'SIN VERIFICAR',
    title: 'Verificá la identidad del equipo',
    body: 'Es la primera vez que te conectás a este equipo. Comprobá que el código de abajo sea idéntico al que muestra la otra máquina, comunicándote por otro medio: llamada, mensaje o en persona.',
  },
  changed: {
    tone: 'danger',
    label: 'LA IDENTIDAD CAMBIÓ',
    title: 'La identidad de este equipo cambió',
    body: 'Este equipo tenía otra identidad la última vez. Puede ser que hayan reinstalado Vostel o regenerado las claves, pero también puede ser que alguien esté suplantando el equipo. No continúes sin confirmarlo por otro medio con la persona del otro lado.',
  },
};

export function FingerprintGrid({ fingerprint, tone }: { fingerprint: string; tone: Tone }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(t);
  }, [copied]);
  const groups = fingerprint.split(':');
  return (
    <div>
      <div className="fp-grid" data-testid="fingerprint-grid">
        {groups.map((g, i) => (
          <div key={i} className={cx('fp-cell', (i === 3 || i === 11) && 'gap')}>
            <div className="g">{g}</div>
            <div className="n">{i + 1}</div>
          </div>
        ))}
      </div>
      <div className="fp-foot">
        <span className={`d6 bg-${tone}`} />
        <span className="eyebrow">128 bits · SHA-256 de la clave pública</span>
        <button
          style={{ padding: '2px 8px', fontSize: 11 }}
          className={copied ? 'ok' : undefined}
          onClick={async () => {
            if (await A.copyText(fingerprint)) setCopied(true);
          }}
        >
          {copied ? 'Copiado' : 'Copiar'}
        </button>
      </div>
    </div>
  );
}

export function VerifyView(p: { device: UiDevice; fingerprint: string; sas: string; decision: Decision }) {
  const [remember, setRemember] = useState(false);
  const k = KINDS[p.decision.kind];
  const changed = p.decision.kind === 'changed';
  return (
    <div className="center">
      <div className="flow wide enter">
        {p.decision.kind === 'changed' && (
          <div className="box danger" role="alert">
            ⚠ <strong>La identidad de este equipo cambió</strong>
            <div className="mono" style={{ fontSize: 11.5 }}>
              Antes era {p.decision.pinned.slice(0, 17)}…
            </div>
          </div>
        )}
        <div className="flow centered" style={{ maxWidth: 'none' }}>
          <Eyebrow className={`tone-${k.tone}`}>{k.label}</Eyebrow>
          <div className="display">{k.title}</div>
          <p>{k.body}</p>
          <p>
            Conectando a <strong><Foreign text={p.device.name} cut /></strong>
          </p>
        </div>
        <div className={cx('card', changed && 'danger-border')} style={{ padding: 16 }}>
          <FingerprintGrid fingerprint={p.fingerprint} tone={k.tone} />
          {p.sas !== '' && (
            <>
              <div className="divider" />
              <div style={{ textAlign: 'center' }}>
                <Eyebrow>O leé estos números en voz alta</Eyebrow>
                <div className="sas" data-testid="sas">
                  {p.sas}
                </div>
              </div>
            </>
          )}
        </div>
        <p style={{ fontSize: 12 }}>
          Comparalo por un medio distinto de esta conexión: una llamada, un mensaje, o mirando la otra pantalla. Si coincide, del otro lado está el equipo que buscás.
        </p>
        <div className="row-buttons">
          <button onClick={() => A.rejectIdentity(p.device)}>Cancelar</button>
          <button
            className={changed ? 'danger' : 'primary'}
            onClick={() => void A.acceptIdentity(p.device, p.fingerprint, changed ? false : remember)}
          >
            {changed ? 'Entiendo el riesgo, conectar igual' : 'Coincide, conectar'}
          </button>
        </div>
        {!changed && (
          <label style={{ display: 'flex', gap: 8, alignItems: 'center', justifyContent: 'flex-end', color: 'var(--muted)' }}>
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            Confiar siempre en este equipo
          </label>
        )}
      </div>
    </div>
  );
}

export function ReconnectingView(p: {
  device: UiDevice;
  intento: number;
  max: number;
  proximo: number;
  videoCaido: boolean;
  motivo?: string;
}) {
  return (
    <div className="overlay center" data-testid="reconnecting">
      <div className="flow centered enter">
        <Spinner className="big-spinner" />
        <Eyebrow>Se cortó la conexión</Eyebrow>
        <h2 className="one-line">
          Reconectando con <Foreign text={p.device.name} cut />
        </h2>
        {p.motivo !== undefined && p.motivo !== '' && (
          <div className="warn loss-reason" data-testid="motivo-corte">
            <Foreign text={cutText(p.motivo, 1000)} />
          </div>
        )}
        <div className="mono muted">
          Intento {p.intento} de {p.max}
          {p.proximo > 0 ? ` · próximo en ${p.proximo} s` : ''}
        </div>
        <p>No hace falta volver a escribir la contraseña: la sesión se retoma con el permiso que ya diste.</p>
        <div className="row-buttons" style={{ justifyContent: 'center' }}>
          <button onClick={() => void A.disconnectSession(p.device.deviceId)}>Cancelar</button>
          {p.intento >= 3 && p.videoCaido && (
            <button className="primary" onClick={() => A.openTerminal(p.device)}>
              Seguir por terminal
            </button>
          )}
        </div>
        {p.intento >= 3 && p.videoCaido && (
          <p className="faint" style={{ fontSize: 12 }}>
            La terminal necesita mil veces menos ancho de banda y suele andar cuando el video no.
          </p>
        )}
      </div>
    </div>
  );
}
