import type { JobState } from "../api/types";

export const JOB_STATE_LABELS: Readonly<Record<JobState, string>> = {
  queued: "排队中",
  running: "识别中",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

export function jobStateLabel(state: JobState): string {
  return JOB_STATE_LABELS[state] ?? state;
}

// What the engine says of a file that is damaged or cut short, of the whole
// file ("图像文件已损坏或不完整") or of a page lost with it.
const DAMAGED_FILE = "文件已损坏或不完整";

// The input refusals of the engine: the file itself cannot be read, and no
// retry of the job or of a page can change that; another file can.
const UNREADABLE_FILE = ["不支持的文件格式", "无法打开 PDF", "PDF 已加密", "PDF 没有页面或已损坏", DAMAGED_FILE];

/** A job that failed because its file cannot be read as a document or an image. */
export function unreadableFile(state: string, error: string | null | undefined): boolean {
  return state === "failed" && !!error && UNREADABLE_FILE.some((refusal) => error.includes(refusal));
}

/** A page that failed because the damaged file lost it: a retry can only fail again. */
export function lostWithTheFile(page: { state: string; error?: string | null }): boolean {
  return page.state === "failed" && !!page.error?.includes(DAMAGED_FILE);
}
