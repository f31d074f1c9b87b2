import type { JobRecord, PageResult } from "../../api/types";
import { JobNote } from "../../components/JobNote";
import { jobProgress, timeLeftText } from "./proofingLogic";
import { ProgressBar } from "./ProgressBar";
import { useTimeLeft } from "./useTimeLeft";

export interface ProofingProgressProps {
  job: JobRecord;
  active: boolean;
  /** The pages that failed or were cancelled. */
  unsuccessful: readonly PageResult[];
  onGoTo(index: number): void;
}

/**
 * The job's progress under the toolbar: while it runs, its count and the time
 * left; its error; once it ends, a button to each page that did not succeed.
 */
export function ProofingProgress({ job, active, unsuccessful, onGoTo }: ProofingProgressProps) {
  const left = useTimeLeft(job, active);
  if (!active && !job.error && unsuccessful.length === 0) return null;
  return (
    <div className="proofing-progress">
      <ProgressBar progress={jobProgress(job.donePages, job.totalPages)} />
      {active && (
        <span className="muted proofing-progress-count">
          {job.donePages}/{job.totalPages} 页{left !== null && ` · ${timeLeftText(left)}`}
        </span>
      )}
      <JobNote job={job} as="span" />
      {!active && unsuccessful.length > 0 && (
        <div className="proofing-failed-pages">
          {unsuccessful.map((p) => (
            <button key={p.index} type="button" title={p.error || "点击跳转该页"} onClick={() => onGoTo(p.index)}>
              第 {p.index} 页
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
