import type { JobRecord } from "../../api/types";
import { JobNote } from "../../components/JobNote";
import { progressPercent, stateText } from "./ebookLogic";
import { PercentBar } from "../../components/PercentBar";

export interface EbookProgressProps {
  job: JobRecord | null;
  active: boolean;
  /** The pages not done. */
  unfinished: JobRecord["pages"];
  onShowPage(index: number): void;
  onCancel(): void;
  onRetryAll(): void;
  /** Opens the job in the proofing screen. */
  onProofread(job: JobRecord): void;
}

/** Step 2: the job's progress, its unfinished pages and what can be done with it. */
export function EbookProgress({ job, active, unfinished, ...props }: EbookProgressProps) {
  return (
    <section className="card ebook-progress">
      <h2>2. 识别进度</h2>
      {!job ? (
        <p className="muted">还没有任务。放入 PDF 后会显示页数和进度。</p>
      ) : (
        <>
          <strong className="ebook-job-name">{job.name}</strong>
          <p className="muted">
            {stateText(job)} · {job.donePages}/{job.totalPages === 0 ? "?" : job.totalPages} 页
          </p>
          <PercentBar percent={progressPercent(job)} />
          <JobNote job={job} />
          {!active && unfinished.length > 0 && (
            <div className="ebook-unfinished">
              <span className="muted">未成功页码（点击跳转）：</span>
              {unfinished.map((p) => (
                <button
                  key={p.index}
                  type="button"
                  className="ebook-page-chip"
                  title={p.error || "未识别成功，点击查看或重试"}
                  onClick={() => props.onShowPage(p.index)}
                >
                  第 {p.index} 页
                </button>
              ))}
            </div>
          )}
          <div className="ebook-actions">
            {active && (
              <button type="button" className="btn" onClick={props.onCancel}>
                取消
              </button>
            )}
            {!active && (job.state === "failed" || unfinished.length > 0) && (
              <button type="button" className="btn btn-primary" onClick={props.onRetryAll}>
                {unfinished.length > 0 ? `重试未成功页（${unfinished.length} 页）` : "重试"}
              </button>
            )}
            <button type="button" className="btn" onClick={() => props.onProofread(job)}>
              进入校对工作台
            </button>
          </div>
        </>
      )}
    </section>
  );
}
