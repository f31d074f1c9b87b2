// An in-memory stand-in for the program's bridge, for tests: it records every
// call, answers from handlers the test sets, and pushes events on demand.
//
//   const bridge = installFakeBridge();
//   bridge.reply("list_jobs", []);
//   bridge.fail("get_job", "任务不存在");
//   const pending = bridge.defer("engine_ping");   // settle later
//   bridge.emit("update-progress", { hint: "…", percent: 5 });
//
// Without a handler of its own, `poll_job` answers from the `get_job`
// handler, as a job that changed since every poll: a new version and the
// whole record.

import { setBridge, type Bridge, type Unlisten } from "./bridge";

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred {
  /** Calls waiting for an answer, oldest first. */
  readonly pending: number;
  resolve(value?: unknown): void;
  reject(text: string): void;
}

export interface FakeBridge extends Bridge {
  readonly calls: RecordedCall[];
  /** Answers the command through a function; a thrown string or Error becomes the failure text. */
  on(name: string, handler: Handler): FakeBridge;
  reply(name: string, value: unknown): FakeBridge;
  fail(name: string, text: string): FakeBridge;
  /** Holds every call of the command until the test settles it (oldest first). */
  defer(name: string): Deferred;
  callsOf(name: string): Record<string, unknown>[];
  count(name: string): number;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Makes `listen` throw for this event, as a window without the event would. */
  refuseListen(event: string): void;
  reset(): void;
}

/** Runs a handler as the program would answer: a thrown string or Error becomes the failure text. */
function answer(handler: Handler, args: Record<string, unknown>): Promise<unknown> {
  try {
    return Promise.resolve(handler(args)).catch((error: unknown) =>
      Promise.reject(error instanceof Error ? error.message : error),
    );
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : error);
  }
}

/** A handler that holds every call, and the control that settles them oldest first. */
function holdCalls(name: string): { handler: Handler; deferred: Deferred } {
  const waiting: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const next = () => {
    const call = waiting.shift();
    if (!call) throw new Error(`no pending ${name} call`);
    return call;
  };
  const handler: Handler = () =>
    new Promise((resolve, reject) => {
      waiting.push({ resolve, reject });
    });
  const deferred: Deferred = {
    get pending() {
      return waiting.length;
    },
    resolve(value = null) {
      next().resolve(value);
    },
    reject(text) {
      next().reject(text);
    },
  };
  return { handler, deferred };
}

/** The events' side of the fake: who listens to what, and which events `listen` refuses. */
function createListeners() {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const refused = new Set<string>();
  return {
    listen(event: string, callback: (payload: unknown) => void): Unlisten {
      if (refused.has(event)) throw new Error(`event ${event} not allowed`);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload: unknown) => callback(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(event: string, payload: unknown) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    refuseListen(event: string) {
      refused.add(event);
    },
    clear() {
      listeners.clear();
      refused.clear();
    },
  };
}

export function createFakeBridge(): FakeBridge {
  const handlers = new Map<string, Handler>();
  const events = createListeners();
  const calls: RecordedCall[] = [];
  let pollVersion = 0;
  const pollFromGetJob = (): Handler | undefined => {
    const getJob = handlers.get("get_job");
    if (!getJob) return undefined;
    return (args) =>
      Promise.resolve(getJob({ id: args.id })).then((job) => ({ version: ++pollVersion, job }));
  };

  const bridge: FakeBridge = {
    calls,
    invoke(name, args) {
      calls.push({ name, args: structuredClone(args) });
      const handler = handlers.get(name) ?? (name === "poll_job" ? pollFromGetJob() : undefined);
      if (!handler) return Promise.reject(`Command ${name} not found`);
      return answer(handler, args);
    },
    listen: events.listen,
    on(name, handler) {
      handlers.set(name, handler);
      return bridge;
    },
    reply(name, value) {
      return bridge.on(name, () => structuredClone(value));
    },
    fail(name, text) {
      return bridge.on(name, () => {
        throw text;
      });
    },
    defer(name) {
      const { handler, deferred } = holdCalls(name);
      bridge.on(name, handler);
      return deferred;
    },
    callsOf(name) {
      return calls.filter((call) => call.name === name).map((call) => call.args);
    },
    count(name) {
      return calls.filter((call) => call.name === name).length;
    },
    emit: events.emit,
    listenerCount: events.listenerCount,
    refuseListen: events.refuseListen,
    reset() {
      handlers.clear();
      events.clear();
      calls.length = 0;
    },
  };
  return bridge;
}

/** Creates a fake bridge and makes it the page's bridge. */
export function installFakeBridge(): FakeBridge {
  const bridge = createFakeBridge();
  setBridge(bridge);
  return bridge;
}
