// In the page's world: window.__KELSA_IPC__, injected at document start into
// the program's own page (src/shell/bridge_script.hpp says how the two
// scripts keep the page's calls to the program's origin). Calls travel as one
// JSON text {name, args}; the answer is one JSON envelope text,
// {"ok":true,"value":…} or {"ok":false,"error":"…"}, so a failure always
// reaches the page as a plain string. __KELSA_EMIT__ is how the program
// delivers events (not for the page).
//
// A block, not a function, holds the parts: each part is a function of its
// own, and nothing of them is a global of the page.
'use strict';
{
  const ORIGIN = 'app://localhost';
  const BIG_REPLY = 1 << 18;

  // Reads an answer's envelope and settles its call.
  const settle = (call, envelopeText) => {
    let envelope;
    try {
      envelope = JSON.parse(envelopeText);
    } catch (e) {
      return call.reject(String(e && e.message || e));
    }
    if (envelope.ok) call.resolve(envelope.value);
    else call.reject(envelope.error);
  };

  // An answer is "{id} {envelope}", or "{id} !{failure}" when the message
  // did not reach the program.
  const replyListener = (pending) => (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    const id = Number(text.slice(0, space));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (text[space + 1] === '!') return call.reject(text.slice(space + 2));
    // Taking in a long job's record and reading it are two long pieces of
    // work: let the page answer in between.
    if (text.length > BIG_REPLY) setTimeout(() => settle(call, text.slice(space + 1)), 0);
    else settle(call, text.slice(space + 1));
  };

  const invoker = (pending) => {
    const post = window.postMessage.bind(window);
    const send = window.dispatchEvent.bind(window);
    let nextId = 1;
    return (name, args) => {
      let message;
      try {
        message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e && e.message || e));
      }
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        send(new CustomEvent('kelsa-call', { detail: `${id} ${message}` }));
        post({ kelsa: 'call', id }, ORIGIN);
      });
    };
  };

  // The page's listeners of the program's events.
  const eventHub = () => {
    const listeners = new Map();
    const listen = (event, callback) => {
      const key = String(event);
      let set = listeners.get(key);
      if (!set) { set = new Set(); listeners.set(key, set); }
      const entry = { callback };
      set.add(entry);
      return () => { set.delete(entry); };
    };
    const emit = (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.callback(payload); } catch (e) { console.error(e); }
      }
    };
    return { listen, emit };
  };

  const install = () => {
    if (window.__KELSA_IPC__ || window.top !== window) return;
    const pending = new Map();
    window.addEventListener('kelsa-reply', replyListener(pending));
    const { listen, emit } = eventHub();
    const ipc = Object.freeze({ invoke: invoker(pending), listen });
    Object.defineProperty(window, '__KELSA_IPC__', { value: ipc, enumerable: false, configurable: false, writable: false });
    Object.defineProperty(window, '__KELSA_EMIT__', { value: emit, enumerable: false, configurable: false, writable: false });
  };

  install();
}
