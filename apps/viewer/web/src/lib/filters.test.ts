import { describe, expect, it } from 'vitest';
import type { UiDevice, UiHistoryEntry } from '../state/types';
import { filterDevices, filterHistory, groupDevices } from './filters';

const dev = (deviceId: string, name: string, group?: string, online = false): UiDevice => ({ deviceId, name, group, online, favorite: false });
const list = [dev('905114267', 'PC Oficina', 'OFICINA'), dev('418002733', 'Notebook Casa'), dev('111222333', 'Servidor', 'Alfa')];

describe('device filter and groups', () => {
  it('letters filter by name only; digits with blanks match the id digits', () => {
    expect(filterDevices(list, 'ofi', false).map((d) => d.name)).toEqual(['PC Oficina']);
    expect(filterDevices(list, '905 114', false).map((d) => d.name)).toEqual(['PC Oficina']);
    expect(filterDevices(list, '   ', false).length).toBe(3);
    expect(filterDevices(list, '', true)).toEqual([]);
  });
  it('groups by name in collation order with SIN GRUPO last', () => {
    expect(groupDevices(list).map((g) => g.group)).toEqual(['Alfa', 'OFICINA', 'SIN GRUPO']);
  });
});

describe('history filter', () => {
  const h = (id: string, deviceId: string, peerName: string, transport: string): UiHistoryEntry => ({
    id,
    deviceId,
    peerName,
    transport,
    direction: 'out',
    duration: 1,
    at: 0,
  });
  const rows = [h('1', '905114267', 'PC Oficina', 'p2p'), h('2', '418002733', 'Notebook', 'relay')];
  it('searches the id only by the query itself, not its digits', () => {
    expect(filterHistory(rows, 'todas', '905114').map((r) => r.id)).toEqual(['1']);
    expect(filterHistory(rows, 'todas', '905 114')).toEqual([]);
    expect(filterHistory(rows, 'todas', 'note').map((r) => r.id)).toEqual(['2']);
  });
  it('direction and route filters', () => {
    expect(filterHistory(rows, 'in', '')).toEqual([]);
    expect(filterHistory(rows, 'out', '').length).toBe(2);
    expect(filterHistory(rows, 'relay', '').map((r) => r.id)).toEqual(['2']);
  });
});
