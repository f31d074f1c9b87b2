// While the user types, the page keeps still: work that can wait (a poll's
// answer for a running job, with the redrawing of the whole proofing screen
// it brings) waits for a pause in the typing, so that it never sits between
// a key and the frame that shows it.

import { createStore } from "./store";

/** The pause after the last key from which waiting work may run. */
export const TYPING_QUIET_MS = 500;

const lastInput = createStore(Number.NEGATIVE_INFINITY);
let listening = false;

// Any text typed anywhere in the page counts: an input event comes with each
// key that changes a field, and with each step of an input method.
function listen(): void {
  if (listening || typeof document === "undefined") return;
  listening = true;
  document.addEventListener(
    "input",
    () => lastInput.set(performance.now()),
    { capture: true, passive: true },
  );
}

/** Forgets the last key (for the suites, whose clocks start again with each test). */
export function resetTypingPause(): void {
  lastInput.set(Number.NEGATIVE_INFINITY);
}

/** Runs `work` once no key has been typed for TYPING_QUIET_MS: at once when none was. */
export function whenTypingPauses(work: () => void): void {
  listen();
  const wait = lastInput.get() + TYPING_QUIET_MS - performance.now();
  if (wait <= 0) work();
  else setTimeout(() => whenTypingPauses(work), wait);
}
