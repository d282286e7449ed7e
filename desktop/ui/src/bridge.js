// The one place that talks to the shell's command bridge. The shell puts `invoke(cmd, args)` on
// window.__TIRNEL__; it resolves with the command's result and rejects with its error text.
export function bridgeInvoke(command, args = {}) {
  const shell = typeof window !== 'undefined' ? window.__TIRNEL__ : undefined;
  if (!shell || typeof shell.invoke !== 'function') {
    return Promise.reject('Command bridge unavailable');
  }
  // A key whose value is undefined must arrive as absent, whatever the transport does with it.
  const sent = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) sent[key] = value;
  }
  return shell.invoke(command, sent);
}
