// Job summaries for the history tests.
import type { JobSummary } from "../../api/types";

export function summary(n: number, over: Partial<JobSummary> = {}): JobSummary {
  return {
    id: `job_${n}`,
    name: `file-${n}.pdf`,
    kind: "pdf",
    mode: "tibetan",
    state: "done",
    totalPages: 2,
    donePages: 2,
    progress: 1,
    createdAt: "2026-12-13T08:05:09Z",
    updatedAt: "2026-12-13T08:05:09Z",
    error: null,
    ...over,
  };
}
