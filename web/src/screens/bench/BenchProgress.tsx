import type { JobRecord, PageResult } from "../../api/types";
import { jobProgress, timeLeftText } from "./benchLogic";
import { ProgressBar } from "./ProgressBar";
import { useTimeLeft } from "./useTimeLeft";

export interface BenchProgressProps {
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
export function BenchProgress({ job, active, unsuccessful, onGoTo }: BenchProgressProps) {
  const left = useTimeLeft(job, active);
  if (!active && !job.error && unsuccessful.length === 0) return null;
  return (
    <div className="bench-progress">
      <ProgressBar progress={jobProgress(job.donePages, job.totalPages)} />
      {active && (
        <span className="muted bench-progress-count">
          {job.donePages}/{job.totalPages} 页{left !== null && ` · ${timeLeftText(left)}`}
        </span>
      )}
      {job.error && <span className="fail-text">{job.error}</span>}
      {!active && unsuccessful.length > 0 && (
        <div className="bench-failed-pages">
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
