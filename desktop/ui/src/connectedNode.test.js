import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { connectedNodeFor, forgetConnectedNode, noteVpnStatus, rememberConnectedNode, useConnectedNode } from './connectedNode.js';

const NODE = { group_id: 'jp', group_name: '东京 02' };

describe('the remembered node of the running tunnel', () => {
  it.each([
    ['not connected, same id', { connected: false, connection_id: 'c1' }, null],
    ['not connected, no id', { connected: false, connection_id: null }, null],
    ['not connected, an older id (a late answer)', { connected: false, connection_id: 'c0' }, NODE],
    ['connected', { connected: true, connection_id: 'c1' }, NODE],
  ])('a status %s', (_name, status, left) => {
    const { result } = renderHook(() => useConnectedNode());
    act(() => rememberConnectedNode('c1', NODE));
    act(() => noteVpnStatus(status));
    expect(connectedNodeFor(result.current, 'c1')).toEqual(left);
  });

  it('is shown only for its own connection, and a disconnect forgets it', () => {
    const { result } = renderHook(() => useConnectedNode());
    act(() => rememberConnectedNode('c1', NODE));
    expect(connectedNodeFor(result.current, 'c1')).toEqual(NODE);
    expect(connectedNodeFor(result.current, null)).toEqual(NODE);
    expect(connectedNodeFor(result.current, 'other')).toBeNull();
    act(() => forgetConnectedNode());
    expect(connectedNodeFor(result.current, 'c1')).toBeNull();
  });
});
