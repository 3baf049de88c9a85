import { describe, expect, it } from 'vitest';
import { diagnosticsReport } from './diagnostics';

const device = { deviceId: '1', name: 'PC', favorite: false, online: false };

describe('diagnostics report', () => {
  it('without route, quality or host report: unknown route, no codec lines, the empty line before the candidates', () => {
    expect(diagnosticsReport({ device, red: null, info: null, metricasHost: null })).toBe(
      'Vostel — diagnóstico de PC\nruta: unknown\nlatencia: 0 ms\njitter: 0 ms\npérdida: 0.0 %\n\ncandidatos ICE:',
    );
  });

  it('with everything: rounded figures, codec and host lines, candidates padded and the active one marked', () => {
    const r = diagnosticsReport({
      device,
      red: {
        via: 'relay',
        rttMs: 88.6,
        jitterMs: 3.4,
        perdida: 0.0251,
        candidatos: [
          { tipo: 'relay', direccion: '10.0.0.1:3478', protocolo: 'udp', activo: true },
          { tipo: 'host', direccion: '192.168.1.2:5000', protocolo: 'tcp', activo: false },
        ],
      },
      info: { tipo: 'lista', quality: { codec: 'h264', bitrate_kbps: 4000, fps: 30, hardware: true } },
      metricasHost: { bitrate_kbps: 3900, fps: 29, width: 1920, height: 1080, frames_dropped: 2 },
    });
    expect(r.split('\n')).toEqual([
      'Vostel — diagnóstico de PC',
      'ruta: relay',
      'latencia: 89 ms',
      'jitter: 3 ms',
      'pérdida: 2.5 %',
      'codec: h264 · 4000 kbps · 30 fps · hardware',
      'saliendo del host: 3900 kbps · 29 fps · 1920×1080 · 2 descartados',
      '',
      'candidatos ICE:',
      '  → relay  udp 10.0.0.1:3478',
      '    host   tcp 192.168.1.2:5000',
    ]);
  });
});
