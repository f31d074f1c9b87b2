// The scripts injected at document start into the program's own page (the
// top frame of app://localhost only): the page's one way to the program.
//
// The message handler that reaches the program lives in an isolated script
// world of its own ("kelsa-bridge"). Only the relay below runs there, so no
// script of the page or of any frame inside it can call the handler. For
// each call the page posts a message to its own window; the relay takes the
// call only when that message came from the top window itself and from the
// program's origin, so a frame inside the page (a sandboxed srcdoc frame has
// the opaque origin "null") is refused.
//
// The texts of a call and of its answer travel as the text detail of DOM
// events on the window, which crosses between the worlds as it is: a posted
// message copies its data twice, some 100 ms per million characters each way
// in this web view, and a long job's record or a printable document runs to
// millions. Only scripts of the page's own origin can send events to its
// window; the posted message, checked for its origin, says which call to run.
#pragma once

namespace shell {

inline constexpr const char* kBridgeWorld = "kelsa-bridge";

// In the page's world: window.__KELSA_IPC__. Calls travel as one JSON text
// {name, args}; the answer is one JSON envelope text, {"ok":true,"value":…}
// or {"ok":false,"error":"…"}, so a failure always reaches the page as a
// plain string. __KELSA_EMIT__ is how the program delivers events (not for
// the page).
inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__KELSA_IPC__ || window.top !== window) return;
  const ORIGIN = 'app://localhost';
  const BIG_REPLY = 1 << 18;
  const post = window.postMessage.bind(window);
  const send = window.dispatchEvent.bind(window);
  const pending = new Map();
  let nextId = 1;
  // An answer is "{id} {envelope}", or "{id} !{failure}" when the message
  // did not reach the program.
  window.addEventListener('kelsa-reply', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    const id = Number(text.slice(0, space));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (text[space + 1] === '!') return call.reject(text.slice(space + 2));
    const settle = () => {
      let envelope;
      try {
        envelope = JSON.parse(text.slice(space + 1));
      } catch (e) {
        return call.reject(String(e && e.message || e));
      }
      if (envelope.ok) call.resolve(envelope.value);
      else call.reject(envelope.error);
    };
    // Taking in a long job's record and reading it are two long pieces of
    // work: let the page answer in between.
    if (text.length > BIG_REPLY) setTimeout(settle, 0);
    else settle();
  });
  const listeners = new Map();
  const invoke = (name, args) => {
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
  const ipc = Object.freeze({ invoke, listen });
  Object.defineProperty(window, '__KELSA_IPC__', { value: ipc, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__KELSA_EMIT__', { value: emit, enumerable: false, configurable: false, writable: false });
})();)JS";

// In the bridge's own world: hands the top frame's calls to the handler and
// posts the answers back to the page.
inline constexpr const char* kRelayScript = R"JS((() => {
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
})();)JS";

}  // namespace shell
