import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PageTextEditor, type SaveRequest } from "./pageTextEditor";

interface Pending {
  request: SaveRequest;
  resolve(record: string): void;
  reject(error: unknown): void;
}

function setup() {
  const sent: Pending[] = [];
  const saved: string[] = [];
  const failures: unknown[] = [];
  const editor = new PageTextEditor<string>({
    save: (request) =>
      new Promise<string>((resolve, reject) => {
        sent.push({ request, resolve, reject });
      }),
    onSaved: (record) => saved.push(record),
    onFailure: (error) => failures.push(error),
  });
  editor.show("job_1", 1, "ཀ");
  return { editor, sent, saved, failures };
}

// Lets the promise callbacks of a settled save run.
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("PageTextEditor", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves 800 ms after the last change, and at once on loss of focus", async () => {
    const { editor, sent } = setup();
    editor.edit("ཀཁ");
    await vi.advanceTimersByTimeAsync(500);
    editor.edit("ཀཁག");
    await vi.advanceTimersByTimeAsync(799);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((p) => p.request)).toEqual([{ jobId: "job_1", page: 1, text: "ཀཁག" }]);
    sent[0].resolve("r1");
    await flush();
    expect(editor.getState()).toEqual({ working: "ཀཁག", dirty: false, saving: false });

    editor.edit("x");
    editor.blur();
    expect(sent[1].request.text).toBe("x");
    await vi.advanceTimersByTimeAsync(2000);
    expect(sent).toHaveLength(2);
  });

  it("keeps both characters when the second is typed while the first is being saved", async () => {
    const { editor, sent, saved } = setup();
    editor.edit("a");
    await vi.advanceTimersByTimeAsync(800);
    editor.edit("ab");
    sent[0].resolve("after-a");
    await flush();
    // The first answer is applied but leaves the newer text unsaved.
    expect(saved).toEqual(["after-a"]);
    editor.show("job_1", 1, "a");
    expect(editor.getState()).toMatchObject({ working: "ab", dirty: true, saving: false });
    await vi.advanceTimersByTimeAsync(800);
    expect(sent[1].request.text).toBe("ab");
  });

  it("keeps one save in flight and applies only the latest answer", async () => {
    const { editor, sent, saved } = setup();
    editor.edit("old");
    editor.blur();
    editor.edit("new");
    editor.blur();
    // The second save waits for the first answer instead of overtaking it.
    expect(sent).toHaveLength(1);
    expect(editor.getState().saving).toBe(true);
    sent[0].resolve("record-old");
    await flush();
    expect(saved).toEqual([]);
    expect(sent.map((p) => p.request.text)).toEqual(["old", "new"]);
    sent[1].resolve("record-new");
    await flush();
    expect(saved).toEqual(["record-new"]);
    expect(editor.getState()).toEqual({ working: "new", dirty: false, saving: false });
  });

  it("does not queue a second save of the text already in flight", async () => {
    const { editor, sent } = setup();
    editor.edit("same");
    await vi.advanceTimersByTimeAsync(800);
    editor.blur();
    sent[0].resolve("r");
    await flush();
    expect(sent).toHaveLength(1);
  });

  it("reports a failure, keeps the edit unsaved and saves again on the next change", async () => {
    const { editor, sent, saved, failures } = setup();
    editor.edit("too long");
    editor.blur();
    sent[0].reject("文本超出长度限制");
    await flush();
    expect(failures).toEqual(["文本超出长度限制"]);
    expect(saved).toEqual([]);
    expect(editor.getState()).toEqual({ working: "too long", dirty: true, saving: false });
    editor.edit("short");
    await vi.advanceTimersByTimeAsync(800);
    expect(sent[1].request.text).toBe("short");
  });

  it("drops a pending autosave and a waiting save when the edits are discarded", async () => {
    const { editor, sent, saved } = setup();
    editor.edit("one");
    editor.blur();
    editor.edit("two");
    editor.blur();
    editor.edit("three");
    editor.discard("ཀ");
    await vi.advanceTimersByTimeAsync(2000);
    sent[0].resolve("r-one");
    await flush();
    expect(sent).toHaveLength(1);
    expect(saved).toEqual(["r-one"]);
    expect(editor.getState()).toEqual({ working: "ཀ", dirty: false, saving: false });
  });

  it("follows the stored text while clean and keeps it while dirty; another page starts afresh", () => {
    const { editor } = setup();
    editor.show("job_1", 1, "polled");
    expect(editor.getState().working).toBe("polled");
    editor.edit("mine");
    editor.show("job_1", 1, "polled again");
    expect(editor.getState().working).toBe("mine");
    editor.show("job_1", 2, "page two");
    expect(editor.getState()).toMatchObject({ working: "page two", dirty: false });
  });

  it("saves nothing after it is disposed", async () => {
    const { editor, sent } = setup();
    editor.edit("late");
    editor.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    expect(sent).toHaveLength(0);
  });
});
