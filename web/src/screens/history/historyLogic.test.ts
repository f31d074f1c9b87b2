import { describe, expect, it } from "vitest";
import { anyActive, createdText, matchJobs, pageOf, pagerText, progressPercent } from "./historyLogic";
import { summary } from "./testSummaries";

describe("search", () => {
  const jobs = [
    summary(1, { name: "Kangyur-Vol1.PDF", mode: "books", state: "running" }),
    summary(2, { name: "ཆོས་འབྱུང.png", kind: "image" }),
    summary(3, { name: "notes.pdf" }),
  ];

  it.each([
    ["", ["job_1", "job_2", "job_3"]],
    ["   ", ["job_1", "job_2", "job_3"]],
    ["KANGYUR", ["job_1"]],
    ["  vol1.pdf ", ["job_1"]],
    ["ཆོས", ["job_2"]],
    [".pdf", ["job_1", "job_3"]],
    // Only the name is searched, never the mode, kind or state.
    ["books", []],
    ["image", []],
    ["running", []],
  ])("query %j matches %j in list order", (query, ids) => {
    expect(matchJobs(jobs, query).map((job) => job.id)).toEqual(ids);
  });
});

describe("paging", () => {
  const list = (n: number) => Array.from({ length: n }, (_, i) => summary(i + 1));

  it.each([
    // matches, requested page, page size -> shown page, page count, first, last, rows
    [16, 1, 15, 1, 2, 1, 15, 15],
    [16, 2, 15, 2, 2, 16, 16, 1],
    [30, 2, 15, 2, 2, 16, 30, 15],
    [0, 1, 15, 1, 1, 1, 0, 0],
    // The requested page stays as asked; the shown page is the last existing one.
    [15, 2, 15, 1, 1, 1, 15, 15],
    [31, 7, 15, 3, 3, 31, 31, 1],
    [10000, 1, 9999, 1, 2, 1, 9999, 9999],
  ])("%i matches, page %i of %i", (count, requested, size, shown, pages, first, last, rows) => {
    const view = pageOf(list(count), requested, size);
    expect([view.shownPage, view.pageCount, view.first, view.last, view.rows.length]).toEqual([
      shown,
      pages,
      first,
      last,
      rows,
    ]);
    expect(view.total).toBe(count);
  });

  it("tells the range with an en dash", () => {
    expect(pagerText(pageOf(list(16), 2, 15))).toBe("第 16–16 条，共 16 条");
    expect(pagerText(pageOf(list(16), 1, 15))).toBe("第 1–15 条，共 16 条");
  });
});

describe("row texts", () => {
  it("shows the stored UTC time with a blank for T and without Z, nothing else changed", () => {
    expect(createdText("2026-12-13T08:05:09Z")).toBe("2026-12-13 08:05:09");
    expect(createdText("2026-12-13 08:05:09")).toBe("2026-12-13 08:05:09");
  });

  it.each([
    [0, 0],
    [0.5, 50],
    [1 / 3, 33],
    [1, 100],
    [Number.NaN, 0],
  ])("progress %f fills %i per cent", (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });

  it("counts a job as active while it waits or runs, in the whole list", () => {
    expect(anyActive([summary(1), summary(2, { state: "queued" })])).toBe(true);
    expect(anyActive([summary(1), summary(2, { state: "cancelled" }), summary(3, { state: "failed" })])).toBe(false);
    expect(anyActive([])).toBe(false);
  });
});
