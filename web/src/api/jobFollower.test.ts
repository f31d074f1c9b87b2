import { describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { jobFollower } from "./jobFollower";
import type { JobRecord } from "./types";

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

  it("fails as the command fails", async () => {
    const bridge = installFakeBridge();
    bridge.fail("poll_job", "任务不存在");
    await expect(jobFollower()("job_x")).rejects.toThrow("任务不存在");
  });
});
