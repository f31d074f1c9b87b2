// The scripts injected at document start into the program's own page (the
// top frame of app://localhost only): the page's one way to the program.
// They are written as JavaScript in web/injected/, where the front end's
// lint holds them to its rules; the build puts their texts here
// (bridge_script.cpp.in).
//
// The message handler that reaches the program lives in an isolated script
// world of its own ("kelsa-bridge"). Only the relay runs there, so no
// script of the page or of any frame inside it can call the handler. For
// each call the page posts a message to its own window; the relay takes the
// call only when that message came from the top window itself and from the
// program's origin, so a frame inside the page (a sandboxed srcdoc frame has
// the opaque origin "null") is refused.
//
// The texts of a call and of its answer travel as the text detail of DOM
// events on the window, which crosses between the worlds as it is: a posted
// message copies its data on each crossing, which a long job's record or a
// printable document makes slow (docs/front-end.md has the measure). Only
// scripts of the page's own origin can send events to its window; the
// posted message, checked for its origin, says which call to run.
#pragma once

namespace shell {

inline constexpr const char* kBridgeWorld = "kelsa-bridge";

// In the page's world: window.__KELSA_IPC__ (web/injected/bridge.js).
extern const char* const kBridgeScript;

// In the bridge's own world: hands the top frame's calls to the handler and
// posts the answers back to the page (web/injected/relay.js).
extern const char* const kRelayScript;

}  // namespace shell
