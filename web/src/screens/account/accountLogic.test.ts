import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountFixture } from "../../test/fixtures";
import { pairingUrl, startPairingPoll } from "./accountLogic";

describe("pairing link", () => {
  it.each([
    [null, "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1"],
    ["https://acc.example/ocr/", "https://acc.example/ocr/account?desktop_pair=1"],
    ["http://localhost:5173", "http://localhost:5173/account?desktop_pair=1"],
    // Addresses the program would refuse fall back to the built-in one.
    ["http://acc.example/ocr", "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1"],
    ["javascript:alert(1)", "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1"],
    // Plain http only to this computer itself, not to a host named like it.
    ["http://127.0.0.1:8080/ocr", "http://127.0.0.1:8080/ocr/account?desktop_pair=1"],
    ["http://localhost.example.org/ocr", "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1"],
    ["http://localhost@example.org/ocr", "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1"],
  ])("service %j pairs at %s", (api, url) => {
    expect(pairingUrl(api)).toBe(url);
  });

  it("carries the program's pairing state", () => {
    expect(pairingUrl(null, "0123abcd")).toBe(
      "https://account.kelsa-ocr.app/ocr/account?desktop_pair=1&state=0123abcd",
    );
  });
});

describe("pairing poll", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads every period from one period on, passes the first connected answer once, then stops", async () => {
    const answers = [
      Promise.reject("超时"),
      Promise.resolve(accountFixture(null)),
      Promise.resolve(accountFixture("f1")),
    ];
    answers[0].catch(() => {});
    const read = vi.fn(() => answers.shift() ?? Promise.resolve(accountFixture("f2")));
    const connected = vi.fn();
    startPairingPoll(read, connected, 2000);
    await vi.advanceTimersByTimeAsync(1999);
    expect(read).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4001);
    expect(read).toHaveBeenCalledTimes(3);
    expect(connected).toHaveBeenCalledTimes(1);
    expect(connected.mock.calls[0][0].accountFingerprint).toBe("f1");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("an answer that arrives after the stop is dropped", async () => {
    let answer: (value: unknown) => void = () => {};
    const read = vi.fn(() => new Promise<never>((resolve) => (answer = resolve as never)));
    const connected = vi.fn();
    const stop = startPairingPoll(read, connected, 2000);
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    answer(accountFixture("f1"));
    await vi.advanceTimersByTimeAsync(0);
    expect(connected).not.toHaveBeenCalled();
  });
});
