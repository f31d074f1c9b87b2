// Operations of the window itself (native dialogs, clipboard, opening paths
// and links, events). They travel through the same bridge as commands, under
// names with the reserved `shell:` prefix.

import { invoke, listen, type Unlisten } from "./bridge";
import type { OpenDialogOptions, SaveDialogOptions } from "./types";

/** Keeps only the members that were given, so the window sees exactly what the caller set. */
function given(options: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(options)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/** The chosen paths (one or more), or null when the user cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string[] | null> {
  const answer = await invoke<string | string[] | null>("shell:dialog.open", given(options));
  if (answer === null || answer === undefined) return null;
  const paths = (Array.isArray(answer) ? answer : [answer]).filter(
    (path): path is string => typeof path === "string" && path !== "",
  );
  return paths.length > 0 ? paths : null;
}

/** The chosen path, or null when the user cancelled. */
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const answer = await invoke<string | null>("shell:dialog.save", given(options));
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("shell:clipboard.writeText", { text });
}

export async function readClipboardText(): Promise<string | null> {
  const answer = await invoke<string | null>("shell:clipboard.readText", {});
  return typeof answer === "string" ? answer : null;
}

/** Opens a file or folder with the system's default application. */
export async function openPath(path: string): Promise<void> {
  await invoke("shell:opener.openPath", { path });
}

/** Hands an outside link (http, https, mailto, tel) to the system. */
export async function openUrl(url: string): Promise<void> {
  await invoke("shell:opener.openUrl", { url });
}

/** The page's answer to the window's "shell:close-requested". */
export type CloseAnswer = "close" | "stay" | "asking";

export async function answerClose(answer: CloseAnswer): Promise<void> {
  await invoke("shell:close.answer", { answer });
}

/**
 * Subscribes to an event the program pushes. A subscription that cannot be
 * made is not an error for any caller: it answers a no-op unsubscribe.
 */
export function subscribe<T>(event: string, callback: (payload: T) => void): Unlisten {
  try {
    return listen(event, (payload) => callback(payload as T));
  } catch {
    return () => {};
  }
}
