// The script injected at document start into the program's own pages
// (app:// only): window.__KELSA_IPC__, the page's one way to the program.
#pragma once

namespace shell {

// Calls travel as one JSON text {name, args} to the "kelsa" message handler;
// the answer is one JSON envelope text, {"ok":true,"value":…} or
// {"ok":false,"error":"…"}, so a failure always reaches the page as a plain
// string. __emit is how the program delivers events (not for the page).
inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelsa;
  if (!channel || window.__KELSA_IPC__) return;
  const listeners = new Map();
  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return channel.postMessage(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, (e) => { throw String(e && e.message || e); });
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

}  // namespace shell
