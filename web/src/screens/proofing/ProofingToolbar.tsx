import type { ReactNode } from "react";
import type { JobRecord, PageResult } from "../../api/types";
import { badgeClass, exportBlocked, jobBadge } from "../../components/jobState";
import { ExportBar } from "../blocks/ExportBar";
import { pageRetryOffered, retryLabel, retryOffered, stepZoom, zoomLabel, type ProofingView } from "./proofingLogic";
import type { Pager } from "./usePager";

export interface ProofingToolbarProps {
  job: JobRecord;
  page: PageResult;
  pager: Pager;
  onGoTo(index: number): void;
  /** The job is queued or running. */
  active: boolean;
  /** The job's file cannot be read: nothing to retry. */
  unreadable: boolean;
  canCopy: boolean;
  onCopy(): void;
  onCancel?: () => void;
  onRetry?: () => void;
  onRetryPage?: (index: number) => void;
  retryingPage: number | null;
  onNewFile?: () => void;
  bookSlot?: ReactNode;
  zoom: number | null;
  onZoom(zoom: number): void;
  onFitWidth(): void;
  views: readonly { id: ProofingView; label: string }[];
  view: ProofingView;
  onView(view: ProofingView): void;
  onToast(text: string): void;
}

/** The proofing screen's two toolbar rows: the job, its pages and actions; then zoom, the text pane's view and export. */
export function ProofingToolbar(props: ProofingToolbarProps) {
  const { job, zoom, onZoom } = props;
  const badge = jobBadge(job);
  const blocked = exportBlocked(job);
  return (
    <div className="proofing-toolbar">
      <div className="proofing-toolbar-row">
        <strong className="proofing-filename" title={job.name}>
          {job.name}
        </strong>
        <span className={badgeClass(badge)}>{badge.label}</span>
        <PagerField page={props.page} count={job.pages.length} pager={props.pager} onGoTo={props.onGoTo} />
        <JobActions {...props} />
      </div>
      <div className="proofing-toolbar-row">
        <div className="proofing-zoom">
          <button type="button" className="btn" aria-label="缩小" onClick={() => onZoom(stepZoom(zoom, -0.1))}>
            {"\u2212"}
          </button>
          <span className="muted">{zoomLabel(zoom)}</span>
          <button type="button" className="btn" aria-label="放大" onClick={() => onZoom(stepZoom(zoom, 0.1))}>
            +
          </button>
          <button type="button" className="btn" onClick={props.onFitWidth}>
            适应宽度
          </button>
        </div>
        <div className="proofing-views" role="tablist" aria-label="右侧视图">
          {props.views.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              className="tab"
              aria-selected={props.view === tab.id}
              onClick={() => props.onView(tab.id)}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <div className="ml-auto">
          <ExportBar
            jobId={job.id}
            jobName={job.name}
            onToast={props.onToast}
            disabled={blocked !== null}
            disabledHint={blocked ?? undefined}
          />
        </div>
      </div>
    </div>
  );
}

function PagerField({ page, count, pager, onGoTo }: { page: PageResult; count: number; pager: Pager; onGoTo(index: number): void }) {
  return (
    <div className="proofing-pager">
      <button type="button" className="btn" aria-label="上一页" disabled={page.index <= 1} onClick={() => onGoTo(page.index - 1)}>
        {"\u2039"}
      </button>
      <label className="sr-only" htmlFor="proofing-page">
        页码
      </label>
      <input
        id="proofing-page"
        className="proofing-page-input"
        inputMode="numeric"
        value={pager.field}
        onChange={(event) => pager.setField(event.target.value)}
        onKeyDown={pager.onFieldKey}
        onBlur={pager.submitField}
      />
      <span className="muted">/ {count}</span>
      <button type="button" className="btn" aria-label="下一页" disabled={page.index >= count} onClick={() => onGoTo(page.index + 1)}>
        {"\u203a"}
      </button>
    </div>
  );
}

function JobActions({ job, page, active, unreadable, ...props }: ProofingToolbarProps) {
  return (
    <div className="proofing-actions">
      <button type="button" className="btn" disabled={!props.canCopy} onClick={props.onCopy}>
        复制本页
      </button>
      {active && props.onCancel && (
        <button type="button" className="btn btn-danger" onClick={props.onCancel}>
          取消
        </button>
      )}
      {!unreadable && retryOffered(job.state, job.pages) && props.onRetry && (
        <button type="button" className="btn" onClick={props.onRetry}>
          {retryLabel(job.state, job.pages)}
        </button>
      )}
      {!unreadable && props.onRetryPage && pageRetryOffered(page, job.state) && (
        <button
          type="button"
          className="btn"
          disabled={props.retryingPage !== null}
          onClick={() => props.onRetryPage?.(page.index)}
        >
          {props.retryingPage === page.index ? "排队中…" : "重试本页"}
        </button>
      )}
      {props.onNewFile && (
        <button type="button" className="btn" onClick={props.onNewFile}>
          识别新文件
        </button>
      )}
      {props.bookSlot}
    </div>
  );
}
