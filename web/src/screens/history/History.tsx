import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText } from "../../api/bridge";
import { cancelJob, deleteJob, listJobs, retryJob } from "../../api/commands";
import type { JobSummary } from "../../api/types";
import { badgeClass, jobBadge, modeLabel, unreadableFile } from "../../components/jobState";
import { askConfirm, whenConfirmed } from "../../components/confirm";
import { confirmRetryJob } from "../../components/retryGuard";
import type { HistoryProps } from "../../shell/screenProps";
import {
  anyActive,
  createdText,
  DEFAULT_PAGE_SIZE,
  deleteQuestion,
  isFinished,
  isPageSize,
  kindLabel,
  matchJobs,
  PAGE_SIZES,
  pageOf,
  pagerText,
  progressPercent,
  REFRESH_MS,
  type PageSize,
} from "./historyLogic";
import { useMountedRef } from "../../components/screenHooks";
import "./history.css";

/**
 * The jobs of the data directory, loaded when the screen opens, on demand,
 * and every few seconds while one of them is still being read. Loads are
 * not serialised: whichever answer arrives last sets the list.
 */
function useJobList() {
  const [jobs, setJobs] = useState<readonly JobSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const mounted = useMountedRef();

  const load = useCallback(() => {
    listJobs()
      .then(
        (list) => {
          if (!mounted.current) return;
          setJobs(list);
          setLoadError(null);
        },
        (failure: unknown) => {
          if (mounted.current) setLoadError(errorText(failure));
        },
      )
      .finally(() => {
        if (mounted.current) setLoading(false);
      });
  }, [mounted]);

  useEffect(load, [load]);

  const active = anyActive(jobs);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(load, REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  return { jobs, loading, loadError, load };
}

/** The actions of a job's row; each tells its notice or failure, and a done one loads the list again. */
function jobActions({ onToast, onOpen }: HistoryProps, load: () => void): JobActions {
  const runAction = async (action: (id: string) => Promise<unknown>, id: string, notice: string) => {
    try {
      await action(id);
    } catch (failure) {
      onToast(errorText(failure));
      return;
    }
    onToast(notice);
    load();
  };
  return {
    open: (job) => onOpen(job.id, job.mode),
    cancel: (job) => void runAction(cancelJob, job.id, "已取消"),
    // A job whose pages are all done is read again as a whole: asked first, as deleting is.
    retry: (job) => whenConfirmed(confirmRetryJob(job), () => void runAction(retryJob, job.id, "已重新排队")),
    remove: (job) =>
      whenConfirmed(askConfirm(deleteQuestion(job.name)), () => void runAction(deleteJob, job.id, "已删除")),
  };
}

/** Every job of the data directory, newest first, with search, paging and the job actions. */
export function History({ onToast, onOpen }: HistoryProps) {
  const { jobs, loading, loadError, load } = useJobList();
  const [query, setQuery] = useState("");
  const [requestedPage, setRequestedPage] = useState(1);
  const [pageSize, setPageSize] = useState<PageSize>(DEFAULT_PAGE_SIZE);

  const matches = useMemo(() => matchJobs(jobs, query), [jobs, query]);
  const page = useMemo(() => pageOf(matches, requestedPage, pageSize), [matches, requestedPage, pageSize]);

  const actions = jobActions({ onToast, onOpen }, load);
  return (
    <section className="history-page">
      <HistoryHead
        count={matches.length}
        query={query}
        pageSize={pageSize}
        onQuery={(text) => {
          setQuery(text);
          setRequestedPage(1);
        }}
        onPageSize={(size) => {
          if (isPageSize(size)) setPageSize(size);
          setRequestedPage(1);
        }}
        onRefresh={load}
      />

      {loadError !== null && <div className="card history-error">无法读取历史记录：{loadError}</div>}

      {loading ? (
        <p className="muted history-loading">正在加载…</p>
      ) : matches.length === 0 ? (
        <NoJobs anyJob={jobs.length > 0} />
      ) : (
        <>
          <JobTable rows={page.rows} actions={actions} />
          {page.pageCount > 1 && <Pager page={page} onPage={setRequestedPage} />}
        </>
      )}
    </section>
  );
}

interface HistoryHeadProps {
  count: number;
  query: string;
  pageSize: PageSize;
  onQuery(text: string): void;
  onPageSize(size: number): void;
  onRefresh(): void;
}

function HistoryHead({ count, query, pageSize, onQuery, onPageSize, onRefresh }: HistoryHeadProps) {
  return (
    <header className="history-head">
      <h1>历史记录</h1>
      <span className="muted history-count">{count} 个任务</span>
      <div className="history-tools ml-auto">
        <label htmlFor="history-search" className="sr-only">
          搜索文件名
        </label>
        <input
          id="history-search"
          className="btn history-search"
          type="search"
          placeholder="搜索文件名"
          value={query}
          onChange={(event) => onQuery(event.target.value)}
        />
        <select
          className="btn"
          aria-label="每页条数"
          value={pageSize}
          onChange={(event) => onPageSize(Number(event.target.value))}
        >
          {PAGE_SIZES.map((entry) => (
            <option key={entry.size} value={entry.size}>
              {entry.label}
            </option>
          ))}
        </select>
        <button type="button" className="btn" onClick={onRefresh}>
          刷新
        </button>
      </div>
    </header>
  );
}

function NoJobs({ anyJob }: { anyJob: boolean }) {
  return (
    <div className="empty-state">
      {anyJob ? (
        <p>没有匹配的记录</p>
      ) : (
        <>
          <p>还没有识别记录</p>
          <p className="muted">从「木刻版」或「藏文书籍」上传文件开始</p>
        </>
      )}
    </div>
  );
}

interface JobActions {
  open(job: JobSummary): void;
  cancel(job: JobSummary): void;
  retry(job: JobSummary): void;
  remove(job: JobSummary): void;
}

function JobTable({ rows, actions }: { rows: readonly JobSummary[]; actions: JobActions }) {
  return (
    <div className="card history-table-card">
      <table className="table history-table">
        <thead>
          <tr>
            <th>文件名</th>
            <th style={{ width: 96 }}>入口</th>
            <th style={{ width: 64 }}>文件</th>
            <th style={{ width: 84 }}>状态</th>
            <th style={{ width: 120 }}>进度</th>
            <th style={{ width: 165 }}>创建时间</th>
            <th style={{ width: 200 }}>操作</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((job) => (
            <JobRow
              key={job.id}
              job={job}
              onOpen={() => actions.open(job)}
              onCancel={() => actions.cancel(job)}
              onRetry={() => actions.retry(job)}
              onDelete={() => actions.remove(job)}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

type JobPage = ReturnType<typeof pageOf>;

function Pager({ page, onPage }: { page: JobPage; onPage(page: number): void }) {
  return (
    <footer className="history-pager">
      <span className="muted">{pagerText(page)}</span>
      <div className="history-pager-buttons">
        <button
          type="button"
          className="btn"
          disabled={page.shownPage <= 1}
          onClick={() => onPage(Math.max(1, page.shownPage - 1))}
        >
          上一页
        </button>
        <span className="muted">
          {page.shownPage} / {page.pageCount}
        </span>
        <button
          type="button"
          className="btn"
          disabled={page.shownPage >= page.pageCount}
          onClick={() => onPage(Math.min(page.pageCount, page.shownPage + 1))}
        >
          下一页
        </button>
      </div>
    </footer>
  );
}

interface JobRowProps {
  job: JobSummary;
  onOpen(): void;
  onCancel(): void;
  onRetry(): void;
  onDelete(): void;
}

function JobRow({ job, onOpen, onCancel, onRetry, onDelete }: JobRowProps) {
  const badge = jobBadge(job);
  return (
    <tr>
      <td>
        <span className="history-name" title={job.name}>
          {job.name}
        </span>
      </td>
      <td className="muted">{modeLabel(job.mode)}</td>
      <td className="muted">{kindLabel(job.kind)}</td>
      <td>
        <span className={badgeClass(badge)} title={job.error ?? undefined}>
          {badge.label}
        </span>
      </td>
      <td>
        <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progressPercent(job.progress)}>
          <span style={{ width: `${progressPercent(job.progress)}%` }} />
        </div>
        <div className="muted history-pages">
          {job.donePages}/{job.totalPages}
        </div>
      </td>
      <td className="muted history-time">{createdText(job.createdAt)}</td>
      <td>
        <div className="history-actions">
          <button type="button" className="btn" onClick={onOpen}>
            查看
          </button>
          {isFinished(job.state) ? (
            // A file that cannot be read fails again whatever is retried.
            !unreadableFile(job) && (
              <button type="button" className="btn" onClick={onRetry}>
                重试
              </button>
            )
          ) : (
            <button type="button" className="btn" onClick={onCancel}>
              取消
            </button>
          )}
          <button type="button" className="btn btn-danger" disabled={job.state === "running"} onClick={onDelete}>
            删除
          </button>
        </div>
      </td>
    </tr>
  );
}
