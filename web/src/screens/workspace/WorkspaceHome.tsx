import type { JobRecord, JobSummary } from "../../api/types";
import { DropZone } from "../../components/DropZone";
import { JobNote } from "../../components/JobNote";
import { jobStateLabel } from "../../components/jobState";
import { jobProgress } from "../proofing/proofingLogic";
import { ProgressBar } from "../proofing/ProgressBar";
import { JobsUnderWay } from "./JobsUnderWay";
import { FILE_FILTERS, type ModeTexts } from "./workspaceLogic";

export interface WorkspaceHomeProps {
  texts: ModeTexts;
  /** A job that has no pages yet (being rendered), or that ended without any. */
  job: JobRecord | null;
  /** The mode's jobs under way, listed while no job is shown. */
  underWay: readonly JobSummary[];
  active: boolean;
  submitting: boolean;
  error: string | null;
  onReopenNewest(): void;
  onOpenJob(id: string): void;
  onFiles(paths: string[]): void;
  onCancel(): void;
  onNewFile(): void;
}

/**
 * A workspace without pages to proofread: the drop zone for new files and
 * the jobs under way, or the job whose pages are still being made.
 */
export function WorkspaceHome({ texts, job, underWay, active, submitting, error, ...props }: WorkspaceHomeProps) {
  return (
    <section className="workspace-home">
      <div className="page-head">
        <h1>{texts.title}</h1>
        <span className="muted">{texts.lead}</span>
        <button type="button" className="btn ml-auto" onClick={props.onReopenNewest}>
          打开最近一次
        </button>
      </div>
      {job && (
        <div className="card job-pending">
          <div className="job-pending-head">
            <strong>{job.name}</strong>
            {active ? (
              <>
                <span className="muted">正在转图…</span>
                <button type="button" className="btn ml-auto" onClick={props.onCancel}>
                  取消
                </button>
              </>
            ) : (
              <>
                <span className="muted">{jobStateLabel(job.state)}</span>
                <button type="button" className="btn ml-auto" onClick={props.onNewFile}>
                  识别新文件
                </button>
              </>
            )}
          </div>
          <ProgressBar progress={jobProgress(job.donePages, job.totalPages)} />
          <JobNote job={job} />
        </div>
      )}
      {!job && <JobsUnderWay jobs={underWay} onOpen={props.onOpenJob} />}
      {!job && (
        <DropZone multiple filters={FILE_FILTERS} disabled={submitting} onFiles={props.onFiles}>
          <div className="drop-title">{submitting ? "正在提交…" : texts.drop}</div>
          <div className="drop-note">{texts.note}</div>
        </DropZone>
      )}
      {error && (
        <div className="empty-state">
          <p className="fail-text workspace-error">{error}</p>
        </div>
      )}
    </section>
  );
}
