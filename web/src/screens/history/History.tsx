import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText } from "../../api/bridge";
import { cancelJob, deleteJob, listJobs, retryJob } from "../../api/commands";
import type { JobSummary } from "../../api/types";
import { jobStateLabel, unreadableFile } from "../../components/jobState";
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
  modeLabel,
  PAGE_SIZES,
  pageOf,
  pagerText,
  progressPercent,
  REFRESH_MS,
  type PageSize,
} from "./historyLogic";
import "./history.css";
import { useMountedRef } from "../../components/screenHooks";

/** Every job of the data directory, newest first, with search, paging and the job actions. */
export function History({ onToast, onOpen }: HistoryProps) {
  const [jobs, setJobs] = useState<readonly JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [requestedPage, setRequestedPage] = useState(1);
  const [pageSize, setPageSize] = useState<PageSize>(DEFAULT_PAGE_SIZE);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);

  const mounted = useMountedRef();

  // Loads are not serialised: whichever answer arrives last sets the list.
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

  const matches = useMemo(() => matchJobs(jobs, query), [jobs, query]);
  const page = useMemo(() => pageOf(matches, requestedPage, pageSize), [matches, requestedPage, pageSize]);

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

  // A job whose pages are all done is read again as a whole: asked first, as deleting is.
  const retry = (job: JobSummary) => {
    whenConfirmed(confirmRetryJob(job), () => void runAction(retryJob, job.id, "已重新排队"));
  };

  const remove = (job: JobSummary) => {
    whenConfirmed(askConfirm(deleteQuestion(job.name)), () => void runAction(deleteJob, job.id, "已删除"));
  };

  return (
    <section className="history-page">
      <header className="history-head">
        <h1>历史记录</h1>
        <span className="muted history-count">{matches.length} 个任务</span>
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
            onChange={(event) => {
              setQuery(event.target.value);
              setRequestedPage(1);
            }}
          />
          <select
            className="btn"
            aria-label="每页条数"
            value={pageSize}
            onChange={(event) => {
              const size = Number(event.target.value);
              if (isPageSize(size)) setPageSize(size);
              setRequestedPage(1);
            }}
          >
            {PAGE_SIZES.map((entry) => (
              <option key={entry.size} value={entry.size}>
                {entry.label}
              </option>
            ))}
          </select>
          <button type="button" className="btn" onClick={load}>
            刷新
          </button>
        </div>
      </header>

      {loadError !== null && <div className="card history-error">无法读取历史记录：{loadError}</div>}

      {loading ? (
        <p className="muted history-loading">正在加载…</p>
      ) : matches.length === 0 ? (
        <div className="empty-state">
          {jobs.length === 0 ? (
            <>
              <p>还没有识别记录</p>
              <p className="muted">从「木刻版」或「藏文书籍」上传文件开始</p>
            </>
          ) : (
            <p>没有匹配的记录</p>
          )}
        </div>
      ) : (
        <>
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
                {page.rows.map((job) => (
                  <JobRow
                    key={job.id}
                    job={job}
                    onOpen={() => onOpen(job.id, job.mode)}
                    onCancel={() => void runAction(cancelJob, job.id, "已取消")}
                    onRetry={() => retry(job)}
                    onDelete={() => remove(job)}
                  />
                ))}
              </tbody>
            </table>
          </div>
          {page.pageCount > 1 && (
            <footer className="history-pager">
              <span className="muted">{pagerText(page)}</span>
              <div className="history-pager-buttons">
                <button
                  type="button"
                  className="btn"
                  disabled={page.shownPage <= 1}
                  onClick={() => setRequestedPage(Math.max(1, page.shownPage - 1))}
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
                  onClick={() => setRequestedPage(Math.min(page.pageCount, page.shownPage + 1))}
                >
                  下一页
                </button>
              </div>
            </footer>
          )}
        </>
      )}
    </section>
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
  const badgeClass = job.state === "done" ? "badge done" : job.state === "failed" ? "badge failed" : "badge";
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
        <span className={badgeClass} title={job.error ?? undefined}>
          {jobStateLabel(job.state)}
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
            !unreadableFile(job.state, job.error) && (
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
