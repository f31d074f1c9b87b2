import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { JobAnswerClock, startJobPoll } from "./jobPoll";
import { fileNameOf, noRecordNotice, offeredBooks, submitSequentially } from "./workspaceLogic";

describe("submitSequentially", () => {
  it("sends one file after the other and collects the failures by file name", async () => {
    const calls: string[] = [];
    let inFlight = 0;
    const outcome = await submitSequentially(["/a/one.pdf", "C:\\scans\\two.png", "three.tif"], async (path) => {
      calls.push(path);
      inFlight += 1;
      expect(inFlight).toBe(1);
      await Promise.resolve();
      inFlight -= 1;
      if (path.includes("two")) throw "文件不存在：C:\\scans\\two.png";
      return { id: `job_${calls.length}` };
    });
    expect(calls).toEqual(["/a/one.pdf", "C:\\scans\\two.png", "three.tif"]);
    expect(outcome).toEqual({ ids: ["job_1", "job_3"], failures: ["two.png：文件不存在：C:\\scans\\two.png"] });
  });

  it("names files by the part after the last slash of either kind", () => {
    expect(fileNameOf("/x/y\\z.pdf")).toBe("z.pdf");
    expect(fileNameOf("plain")).toBe("plain");
  });
});

describe("offeredBooks", () => {
  const books = [
    { id: "b1", title: "A", mode: "tibetan", files: [{ jobId: "job_other" }] },
    { id: "b2", title: "B", mode: "books", files: [] },
    { id: "b3", title: "C", mode: "tibetan", archivedAt: "2026-01-01T00:00:00Z", files: [] },
    { id: "b4", title: "D", mode: "tibetan", files: [] },
  ];

  it("offers the unarchived books of the mode, in list order", () => {
    expect(offeredBooks(books, "job_1", "tibetan").map((b) => b.id)).toEqual(["b1", "b4"]);
    expect(offeredBooks(books, "job_1", "books").map((b) => b.id)).toEqual(["b2"]);
  });

  it("offers nothing for a job already in a book, archived or not, or without a job", () => {
    expect(offeredBooks(books, "job_other", "tibetan")).toEqual([]);
    const archived = [{ ...books[2], files: [{ jobId: "job_1" }] }, books[3]];
    expect(offeredBooks(archived, "job_1", "tibetan")).toEqual([]);
    expect(offeredBooks(books, null, "tibetan")).toEqual([]);
  });

  it("names the mode in the no-record notice", () => {
    expect(noRecordNotice("books")).toBe("还没有「藏文书籍（混合排版）」的识别记录");
  });
});

describe("startJobPoll", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("ticks every 1,500 ms from the start and drops answers after it stops", async () => {
    const resolvers: Array<(job: string) => void> = [];
    const seen: string[] = [];
    const onTick = vi.fn();
    const stop = startJobPoll({
      jobId: "job_1",
      fetchJob: () => new Promise<string>((resolve) => resolvers.push(resolve)),
      onJob: (job) => seen.push(job),
      onTick,
      clock: new JobAnswerClock(),
    });
    await vi.advanceTimersByTimeAsync(1499);
    expect(resolvers).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(resolvers).toHaveLength(1);
    expect(onTick).toHaveBeenCalledTimes(1);
    resolvers[0]("first");
    await vi.advanceTimersByTimeAsync(1500);
    expect(seen).toEqual(["first"]);
    stop();
    resolvers[1]("late");
    await vi.advanceTimersByTimeAsync(6000);
    expect(seen).toEqual(["first"]);
    expect(resolvers).toHaveLength(2);
    expect(onTick).toHaveBeenCalledTimes(2);
  });

  it("holds answers until they may be applied, then applies only the latest, unless a save came meanwhile", async () => {
    const clock = new JobAnswerClock();
    const resolvers: Array<(job: string) => void> = [];
    const seen: string[] = [];
    const waiting: Array<() => void> = [];
    const stop = startJobPoll({
      jobId: "job_1",
      fetchJob: () => new Promise<string>((resolve) => resolvers.push(resolve)),
      onJob: (job) => seen.push(job),
      onTick: () => {},
      clock,
      whenQuiet: (apply) => waiting.push(apply),
    });
    await vi.advanceTimersByTimeAsync(1500);
    resolvers[0]("first");
    await vi.advanceTimersByTimeAsync(1500);
    resolvers[1]("second");
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([]);
    expect(waiting).toHaveLength(1);
    waiting[0]();
    expect(seen).toEqual(["second"]);

    await vi.advanceTimersByTimeAsync(1500);
    resolvers[2]("read before the save");
    await vi.advanceTimersByTimeAsync(0);
    clock.saveApplied();
    waiting[1]();
    expect(seen).toEqual(["second"]);
    stop();
  });

  it("drops a poll answer sent before a save's answer was applied", async () => {
    const clock = new JobAnswerClock();
    const resolvers: Array<(job: string) => void> = [];
    const seen: string[] = [];
    const stop = startJobPoll({
      jobId: "job_1",
      fetchJob: () => new Promise<string>((resolve) => resolvers.push(resolve)),
      onJob: (job) => seen.push(job),
      onTick: () => {},
      clock,
    });
    await vi.advanceTimersByTimeAsync(1500);
    clock.saveApplied();
    resolvers[0]("read before the save");
    await vi.advanceTimersByTimeAsync(1500);
    resolvers[1]("read after the save");
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["read after the save"]);
    stop();
  });
});
