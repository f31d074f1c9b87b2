// What the history screen derives from the job list: the search, the paging
// and the texts of a row. Pure functions of the list and the screen's choices.

import type { JobKind, JobState, JobSummary } from "../../api/types";

export const REFRESH_MS = 2000;

/** The page sizes offered, in the order shown; 9999 stands for "show all". */
export const PAGE_SIZES = [
  { size: 15, label: "每页 15 条" },
  { size: 50, label: "每页 50 条" },
  { size: 9999, label: "全部显示" },
] as const;

export type PageSize = (typeof PAGE_SIZES)[number]["size"];

export const DEFAULT_PAGE_SIZE: PageSize = 15;

export function isPageSize(value: number): value is PageSize {
  return PAGE_SIZES.some((entry) => entry.size === value);
}

/** Whether any job of the whole list still waits or runs (the refresh timer's condition). */
export function anyActive(jobs: readonly JobSummary[]): boolean {
  return jobs.some((job) => job.state === "queued" || job.state === "running");
}

export function isFinished(state: JobState): boolean {
  switch (state) {
    case "done":
    case "failed":
    case "cancelled":
      return true;
    case "queued":
    case "running":
      return false;
  }
}

/** The jobs whose name contains the trimmed query, ignoring letter case; all of them for a blank query. */
export function matchJobs(jobs: readonly JobSummary[], query: string): readonly JobSummary[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return jobs;
  return jobs.filter((job) => job.name.toLowerCase().includes(needle));
}

export interface PageView {
  /** The rows of the shown page. */
  rows: readonly JobSummary[];
  pageCount: number;
  /** The requested page, at most the page count. */
  shownPage: number;
  /** 1-based position of the first and last row shown, and the number of matches. */
  first: number;
  last: number;
  total: number;
}

/**
 * One page of the matches. The requested page is kept as asked; only the
 * shown page is clamped, so a shorter list shows its last existing page.
 */
export function pageOf(matches: readonly JobSummary[], requestedPage: number, pageSize: number): PageView {
  const total = matches.length;
  const pageCount = Math.max(1, Math.ceil(total / pageSize));
  const shownPage = Math.max(1, Math.min(requestedPage, pageCount));
  const start = (shownPage - 1) * pageSize;
  const end = Math.min(shownPage * pageSize, total);
  return { rows: matches.slice(start, end), pageCount, shownPage, first: start + 1, last: end, total };
}

export function pagerText(view: PageView): string {
  return `第 ${view.first}–${view.last} 条，共 ${view.total} 条`;
}

/** A stored UTC time ("2026-12-13T08:05:09Z") as "2026-12-13 08:05:09", without conversion. */
export function createdText(createdAt: string): string {
  return createdAt.replace("T", " ").replace("Z", "");
}

export function kindLabel(kind: JobKind): string {
  switch (kind) {
    case "pdf":
      return "PDF";
    case "image":
      return "图片";
  }
}

/** Width of the progress bar's fill in per cent: an empty bar for a job without pages. */
export function progressPercent(progress: number): number {
  if (!Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, Math.round(progress * 100)));
}

export function deleteQuestion(name: string): string {
  return `删除「${name}」及其所有结果？`;
}
