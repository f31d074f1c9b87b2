// The recognition workspace's rules that need no screen.

import { errorText } from "../../api/bridge";
import { isActiveState } from "../../components/jobState";

export type WorkspaceMode = "tibetan" | "books";

export interface ModeTexts {
  title: string;
  lead: string;
  drop: string;
  note: string;
}

export const MODE_TEXTS: Readonly<Record<WorkspaceMode, ModeTexts>> = {
  tibetan: {
    title: "木刻版（经版）",
    lead: "藏文长条经页，按版式切框后逐框识别。图片与 PDF 均可。",
    drop: "拖入经页图片或 PDF，可一次多个",
    note: "按 300 DPI 渲染，保留细小藏文字形",
  },
  books: {
    title: "藏文书籍（混合排版）",
    lead: "现代排版书籍，藏文优先，同时保留汉字与拉丁文。图片与 PDF 均可。",
    drop: "拖入书页图片或 PDF，可一次多个",
    note: "整页解析后按块校对，可对照原图高亮",
  },
};

/** The program's answer for a job id it does not know (deleted or expired). */
export const JOB_MISSING = "任务不存在";

export const FILE_FILTERS = [
  { name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] },
];

/** The part of a path after its last "/" or "\". */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export interface SubmissionOutcome {
  ids: string[];
  failures: string[];
}

/**
 * Submits the files one after the other, each waiting for the previous answer,
 * so that the jobs are created in the order the user gave them.
 */
export async function submitSequentially(
  paths: readonly string[],
  submit: (path: string) => Promise<{ id: string }>,
): Promise<SubmissionOutcome> {
  const outcome: SubmissionOutcome = { ids: [], failures: [] };
  for (const path of paths) {
    try {
      outcome.ids.push((await submit(path)).id);
    } catch (error) {
      outcome.failures.push(`${fileNameOf(path)}\uff1a${errorText(error)}`);
    }
  }
  return outcome;
}

export interface BookLike {
  id: string;
  title: string;
  mode: string;
  archivedAt?: string | null;
  files: ReadonlyArray<{ jobId: string }>;
}

/** The books the job may join: none once it is in any book, archived or not. */
export function offeredBooks<B extends BookLike>(books: readonly B[], jobId: string | null, mode: WorkspaceMode): B[] {
  if (jobId === null) return [];
  if (books.some((book) => book.files.some((file) => file.jobId === jobId))) return [];
  return books.filter((book) => book.mode === mode && !book.archivedAt);
}

export function noRecordNotice(mode: WorkspaceMode): string {
  return `还没有「${MODE_TEXTS[mode].title}」的识别记录`;
}

/** The mode's jobs that wait or are being read, in the list's order (newest first). */
export function jobsUnderWay<J extends { mode: string; state: string }>(jobs: readonly J[], mode: WorkspaceMode): J[] {
  return jobs.filter((job) => job.mode === mode && isActiveState(job.state));
}
