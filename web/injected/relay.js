// In the bridge's own world: hands the top frame's calls to the handler and
// posts the answers back to the page (src/shell/bridge_script.hpp says why
// a call is taken only from the top window of the program's origin).
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelsa;
  if (!channel || window.top !== window) return;
  const ORIGIN = 'app://localhost';
  const calls = new Map();
  window.addEventListener('kelsa-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    calls.set(Number(text.slice(0, space)), text.slice(space + 1));
  });
  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || data.kelsa !== 'call') return;
    if (event.source !== window || event.origin !== ORIGIN) return;
    const id = Number(data.id);
    const message = calls.get(id);
    calls.delete(id);
    if (message === undefined) return;
    const answer = (text) => window.dispatchEvent(new CustomEvent('kelsa-reply', { detail: `${id} ${text}` }));
    channel.postMessage(message).then(
      (reply) => answer(String(reply)),
      (e) => answer('!' + String(e && e.message || e)));
  });
})();
