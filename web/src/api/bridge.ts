// The one place that talks to the program's page bridge
// (window.__KELSA_IPC__). Screens use the command client in commands.ts and
// the shell operations in shell.ts, never this module directly.

export type Unlisten = () => void;

export interface Bridge {
  /** Runs a command; resolves with its JSON value, rejects with a CommandError. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event the program pushes; returns the unsubscribe function. */
  listen(event: string, callback: (payload: unknown) => void): Unlisten;
}

/** A failed command: its message is the program's one error text, unchanged. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

/** The text of any failure, as the page shows it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

interface KelsaIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __KELSA_IPC__?: KelsaIpc;
  }
}

export const BRIDGE_MISSING = "无法连接到程序";

/** The program's bridge, looked up at each call so that late injection works. */
export const windowBridge: Bridge = {
  async invoke(name, args) {
    const ipc = window.__KELSA_IPC__;
    if (!ipc) throw new CommandError(BRIDGE_MISSING);
    return ipc.invoke(name, args);
  },
  listen(event, callback) {
    const ipc = window.__KELSA_IPC__;
    if (!ipc) throw new CommandError(BRIDGE_MISSING);
    return ipc.listen(event, callback);
  },
};

let current: Bridge = windowBridge;

/** Replaces the bridge (tests install the fake); returns the previous one. */
export function setBridge(bridge: Bridge): Bridge {
  const previous = current;
  current = bridge;
  return previous;
}

/** Sends one command; every failure arrives as a CommandError carrying the program's text. */
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current.invoke(name, args)) as T;
  } catch (error) {
    throw error instanceof CommandError ? error : new CommandError(errorText(error));
  }
}

export function listen(event: string, callback: (payload: unknown) => void): Unlisten {
  return current.listen(event, callback);
}
