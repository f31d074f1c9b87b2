import type { FailureKind, JobState, OcrMode } from "../api/types";

export const JOB_STATE_LABELS: Readonly<Record<JobState, string>> = {
  queued: "排队中",
  running: "识别中",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

/** A job that waits for the engine or is being read. */
export function isActiveState(state: string): boolean {
  return state === "queued" || state === "running";
}

/**
 * How a job's `error` reads: on a job still under way it is a note on its
 * way (put back in the queue after the program stopped mid-run), not a
 * failure; the job has not failed.
 */
export function jobErrorTone(state: string): "info" | "fail" {
  return isActiveState(state) ? "info" : "fail";
}

export function jobStateLabel(state: JobState): string {
  return JOB_STATE_LABELS[state] ?? state;
}

/**
 * A job that ended without a single page read: nothing of it can be
 * proofread or exported, whatever state it ended in (a record written
 * before such a job was failed ended done).
 */
export function nothingRead(job: { state: string; donePages: number }): boolean {
  return !isActiveState(job.state) && job.donePages === 0;
}

export interface JobBadge {
  label: string;
  tone: "done" | "failed" | "neutral";
}

/** A job's state as its badge shows it: never the green of a finished job when no page was read. */
export function jobBadge(job: { state: JobState; donePages: number }): JobBadge {
  if (job.state === "done" && nothingRead(job)) return { label: "无识别结果", tone: "failed" };
  const tone = job.state === "done" ? "done" : job.state === "failed" ? "failed" : "neutral";
  return { label: jobStateLabel(job.state), tone };
}

export function badgeClass({ tone }: JobBadge): string {
  return tone === "neutral" ? "badge" : `badge ${tone}`;
}

/** Why a job cannot be exported, or null when it can. */
export function exportBlocked(job: { state: string; donePages: number }): string | null {
  if (nothingRead(job)) return "没有可导出的内容：没有一页识别成功";
  return job.state === "done" ? null : "任务完成后才能导出";
}

/** A job's or a book's kind of text, as the lists and panels name it. */
export function modeLabel(mode: OcrMode): string {
  switch (mode) {
    case "tibetan":
      return "木刻版";
    case "books":
      return "藏文书籍";
  }
}

/**
 * Whether a second try can help a failure of this kind: not when the file
 * itself is damaged or is not one the engine reads. A failure of no known
 * kind (written before kinds were kept) may be tried again.
 */
export function retryCannotHelp(kind: FailureKind | null | undefined): boolean {
  switch (kind) {
    case "damaged":
    case "unsupported":
      return true;
    case "transient":
    case "storage":
    case "engine":
    case null:
    case undefined:
      return false;
  }
}

/** A job that failed because its file cannot be read as a document or an image. */
export function unreadableFile(job: { state: string; errorKind?: FailureKind | null }): boolean {
  return job.state === "failed" && retryCannotHelp(job.errorKind);
}

/** A page that failed because the file lost it or cannot give it: a retry can only fail again. */
export function lostWithTheFile(page: { state: string; errorKind?: FailureKind | null }): boolean {
  return page.state === "failed" && retryCannotHelp(page.errorKind);
}
