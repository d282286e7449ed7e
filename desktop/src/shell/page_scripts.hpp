#pragma once
// Scripts the shell puts into its own page. The bridge handler lives in a script world of its
// own, so neither the page's main world nor any frame sees `window.webkit`; the main world
// reaches it only through DOM events carrying strings, which a foreign frame cannot send to
// our document.
namespace tirnel::shell {

inline constexpr const char* kBridgeWorld = "tirnel";

// In the bridge world: relays requests to the native handler. The message is settled at once;
// its answer comes later, as a string, through `__tirnelAnswer` (called by kAnswerBody). Each load
// of the page tags its ids afresh, so an answer meant for an earlier load finds nothing here.
inline constexpr const char* kWorldScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.tirnel;
  const tag = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join('');
  let next = 0;
  const pending = new Map();  // the id sent to the shell -> the page's own id
  const reply = (answer) => document.dispatchEvent(new CustomEvent('tirnel:reply', { detail: JSON.stringify(answer) }));
  document.addEventListener('tirnel:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    if (request === null || typeof request !== 'object' || Array.isArray(request)) return;
    const id = `${tag}:${++next}`;
    const pageId = request.id;
    pending.set(id, pageId);
    request.id = id;
    handler.postMessage(JSON.stringify(request)).catch(() => {
      if (pending.delete(id)) reply({ id: pageId, ok: false, error: 'command bridge failed' });
    });
  });
  Object.defineProperty(window, '__tirnelAnswer', {
    value: (text) => {
      let answer;
      try { answer = JSON.parse(text); } catch (_) { return false; }
      if (answer === null || typeof answer !== 'object' || !pending.has(answer.id)) return false;
      const pageId = pending.get(answer.id);
      pending.delete(answer.id);
      answer.id = pageId;
      reply(answer);
      return true;
    },
  });
})();
)JS";

// The body of the function the shell calls in the bridge world with one string argument,
// `answer`. It checks the page's origin again: only our own page ever gets an answer.
inline constexpr const char* kAnswerBody =
    "if (window.location.origin !== 'tirnel://localhost' || typeof window.__tirnelAnswer !== 'function')"
    " return false;"
    "return window.__tirnelAnswer(answer);";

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
