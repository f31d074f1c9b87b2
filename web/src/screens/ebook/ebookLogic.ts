// The e-book studio's rules that need no screen: its fixed choices, the names
// it derives from paths, the followed job's pages and progress, and the timer
// that follows a job under recognition.

import type { FileFilter, JobRecord, JobSummary, OcrMode } from "../../api/types";
import { exportBlocked, nothingRead } from "../../components/jobState";

export type StudioTab = "convert" | "library";
export type StudioFormat = "epub" | "pdf-reflow" | "pdf-layered";

export interface EntryChoice {
  mode: OcrMode;
  label: string;
  hint: string;
}

export const ENTRIES: readonly EntryChoice[] = [
  { mode: "books", label: "藏文书籍", hint: "混合排版：整页解析藏文 / 汉 / 拉丁" },
  { mode: "tibetan", label: "木刻经版", hint: "木刻经版：切框后逐行识别" },
];

export interface FormatChoice {
  format: StudioFormat;
  label: string;
  hint: string;
  extension: string;
}

export const FORMATS: readonly FormatChoice[] = [
  { format: "epub", label: "EPUB", hint: "可重排电子书，适合阅读器", extension: "epub" },
  { format: "pdf-reflow", label: "重排 PDF", hint: "A4 文字版，适合打印", extension: "pdf" },
  { format: "pdf-layered", label: "双层 PDF", hint: "原页图 + 可检索文字", extension: "pdf" },
];

export function formatChoice(format: StudioFormat): FormatChoice {
  switch (format) {
    case "epub":
      return FORMATS[0];
    case "pdf-reflow":
      return FORMATS[1];
    case "pdf-layered":
      return FORMATS[2];
  }
}

export const PDF_FILTERS: readonly FileFilter[] = [{ name: "PDF", extensions: ["pdf"] }];

export const FOLLOW_PERIOD_MS = 1500;
/** How soon a page image that is not there yet is asked for again while the job runs. */
export const IMAGE_RETRY_MS = 800;

/** The text after the last "/" or "\" without a final ".pdf" (any case); "untitled" when empty. */
export function baseName(path: string): string {
  const last = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const name = last.toLowerCase().endsWith(".pdf") ? last.slice(0, -4) : last;
  return name === "" ? "untitled" : name;
}

/** The folder a file lies in: the path up to its last "/" or "\" ("/" for a file at the root). */
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return path;
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

/** The first path that names a PDF, whatever the letter case of its extension. */
export function firstPdf(paths: readonly string[]): string | null {
  return paths.find((path) => path.toLowerCase().endsWith(".pdf")) ?? null;
}

const UNSAFE_IN_FILE_NAME = /[/\\?%*:|"<>]/g;

/**
 * The e-book's title, which is also the proposed file name: the typed title,
 * else the job's base name, with the characters that file systems refuse
 * replaced by "-".
 */
export function ebookTitle(typed: string, jobName: string): string {
  const title = typed.trim() || baseName(jobName);
  return title.replace(UNSAFE_IN_FILE_NAME, "-");
}

export function isActive(job: Pick<JobRecord, "state"> | null): boolean {
  return job !== null && (job.state === "queued" || job.state === "running");
}

export function unfinishedPages(job: JobRecord | null): JobRecord["pages"] {
  return job ? job.pages.filter((page) => page.state !== "done") : [];
}

/** The page with that index, else the first page; none without pages. */
export function currentPage(job: JobRecord | null, pageNumber: number) {
  if (!job) return undefined;
  return job.pages.find((page) => page.index === pageNumber) ?? job.pages[0];
}

/** The page number to keep once a new copy of the job arrives. */
export function keptPageNumber(job: JobRecord, pageNumber: number): number {
  if (job.pages.some((page) => page.index === pageNumber)) return pageNumber;
  return job.pages[0]?.index ?? 1;
}

/** Done pages in whole per cent, rounded to the nearest. */
export function progressPercent(job: JobRecord | null): number {
  if (!job || job.totalPages <= 0) return 0;
  return Math.round((100 * job.donePages) / job.totalPages);
}

export function pageCount(job: JobRecord): number {
  return job.totalPages || job.pages.length;
}

export function stateText(job: JobRecord): string {
  switch (job.state) {
    case "done":
      return nothingRead(job) ? "无识别结果" : "识别完成";
    case "failed":
      return "失败";
    case "cancelled":
      return "已取消";
    case "queued":
    case "running":
      return "识别中";
  }
}

/** The followed job after a cancel: the summary's fields, the page list as it was. */
export function withSummary(job: JobRecord, summary: JobSummary): JobRecord {
  return {
    ...job,
    name: summary.name,
    kind: summary.kind,
    mode: summary.mode,
    state: summary.state,
    totalPages: summary.totalPages,
    donePages: summary.donePages,
    createdAt: summary.createdAt,
    updatedAt: summary.updatedAt,
    error: summary.error,
  };
}

export function retryNotice(unfinished: number): string {
  return unfinished > 0 ? `已重新排队 ${unfinished} 个未完成页` : "已重新排队";
}

export function exportLabel(exporting: boolean, job: JobRecord | null, format: StudioFormat): string {
  if (exporting) return "正在生成…";
  if (job !== null && nothingRead(job)) return "没有可导出的内容";
  return exportable(job) ? `生成 ${formatChoice(format).label}` : "识别完成后可导出";
}

/** A job done with at least one page read: only such a job gives an e-book. */
export function exportable(job: JobRecord | null): boolean {
  return job !== null && exportBlocked(job) === null;
}

export interface FollowOptions {
  jobId: string;
  fetchJob(id: string): Promise<JobRecord>;
  onJob(job: JobRecord): void;
  onError(error: unknown): void;
  periodMs?: number;
}

/**
 * Asks for the job every period (the first time one period after the start)
 * until stopped; an answer that arrives after the stop is dropped. A failed
 * call is reported and the timer goes on.
 */
export function startFollowing(options: FollowOptions): () => void {
  let stopped = false;
  const timer = setInterval(() => {
    options.fetchJob(options.jobId).then(
      (job) => {
        if (!stopped) options.onJob(job);
      },
      (error: unknown) => {
        if (!stopped) options.onError(error);
      },
    );
  }, options.periodMs ?? FOLLOW_PERIOD_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
