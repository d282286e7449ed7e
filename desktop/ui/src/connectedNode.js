import { useSyncExternalStore } from 'react';

// The node the running tunnel was made with. It outlives the home view (profile and back, logout
// and login), since the service's assignment may have moved on while the tunnel still uses it.
// Kept with the connection id that vpn_connect gave, so that it is shown only for that tunnel.
let entry = null;
const listeners = new Set();

function publish(next) {
  entry = next;
  for (const listener of listeners) listener();
}

// An id missing on either side is taken as the same connection.
const sameConnection = (a, b) => a === null || a === undefined || b === null || b === undefined || a === b;

export function rememberConnectedNode(connectionId, node) {
  publish({ connectionId: typeof connectionId === 'string' ? connectionId : null, node });
}

export function forgetConnectedNode() {
  if (entry) publish(null);
}

// A status that reports the remembered tunnel gone ends it; a late status about an older
// connection does not.
export function noteVpnStatus(status) {
  if (!entry || status?.connected) return;
  if (sameConnection(status?.connection_id, entry.connectionId)) publish(null);
}

export function connectedNodeFor(remembered, connectionId) {
  return remembered && sameConnection(connectionId, remembered.connectionId) ? remembered.node : null;
}

function subscribe(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useConnectedNode() {
  return useSyncExternalStore(subscribe, () => entry);
}
