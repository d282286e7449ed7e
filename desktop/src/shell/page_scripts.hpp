#pragma once
// Scripts the shell puts into its own page. The bridge handler lives in a script world of its
// own, so neither the page's main world nor any frame sees `window.webkit`; the main world
// reaches it only through DOM events carrying strings, which a foreign frame cannot send to
// our document.
namespace tirnel::shell {

inline constexpr const char* kBridgeWorld = "tirnel";

// In the bridge world: relays requests to the native handler and the replies back.
inline constexpr const char* kWorldScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.tirnel;
  document.addEventListener('tirnel:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let id = null;
    try { id = JSON.parse(event.detail).id; } catch (_) { return; }
    const answer = (text) => document.dispatchEvent(new CustomEvent('tirnel:reply', { detail: String(text) }));
    handler.postMessage(event.detail)
      .then(answer, () => answer(JSON.stringify({ id, ok: false, error: 'command bridge failed' })));
  });
})();
)JS";

// In the page's main world: the command bridge, `window.__TIRNEL__.invoke(cmd, args)`, which
// resolves with the command's result text or rejects with its failure text; and the opener's
// link handling.
inline constexpr const char* kMainScript = R"JS(
(() => {
  let next = 1;
  const pending = new Map();
  document.addEventListener('tirnel:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let answer;
    try { answer = JSON.parse(event.detail); } catch (_) { return; }
    const settle = pending.get(answer.id);
    if (!settle) return;
    pending.delete(answer.id);
    answer.ok ? settle.resolve(answer.value) : settle.reject(answer.error);
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('tirnel:request', { detail: JSON.stringify({ id, cmd, args }) }));
  });
  Object.defineProperty(window, '__TIRNEL__', { value: Object.freeze({ invoke }), enumerable: false });

  // Links to another origin that open a new window, or are clicked with Ctrl or Shift, go to the
  // user's default application; registered on window so that the page's own handlers run first.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (url.origin === window.location.origin) return;
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace tirnel::shell
