import { useEffect, useRef, useState } from 'react';
import { filterDevices, filterHistory, groupDevices, type HistoryFilter } from '../lib/filters';
import { formatDeviceId, formatDuration, formatHistoryDate, isValidMac, mbpsDetail, shortFingerprint } from '../lib/format';
import * as A from '../state/actions';
import type { UiDevice, UiHistoryEntry } from '../state/types';
import { showControls } from '../lib/foreign';
import { cx, EmptyState, Foreign, Switch } from './common';
import { DeviceCard, DeviceSection } from './Connect';

function Editor({ d, close }: { d: UiDevice; close: () => void }) {
  const [name, setName] = useState(d.name);
  const [group, setGroup] = useState(d.group ?? '');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const save = () => {
    A.editDevice(d.deviceId, { name: name.trim() || d.name, group });
    close();
  };
  return (
    <div className="edit-row">
      <input ref={ref} placeholder="Nombre" aria-label={`Nombre de ${showControls(d.name)}`} value={name} style={{ flex: 1 }} onChange={(e) => setName(e.target.value)} />
      <input
        placeholder="Grupo"
        aria-label={`Grupo de ${showControls(d.name)}`}
        value={group}
        style={{ width: 90 }}
        onChange={(e) => setGroup(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
          if (e.key === 'Escape') close();
        }}
      />
      <button style={{ fontSize: 11, padding: '3px 8px' }} onClick={save}>
        Guardar
      </button>
    </div>
  );
}

function MacField({ d, close }: { d: UiDevice; close: () => void }) {
  const [mac, setMac] = useState('');
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const ok = isValidMac(mac);
  const wake = () => {
    if (!ok) return;
    void A.wakeDevice(d, mac);
    close();
  };
  return (
    <div className="edit-row">
      <input
        ref={ref}
        className="mono"
        placeholder="00:1A:2B:3C:4D:5E"
        aria-label={`MAC de ${showControls(d.name)}`}
        value={mac}
        style={{ flex: 1 }}
        onChange={(e) => setMac(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') wake();
          if (e.key === 'Escape') close();
        }}
      />
      <button style={{ fontSize: 11, padding: '3px 8px' }} disabled={!ok} onClick={wake}>
        Despertar
      </button>
    </div>
  );
}

export function DevicesView({ devices }: { devices: UiDevice[] }) {
  const [search, setSearch] = useState('');
  const [onlyOnline, setOnlyOnline] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [macFor, setMacFor] = useState<string | null>(null);
  const kept = filterDevices(devices, search, onlyOnline);
  const groups = groupDevices(kept);
  return (
    <div className="section enter">
      <div className="head-row">
        <h1>Dispositivos</h1>
        <div className="grow" />
        <input
          placeholder="Buscar por nombre o ID"
          aria-label="Buscar dispositivos"
          style={{ minWidth: 180, maxWidth: 300, width: 240, fontFamily: 'var(--font-ui)' }}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <label style={{ display: 'flex', gap: 6, alignItems: 'center', color: 'var(--muted)' }}>
          <input type="checkbox" checked={onlyOnline} onChange={(e) => setOnlyOnline(e.target.checked)} />
          Solo en línea
        </label>
        <button>+ Agregar</button>
      </div>
      {kept.length === 0 ? (
        search !== '' ? (
          <EmptyState title="No hay resultados" detail={`Nada coincide con «${search}».`} />
        ) : (
          <EmptyState title="Todavía no hay equipos" detail="Los equipos a los que te conectes van a aparecer acá." />
        )
      ) : (
        groups.map((g) => (
          <DeviceSection key={g.group} title={g.group} count={g.devices.length}>
            {g.devices.map((d) => (
              <div key={d.deviceId}>
                <DeviceCard
                  name={d.name}
                  deviceId={d.deviceId}
                  online={d.online ?? false}
                  favorite={d.favorite}
                  lastSeen={d.lastSeen}
                  onConnect={() => A.openPasswordFor(d.deviceId)}
                  onFavorite={() => A.toggleFavorite(d.deviceId)}
                />
                {editing === d.deviceId ? (
                  <Editor d={d} close={() => setEditing(null)} />
                ) : (
                  <div className="below">
                    <button className="link" onClick={() => setEditing(d.deviceId)}>
                      Renombrar o agrupar
                    </button>
                  </div>
                )}
                {!d.online &&
                  (macFor === d.deviceId ? (
                    <MacField d={d} close={() => setMacFor(null)} />
                  ) : (
                    <div className="below">
                      {d.mac ? (
                        <button className="link" aria-label={`Despertar a ${showControls(d.name)}`} onClick={() => void A.wakeDevice(d, d.mac!)}>
                          Despertar
                        </button>
                      ) : (
                        <button className="link" aria-label={`Despertar a ${showControls(d.name)} (falta la MAC)`} onClick={() => setMacFor(d.deviceId)}>
                          Despertar (falta la MAC)
                        </button>
                      )}
                    </div>
                  ))}
              </div>
            ))}
          </DeviceSection>
        ))
      )}
    </div>
  );
}

