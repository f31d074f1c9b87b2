import { describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { jobFollower, jobText } from "./jobFollower";
import type { JobRecord, PageResult } from "./types";

const record = (id: string, donePages: number) => ({ id, donePages }) as unknown as JobRecord;

describe("jobFollower", () => {
  it("sends the version it holds and hands back the same copy while nothing changed", async () => {
    const bridge = installFakeBridge();
    const versions: Record<string, number> = { job_1: 3, job_2: 9 };
    const done: Record<string, number> = { job_1: 1, job_2: 0 };
    bridge.on("poll_job", ({ id, version }) => {
      const now = versions[id as string];
      return { version: now, job: version === now ? null : record(id as string, done[id as string]) };
    });
    const fetchJob = jobFollower();

    const first = await fetchJob("job_1");
    expect(first).toEqual(record("job_1", 1));
    expect(await fetchJob("job_1")).toBe(first);
    versions.job_1 = 4;
    done.job_1 = 2;
    expect(await fetchJob("job_1")).toEqual(record("job_1", 2));
    // Another job starts from nothing.
    expect(await fetchJob("job_2")).toEqual(record("job_2", 0));
    expect(bridge.callsOf("poll_job")).toEqual([
      { id: "job_1", version: null },
      { id: "job_1", version: 3 },
      { id: "job_1", version: 3 },
      { id: "job_2", version: null },
    ]);
  });

  it("applies a running job's changes to the copy it holds", async () => {
    const bridge = installFakeBridge();
    const page = (index: number, text: string): PageResult => ({ index, state: text ? "done" : "queued", text, lines: null, error: null });
    const whole = {
      id: "job_1", state: "running", donePages: 1, text: "ཀ་", pages: [page(1, "ཀ་"), page(2, ""), page(3, "")],
    } as unknown as JobRecord;
    const head = { id: "job_1", state: "running", donePages: 1 };
    const answers: unknown[] = [
      { version: 3, job: whole },
      // Pages 2 and 3 done since version 3.
      { version: 5, since: 3, delta: { ...head, donePages: 3, pages: [page(2, " ཁ་\u0085"), page(3, "\u3000")] } },
      // Finished: the head alone.
      { version: 6, since: 5, delta: { ...head, state: "done", donePages: 3, pages: [] } },
      // Changes since a version this copy is not at: asked again whole.
      { version: 9, since: 7, delta: { ...head, pages: [] } },
      { version: 9, job: { ...whole, text: "whole" } },
    ];
    bridge.on("poll_job", () => answers.shift());
    const fetchJob = jobFollower();

    const first = await fetchJob("job_1");
    const running = await fetchJob("job_1");
    expect(running.pages[0]).toBe(first.pages[0]);
    expect(running.pages.map((p) => p.text)).toEqual(["ཀ་", " ཁ་\u0085", "\u3000"]);
    expect(running.donePages).toBe(3);
    expect(running.text).toBe("ཀ་\n\nཁ་");
    const done = await fetchJob("job_1");
    expect(done.state).toBe("done");
    expect(done.pages).toBe(running.pages);
    expect(done.text).toBe(running.text);
    expect((await fetchJob("job_1")).text).toBe("whole");
    expect(bridge.callsOf("poll_job").map((call) => call.version)).toEqual([null, 3, 5, 6, null]);
  });

  it("takes the head a change carries whole: a member it leaves out is gone", async () => {
    const bridge = installFakeBridge();
    const failed = { id: "job_1", state: "failed", error: "图像过大", errorKind: "unsupported", donePages: 0, text: "", pages: [] };
    const answers: unknown[] = [
      { version: 3, job: failed },
      { version: 4, since: 3, delta: { id: "job_1", state: "queued", error: null, donePages: 0, pages: [] } },
    ];
    bridge.on("poll_job", () => answers.shift());
    const fetchJob = jobFollower();
    expect((await fetchJob("job_1")).errorKind).toBe("unsupported");
    const requeued = await fetchJob("job_1");
    expect(requeued.state).toBe("queued");
    expect(requeued).not.toHaveProperty("errorKind");
  });

  it("keeps the job text right through changes whose text nobody read, and in copies of the record", async () => {
    const bridge = installFakeBridge();
    const page = (index: number, text: string): PageResult => ({ index, state: text ? "done" : "queued", text, lines: null, error: null });
    const head = { id: "job_1", state: "running", donePages: 1 };
    const answers: unknown[] = [
      { version: 1, job: { ...head, text: "ཀ", pages: [page(1, "ཀ"), page(2, ""), page(3, "")] } },
      { version: 2, since: 1, delta: { ...head, donePages: 2, pages: [page(2, "ཁ")] } },
      { version: 3, since: 2, delta: { ...head, donePages: 3, pages: [page(3, "ག")] } },
      { version: 4, since: 3, delta: { ...head, state: "done", donePages: 3, pages: [] } },
    ];
    bridge.on("poll_job", () => answers.shift());
    const fetchJob = jobFollower();
    await fetchJob("job_1");
    await fetchJob("job_1");
    const third = await fetchJob("job_1");
    const done = await fetchJob("job_1");
    expect({ ...third, state: "done" }.text).toBe("ཀ\n\nཁ\n\nག");
    expect(done.text).toBe("ཀ\n\nཁ\n\nག");
    expect(JSON.parse(JSON.stringify(done)).text).toBe("ཀ\n\nཁ\n\nག");
  });

  it("makes the job text as the program does", () => {
    const texts = ["\ufeffཀ", " \t\n", "ཁ\u00a0\u2028", "", "\u200bག"];
    expect(jobText(texts.map((text, i) => ({ index: i + 1, state: "done", text, lines: null, error: null })))).toBe(
      "\ufeffཀ\n\nཁ\n\n\u200bག",
    );
  });

  it("fails as the command fails", async () => {
    const bridge = installFakeBridge();
    bridge.fail("poll_job", "任务不存在");
    await expect(jobFollower()("job_x")).rejects.toThrow("任务不存在");
  });
});
