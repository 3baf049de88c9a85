import type { UiSession } from '../state/types';

/** What the diagnostics view and its report show of a session. */
export function diagFigures(s: Pick<UiSession, 'red' | 'info' | 'metricasHost'>) {
  return {
    route: s.red?.via ?? 'unknown',
    ms: Math.round(s.red?.rttMs ?? 0),
    jit: Math.round(s.red?.jitterMs ?? 0),
    loss: s.red?.perdida ?? 0,
    q: s.info?.quality,
    h: s.metricasHost,
    cands: s.red?.candidatos ?? [],
  };
}

export function diagnosticsReport(s: Pick<UiSession, 'red' | 'info' | 'metricasHost' | 'device'>): string {
  const { route, ms, jit, loss, q, h, cands } = diagFigures(s);
  const lines = [
    `Vostel — diagnóstico de ${s.device.name}`,
    `ruta: ${route}`,
    `latencia: ${ms} ms`,
    `jitter: ${jit} ms`,
    `pérdida: ${(loss * 100).toFixed(1)} %`,
  ];
  if (q) lines.push(`codec: ${q.codec ?? ''} · ${q.bitrate_kbps ?? 0} kbps · ${q.fps ?? 0} fps · ${q.hardware ? 'hardware' : 'software'}`);
  if (h)
    lines.push(
      `saliendo del host: ${h.bitrate_kbps ?? 0} kbps · ${h.fps ?? 0} fps · ${h.width ?? 0}×${h.height ?? 0} · ${h.frames_dropped ?? 0} descartados`,
    );
  lines.push('', 'candidatos ICE:');
  for (const c of cands) lines.push(`  ${c.activo ? '→' : ' '} ${c.tipo.padEnd(6)} ${c.protocolo} ${c.direccion}`);
  return lines.join('\n');
}
