// The window's engine (WebKitGTK) keeps an undo history for every text field
// but binds no key to it: Ctrl+Z reaches the page and nothing happens. The
// page binds the keys itself and hands them to the engine's own history, so
// the caret, the grouping of typed text and the input event that a
// controlled field follows are the engine's, as with a browser's own keys.

export type HistoryCommand = "undo" | "redo";

type HistoryKey = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "isComposing">;

// Under a layout without Latin letters (a Tibetan keyboard) the key names a
// letter of that script; the key's place then says which letter it is.
function latinLetter({ key, code }: HistoryKey): string {
  const lower = key.toLowerCase();
  if (/^[a-z]$/.test(lower)) return lower;
  return /^Key[A-Z]$/.test(code) ? code.slice(3).toLowerCase() : "";
}

/** The history step a key asks for: Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y (Cmd on a Mac). */
export function historyCommandOf(event: HistoryKey): HistoryCommand | null {
  if (event.isComposing || event.altKey || !(event.ctrlKey || event.metaKey)) return null;
  const letter = latinLetter(event);
  if (letter === "z") return event.shiftKey ? "redo" : "undo";
  if (letter === "y" && !event.shiftKey) return "redo";
  return null;
}

const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "tel", "email", "password", "number"]);

function isWritableField(target: EventTarget | null): boolean {
  if (target instanceof HTMLInputElement && !TEXT_INPUT_TYPES.has(target.type)) return false;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement) {
    return !target.readOnly && !target.disabled;
  }
  return target instanceof HTMLElement && target.isContentEditable;
}

let listening = false;

/** Binds the history keys for every field of the page; once. */
export function bindHistoryKeys(): void {
  if (listening) return;
  listening = true;
  document.addEventListener("keydown", (event) => {
    const command = historyCommandOf(event);
    if (command === null || event.defaultPrevented || !isWritableField(event.target)) return;
    // A browser that binds the keys itself would take a second step.
    event.preventDefault();
    document.execCommand(command);
  });
}
