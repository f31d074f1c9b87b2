// A value kept outside React that components read with useSyncExternalStore:
// the page's open questions, its remembered layout, the time of the last key.
// One helper so that each such value is read, changed and watched the same way.

export interface Store<T> {
  get(): T;
  /** Replaces the value and tells every listener, unless it is the same value. */
  set(next: T): void;
  /** Calls `listener` after each change; the answer stops it. */
  subscribe(listener: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      // A listener may subscribe or leave while it is told: each of those
      // listening when the change came is told once.
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