const FILTERS: [HistoryFilter, string][] = [
  ['todas', 'Todas'],
  ['out', 'Salientes'],
  ['in', 'Entrantes'],
  ['relay', 'Solo relay'],
];

function RouteChip({ t }: { t: string }) {
  if (t === 'p2p') return <span className="chip ok">P2P</span>;
  if (t === 'relay') return <span className="chip warn">RELAY</span>;
  if (t === 'failed') return <span className="chip danger">✕ FALLÓ</span>;
  return null;
}

export function HistoryView({ history }: { history: UiHistoryEntry[] }) {
  const [filter, setFilter] = useState<HistoryFilter>('todas');
  const [search, setSearch] = useState('');
  const rows = filterHistory(history, filter, search);
  return (
    <div className="section enter">
      <div className="head-row">
        <h1>Historial</h1>
        <div style={{ display: 'flex', gap: 6 }} role="group" aria-label="Filtro">
          {FILTERS.map(([f, label]) => (
            <button key={f} className={cx('pill', filter === f && 'marked')} aria-pressed={filter === f} onClick={() => setFilter(f)}>
              {label}
            </button>
          ))}
        </div>
        <div className="grow" />
        <input
          placeholder="Buscar"
          aria-label="Buscar en el historial"
          style={{ minWidth: 140, maxWidth: 240, width: 200, fontFamily: 'var(--font-ui)' }}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      {rows.length === 0 ? (
        <EmptyState
          title="No hay sesiones"
          detail={history.length === 0 ? 'Cuando te conectes a un equipo, la sesión va a quedar registrada acá.' : 'Ninguna sesión coincide con el filtro.'}
        />
      ) : (
        <table className="hist">
          <thead>
            <tr>
              <th style={{ width: 28 }} />
              <th>Equipo</th>
              <th>ID</th>
              <th>Duración</th>
              <th>Conexión</th>
              <th>Fecha</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((h) => (
              <tr key={h.id}>
                <td title={h.direction === 'out' ? 'Saliente' : 'Entrante'}>{h.direction === 'out' ? '→' : '←'}</td>
                <td className="name-cell">
                  <Foreign text={h.peerName} cut />
                </td>
                <td className="mono id-cell">
                  <Foreign text={formatDeviceId(h.deviceId)} cut />
                </td>
                <td className="mono">{h.transport === 'failed' ? '—' : formatDuration(h.duration)}</td>
                <td>
                  <RouteChip t={h.transport} />
                </td>
                <td className="muted">{formatHistoryDate(h.at)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

export function FingerprintBadge({ fingerprint, state }: { fingerprint: string; state: string }) {
  return (
    <span className="fp-badge">
      <span className="short" title="Forma corta. La verificación se hace con el fingerprint completo.">
        {shortFingerprint(fingerprint)}
      </span>
      {state === 'verified' ? (
        <span className="chip ok">VERIFICADO</span>
      ) : state === 'changed' ? (
        <span className="chip danger dashed">CAMBIÓ</span>
      ) : (
        <span className="chip warn dashed">SIN VERIFICAR</span>
      )}
    </span>
  );
}

const Row = ({ label, detail, children }: { label: string; detail?: string; children: React.ReactNode }) => (
  <div className="set-row">
    <div className="lbl">
      <div>{label}</div>
      {detail && <div className="det">{detail}</div>}
    </div>
    {children}
  </div>
);

const Sec = ({ cap, children }: { cap: string; children: React.ReactNode }) => (
  <section className="set-section" aria-label={cap}>
    <div className="cap">{cap}</div>
    {children}
  </section>
);

function Select({ label, value, onChange, options }: { label: string; value: string; onChange: (v: string) => void; options: [string, string][] }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map(([v, t]) => (
        <option key={v} value={v}>
          {t}
        </option>
      ))}
    </select>
  );
}

function GeneralTab() {
  const [autostart, setAutostart] = useState(true);
  const [onClose, setOnClose] = useState('bandeja');
  const [lang, setLang] = useState('es-AR');
  return (
    <Sec cap="General">
      <Row label="Iniciar con el sistema" detail="Vostel arranca solo cuando prendés el equipo.">
        <Switch checked={autostart} onChange={setAutostart} label="Iniciar con el sistema" />
      </Row>
      <Row label="Al cerrar la ventana">
        <Select label="Al cerrar la ventana" value={onClose} onChange={setOnClose} options={[['bandeja', 'Minimizar a la bandeja'], ['salir', 'Salir de Vostel']]} />
      </Row>
      <Row label="Idioma">
        <Select label="Idioma" value={lang} onChange={setLang} options={[['es-AR', 'Español (Argentina)']]} />
      </Row>
      <Row label="Actualizaciones" detail="v0.1.0 · canal estable">
        <button>Buscar ahora</button>
      </Row>
    </Sec>
  );
}

function SecurityTab({ myFingerprint }: { myFingerprint: string }) {
  const [record, setRecord] = useState(false);
  return (
    <>
      <Sec cap="Identidad de este equipo">
        <div className="fpbox">
          <div className="muted" style={{ fontSize: 12.5 }}>
            Este es el código que otros equipos comparan para verificar que sos vos. Las claves nunca salen de esta máquina.
          </div>
          <div className="mono" style={{ fontSize: 13 }} data-testid="my-fingerprint">
            {myFingerprint}
          </div>
          <div style={{ display: 'flex', gap: 8 }}>
            <button onClick={() => void A.copyText(myFingerprint)}>Copiar</button>
            <button className="danger">Regenerar claves…</button>
          </div>
        </div>
      </Sec>
      <Sec cap="Sesiones entrantes">
        <Row label="Grabar las sesiones entrantes" detail="La otra persona ve un aviso de grabación mientras dura.">
          <Switch checked={record} onChange={setRecord} label="Grabar las sesiones entrantes" />
        </Row>
      </Sec>
      {/* Inside the application nothing sample is shown as if it were real. */}
      {!A.inShell && (
        <Sec cap="Dispositivos autorizados">
          <div className="fpbox">
            <div className="set-row" style={{ borderBottom: 'none', padding: 0 }}>
              <div className="lbl">PC Oficina</div>
              <FingerprintBadge fingerprint="D4:71:8A:DC:1F:05:4E:C7:AB:1C:75:C9:83:EF:64:85" state="verified" />
              <button className="danger">Revocar</button>
            </div>
          </div>
        </Sec>
      )}
    </>
  );
}

function Address(p: { caption: string; value: string; placeholder: string; status?: string; onChange: (v: string) => void }) {
  return (
    <label className="addr">
      <span className="muted" style={{ fontSize: 12 }}>
        {p.caption}
      </span>
      <span className="in">
        <input aria-label={p.caption} value={p.value} placeholder={p.placeholder} onChange={(e) => p.onChange(e.target.value)} />
        {p.status && <span className="mono ok" style={{ fontSize: 11 }}>✓ {p.status}</span>}
      </span>
    </label>
  );
}

function NetworkTab({ signalUrl, turnUrl }: { signalUrl: string; turnUrl: string }) {
  const [route, setRoute] = useState('p2p');
  return (
    <>
      <Sec cap="Servidor propio">
        <div className="muted" style={{ fontSize: 12.5 }}>
          Vostel se conecta a tu propia infraestructura. Estas URLs son las del servidor que desplegaste.
        </div>
        <Address
          caption="Señalización"
          value={signalUrl}
          placeholder="wss://vostel.ejemplo.com/ws"
          status={A.inShell ? undefined : 'CONECTADO · 41 ms'}
          onChange={(v) => A.setAddress('signal_url', v)}
        />
        <Address
          caption="Retransmisión (TURN)"
          value={turnUrl}
          placeholder="turn:vostel.ejemplo.com:3478"
          status={A.inShell ? undefined : 'ALCANZABLE · SP'}
          onChange={(v) => A.setAddress('turn_url', v)}
        />
        <button>Probar conexión</button>
      </Sec>
      <Sec cap="Preferencia de ruta">
        <Row label="Cómo conectarse" detail="La conexión directa es más rápida; la retransmisión funciona en redes más cerradas.">
          <Select
            label="Cómo conectarse"
            value={route}
            onChange={setRoute}
            options={[['p2p', 'Directa primero, retransmisión si hace falta'], ['relay', 'Siempre por retransmisión']]}
          />
        </Row>
      </Sec>
    </>
  );
}

function ScreenTab() {
  const [profile, setProfile] = useState('equilibrado');
  const [bitrate, setBitrate] = useState(8000);
  const [fps, setFps] = useState('60');
  const [auto, setAuto] = useState(true);
  const [all, setAll] = useState(true);
  return (
    <>
      <Sec cap="Calidad por defecto">
        <Row label="Perfil">
          <Select label="Perfil" value={profile} onChange={setProfile} options={[['fluidez', 'Fluidez'], ['equilibrado', 'Equilibrado'], ['nitidez', 'Nitidez']]} />
        </Row>
        <Row label="Bitrate" detail={mbpsDetail(bitrate)}>
          <input type="range" aria-label="Bitrate" min={500} max={20000} step={500} value={bitrate} style={{ width: 180 }} onChange={(e) => setBitrate(Number(e.target.value))} />
        </Row>
        <Row label="Cuadros por segundo">
          <Select label="Cuadros por segundo" value={fps} onChange={setFps} options={[['30', '30 fps'], ['60', '60 fps']]} />
        </Row>
        <Row label="Ajuste automático" detail="Baja la calidad sola cuando la red no da abasto.">
          <Switch checked={auto} onChange={setAuto} label="Ajuste automático" />
        </Row>
      </Sec>
      <Sec cap="Varios monitores">
        <Row label="Mostrar todos los monitores a la vez" detail="Ver el escritorio completo en vez de cambiar de monitor. Usa más ancho de banda.">
          <Switch checked={all} onChange={setAll} label="Mostrar todos los monitores a la vez" />
        </Row>
      </Sec>
    </>
  );
}

const TABS: [string, string][] = [
  ['general', 'General'],
  ['seguridad', 'Seguridad'],
  ['red', 'Red y servidor'],
  ['pantalla', 'Pantalla'],
];

export function SettingsView(p: { myFingerprint: string; signalUrl: string; turnUrl: string }) {
  const [tab, setTab] = useState('general');
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%' }} className="enter">
      <div style={{ padding: '26px 30px 12px' }}>
        <h1>Ajustes</h1>
      </div>
      <div className="tabbar" role="tablist" aria-label="Ajustes">
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={cx(tab === id && 'marked')} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div className="set-body">
        {tab === 'general' && <GeneralTab />}
        {tab === 'seguridad' && <SecurityTab myFingerprint={p.myFingerprint} />}
        {tab === 'red' && <NetworkTab signalUrl={p.signalUrl} turnUrl={p.turnUrl} />}
        {tab === 'pantalla' && <ScreenTab />}
      </div>
    </div>
  );
}
