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
