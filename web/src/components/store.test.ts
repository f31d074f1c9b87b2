import { describe, expect, it, vi } from "vitest";
import { createStore } from "./store";

describe("createStore", () => {
  it("tells its listeners of a new value, and no longer once they leave", () => {
    const store = createStore(1);
    const seen: number[] = [];
    const stop = store.subscribe(() => seen.push(store.get()));
    store.set(2);
    store.set(3);
    stop();
    store.set(4);
    expect(seen).toEqual([2, 3]);
    expect(store.get()).toBe(4);
  });

  it("stays quiet when the value is the same one", () => {
    const same = { folded: false };
    const store = createStore(same);
    const listener = vi.fn();
    store.subscribe(listener);
    store.set(same);
    expect(listener).not.toHaveBeenCalled();
    store.set({ folded: false });
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("tells each listener of the moment once, though one of them leaves or joins meanwhile", () => {
    const store = createStore("a");
    const calls: string[] = [];
    const late = () => calls.push("late");
    let stopSecond = () => {};
    store.subscribe(() => {
      calls.push("first");
      stopSecond();
      store.subscribe(late);
    });
    stopSecond = store.subscribe(() => calls.push("second"));
    store.set("b");
    expect(calls).toEqual(["first", "second"]);
  });
});
