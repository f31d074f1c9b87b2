import type { JobSummary } from "../../api/types";
import { JobNote } from "../../components/JobNote";
import { jobStateLabel } from "../../components/jobState";
import { ProgressBar } from "../proofing/ProgressBar";

/** The mode's jobs that wait or are being read, each to be opened. */
export function JobsUnderWay({ jobs, onOpen }: { jobs: readonly JobSummary[]; onOpen(id: string): void }) {
  if (jobs.length === 0) return null;
  return (
    <section className="card jobs-under-way" aria-labelledby="jobs-under-way-title">
      <h2 id="jobs-under-way-title">进行中的任务</h2>
      <ul>
        {jobs.map((job) => (
          <li key={job.id}>
            <div className="job-pending-head">
              <strong className="jobs-under-way-name" title={job.name}>
                {job.name}
              </strong>
              <span className="badge">{jobStateLabel(job.state)}</span>
              <span className="muted">
                {job.donePages}/{job.totalPages} 页
              </span>
              <button type="button" className="btn ml-auto" onClick={() => onOpen(job.id)}>
                打开
              </button>
            </div>
            <ProgressBar progress={job.progress} />
            <JobNote job={job} />
          </li>
        ))}
      </ul>
    </section>
  );
}
