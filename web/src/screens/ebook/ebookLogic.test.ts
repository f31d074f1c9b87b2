import { afterEach, describe, expect, it, vi } from "vitest";
import { jobFixture } from "../proofing/testJobs";
import {
  baseName,
  currentPage,
  ebookTitle,
  firstPdf,
  folderOf,
  keptPageNumber,
  pageCount,
  progressPercent,
  startFollowing,
  unfinishedPages,
  withSummary,
} from "./ebookLogic";

describe("names taken from paths", () => {
  it.each([
    ["/scans/scan.pdf", "scan"],
    ["C:\\scans\\Vol 2.PDF", "Vol 2"],
    ["/scans/notes.pdf.txt", "notes.pdf.txt"],
    ["/scans/", "untitled"],
    ["/scans/.pdf", "untitled"],
    ["plain", "plain"],
  ])("base name of %s is %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ["/home/u/out/a-b.epub", "/home/u/out"],
    ["/a.epub", "/"],
    ["C:\\books\\a.epub", "C:\\books"],
  ])("the folder of %s is %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });

  it("takes the first PDF whatever the case of its extension", () => {
    expect(firstPdf(["/a/notes.txt", "/a/SCAN.PDF", "/a/b.pdf"])).toBe("/a/SCAN.PDF");
    expect(firstPdf(["/a/leaf.png", "/a/leaf.jpg"])).toBeNull();
  });

  it.each([
    ["", "a:b.pdf", "a-b"],
    ["  ", "/in/scan.pdf", "scan"],
    ["  བོད་ཀྱི་ལོ་རྒྱུས  ", "x.pdf", "བོད་ཀྱི་ལོ་རྒྱུས"],
    ['a/b\\c?d%e*f:g|h"i<j>k', "x.pdf", "a-b-c-d-e-f-g-h-i-j-k"],
  ])("typed %j with job %j gives the title %j", (typed, jobName, title) => {
    expect(ebookTitle(typed, jobName)).toBe(title);
  });
});

describe("the followed job", () => {
  it("keeps the page number while the page exists, else the first page, else 1", () => {
    const job = jobFixture({ pageStates: ["done", "done", "queued"] });
    expect(keptPageNumber(job, 3)).toBe(3);
    expect(keptPageNumber(job, 9)).toBe(1);
    expect(keptPageNumber({ ...job, pages: [] }, 4)).toBe(1);
    expect(currentPage(job, 9)?.index).toBe(1);
    expect(currentPage({ ...job, pages: [] }, 1)).toBeUndefined();
  });

  it("counts progress to the nearest per cent and falls back to the page list for the page count", () => {
    const job = jobFixture({ pageStates: Array(12).fill("queued") });
    expect(progressPercent({ ...job, donePages: 3, totalPages: 12 })).toBe(25);
    expect(progressPercent({ ...job, donePages: 2, totalPages: 3 })).toBe(67);
    expect(progressPercent({ ...job, totalPages: 0 })).toBe(0);
    expect(pageCount({ ...job, totalPages: 0 })).toBe(12);
  });

  it("lists every page that is not done as unfinished, queued ones included", () => {
    const job = jobFixture({ pageStates: ["done", "failed", "queued", "done", "cancelled"] });
    expect(unfinishedPages(job).map((p) => p.index)).toEqual([2, 3, 5]);
  });

  it("takes a cancel's summary but keeps the pages", () => {
    const job = jobFixture({ state: "running", pageStates: ["done", "queued"] });
    const next = withSummary(job, {
      id: job.id, name: job.name, kind: "pdf", mode: "tibetan", state: "cancelled", totalPages: 2,
      donePages: 1, progress: 0.5, createdAt: job.createdAt, updatedAt: "2026-12-13T11:00:00Z", error: null,
    });
    expect(next.state).toBe("cancelled");
    expect(next.pages).toBe(job.pages);
    expect("progress" in next).toBe(false);
  });
});

describe("following a job", () => {
  afterEach(() => vi.useRealTimers());

  it("asks every period, reports failures and drops answers after the stop", async () => {
    vi.useFakeTimers();
    const answers: Array<(v: ReturnType<typeof jobFixture>) => void> = [];
    const fetchJob = vi.fn(
      () =>
        new Promise<ReturnType<typeof jobFixture>>((resolve, reject) => {
          if (answers.length === 1) reject("任务不存在");
          answers.push(resolve);
        }),
    );
    const onJob = vi.fn();
    const onError = vi.fn();
    const stop = startFollowing({ jobId: "job_1", fetchJob, onJob, onError });
    await vi.advanceTimersByTimeAsync(1499);
    expect(fetchJob).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    answers[0](jobFixture());
    await vi.advanceTimersByTimeAsync(1500);
    expect(onJob).toHaveBeenCalledTimes(1);
    expect(onError).toHaveBeenCalledWith("任务不存在");
    await vi.advanceTimersByTimeAsync(1500);
    stop();
    answers[2](jobFixture());
    await vi.advanceTimersByTimeAsync(3000);
    expect(onJob).toHaveBeenCalledTimes(1);
    expect(fetchJob).toHaveBeenCalledTimes(3);
  });
});
