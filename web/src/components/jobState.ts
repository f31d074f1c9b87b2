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
