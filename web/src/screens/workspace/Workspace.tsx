import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { jobFollower } from "../../api/jobFollower";
import {
  attachJobs,
  cancelJob,
  getJob,
  listBooks,
  listJobs,
  retryJob,
  retryPage,
  submitJob,
} from "../../api/commands";
import type { JobRecord, PublicBook } from "../../api/types";
import { DropZone } from "../../components/DropZone";
import { jobStateLabel } from "../../components/jobState";
import { whenConfirmed } from "../../components/confirm";
import { confirmRetryJob, confirmRetryPage } from "../../components/retryGuard";
import type { WorkspaceProps } from "../../shell/screenProps";
import { Bench } from "../bench/Bench";
import { isActiveState, jobProgress, openingPageIndex } from "../bench/benchLogic";
import { ProgressBar } from "../bench/ProgressBar";
import { JobAnswerClock, startJobPoll } from "./jobPoll";
import { FILE_FILTERS, JOB_MISSING, MODE_TEXTS, noRecordNotice, offeredBooks, submitSequentially } from "./workspaceLogic";
import "./workspace.css";
import { useMountedRef } from "../../components/screenHooks";

/**
 * A recognition workspace: hands files to the program, then follows and
 * proofreads the job it shows. It owns that job; the bench only renders and
 * edits it.
 */
export function Workspace(props: WorkspaceProps) {
  const { mode, jobId, openPage, onToast } = props;
  const texts = MODE_TEXTS[mode];
  const [job, setJob] = useState<JobRecord | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retryingPage, setRetryingPage] = useState<number | null>(null);
  const [pageIndex, setPageIndex] = useState(1);
  const [books, setBooks] = useState<PublicBook[]>([]);
  const [focusJob, setFocusJob] = useState<string | null>(null);

  const latest = useRef(props);
  latest.current = props;
  // The id of the job on screen, known before the next drawing.
  const shownId = useRef<string | null>(null);
  const clock = useRef(new JobAnswerClock());
  const submittingRef = useRef(false);
  const mounted = useMountedRef();

  const show = (record: JobRecord | null) => {
    shownId.current = record?.id ?? null;
    setJob(record);
  };

  const showFromStart = (record: JobRecord) => {
    show(record);
    setPageIndex(openingPageIndex(record.pages, null));
    latest.current.onJobId(record.id);
  };

  // Opens the job the shell names. Remembering or consuming the job already
  // shown changes the prop without asking for another job, so nothing reloads.
  useEffect(() => {
    if (jobId === null || jobId === shownId.current) return;
    let dropped = false;
    getJob(jobId)
      .then(
        (record) => {
          if (dropped) return;
          show(record);
          setPageIndex(openingPageIndex(record.pages, openPage));
          latest.current.onJobId(record.id);
        },
        (failure: unknown) => {
          if (dropped) return;
          const text = errorText(failure);
          // The remembered job is gone: show the home as if none were remembered.
          if (text === JOB_MISSING && latest.current.onJobGone(jobId)) return;
          setError(text);
        },
      )
      // Once the workspace is gone the shell has dropped the request itself; a
      // late consume could only drop the request of the screen shown now.
      .finally(() => {
        if (mounted.current) latest.current.onConsume();
      });
    return () => {
      dropped = true;
    };
  }, [jobId, openPage, mounted]);

  const active = job !== null && isActiveState(job.state);

  useEffect(() => {
    if (job === null || !active) return;
    return startJobPoll({
      jobId: job.id,
      // Asks with the version it holds: an unchanged job moves no record.
      fetchJob: jobFollower(),
      onJob: show,
      onTick: () => latest.current.onAccountRefresh(),
      clock: clock.current,
    });
    // Restarted only when the job's id or state changes, not with every copy.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the id and the state decide
  }, [job?.id, job?.state, active]);

  const lastState = useRef<string | null>(null);
  useEffect(() => {
    const state = job?.state ?? null;
    const previous = lastState.current;
    lastState.current = state;
    if (previous !== null && isActiveState(previous) && state !== null && !isActiveState(state)) {
      latest.current.onAccountRefresh();
    }
  }, [job?.state]);

  useEffect(() => {
    let dropped = false;
    listBooks(true).then(
      (list) => {
        if (!dropped) setBooks(list);
      },
      () => {
        if (!dropped) setBooks([]);
      },
    );
    return () => {
      dropped = true;
    };
  }, [job?.id]);

  const reopenNewest = async () => {
    try {
      const newest = (await listJobs()).find((summary) => summary.mode === mode);
      if (!newest) {
        onToast(noRecordNotice(mode));
        return;
      }
      showFromStart(await getJob(newest.id));
    } catch {
      // Nothing changes and nothing is said.
    }
  };

  const submit = async (paths: string[]) => {
    if (paths.length === 0 || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError(null);
    try {
      const { ids, failures } = await submitSequentially(paths, (path) => submitJob(path, mode));
      if (ids.length === 0) {
        setError(failures.join("\n"));
        return;
      }
      const first = await getJob(ids[0]);
      // The drop zone that had the focus is gone: the focus goes to the bench's text.
      setFocusJob(first.id);
      showFromStart(first);
      if (ids.length > 1) onToast(`已排队 ${ids.length} 个任务，正在识别第一个`);
      if (failures.length > 0) onToast(`${failures.length} 个文件未能提交`);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  const reload = async (id: string) => show(await getJob(id));

  // Cancel and retry: the command, its notice, then the job as it now stands;
  // a failure of either step is told with the action's prefix.
  const actOnJob = async (command: (id: string) => Promise<unknown>, notice: string, failurePrefix: string) => {
    if (!job) return;
    const id = job.id;
    try {
      await command(id);
      onToast(notice);
      await reload(id);
    } catch (failure) {
      onToast(`${failurePrefix}${errorText(failure)}`);
    }
  };
  const cancel = () => actOnJob(cancelJob, "已取消", "取消失败：");
  const retry = () => {
    if (!job) return;
    whenConfirmed(confirmRetryJob(job), () => void actOnJob(retryJob, "已重新排队", "重试失败："));
  };

  const retryOnePage = async (index: number) => {
    if (!job) return;
    const id = job.id;
    const answer = confirmRetryPage({ index, edited: job.pages.find((p) => p.index === index)?.edited });
    if (answer !== true && !(await answer)) return;
    setRetryingPage(index);
    try {
      await retryPage(id, index);
      onToast(`第 ${index} 页已重新排队`);
      await reload(id);
    } catch (failure) {
      onToast(`重试失败：${errorText(failure)}`);
    } finally {
      setRetryingPage(null);
    }
  };

  const newFile = () => {
    if (!job) return;
    show(null);
    latest.current.onDirtyChange(false);
    latest.current.onJobId(null);
  };

  // Answers of text and block saves. One for a job no longer shown is dropped;
  // polls sent before it was applied may carry the older text and are dropped too.
  const replaceFromSave = (record: JobRecord) => {
    if (record.id !== shownId.current) return;
    clock.current.saveApplied();
    show(record);
  };

  const attach = async (bookId: string) => {
    if (!job) return;
    try {
      await attachJobs(bookId, [job.id]);
      onToast("已加入书库");
      setBooks(await listBooks(true));
    } catch (failure) {
      onToast(errorText(failure));
    }
  };

  const offered = offeredBooks(books, job?.id ?? null, mode);
  const bookSlot =
    offered.length > 0 ? (
      <div className="bench-book">
        <label className="sr-only" htmlFor="bench-book-select">
          加入书库
        </label>
        <select
          id="bench-book-select"
          className="btn"
          value=""
          onChange={(event) => {
            if (event.target.value) void attach(event.target.value);
          }}
        >
          <option value="">加入书库…</option>
          {offered.map((book) => (
            <option key={book.id} value={book.id}>
              {book.title}
            </option>
          ))}
        </select>
      </div>
    ) : undefined;

  if (job && job.pages.length > 0) {
    return (
      <>
        {error && (
          <div className="empty-state banner">
            <p className="fail-text workspace-error">{error}</p>
          </div>
        )}
        <Bench
          job={job}
          pageIndex={pageIndex}
          onPageIndex={setPageIndex}
          onReplace={replaceFromSave}
          onToast={onToast}
          onRetryPage={(index) => void retryOnePage(index)}
          retryingPage={retryingPage}
          onCancel={() => void cancel()}
          onRetry={retry}
          onNewFile={newFile}
          onDirtyChange={props.onDirtyChange}
          bookSlot={bookSlot}
          focusText={focusJob === job.id}
        />
      </>
    );
  }

  return (
    <section className="workspace-home">
      <div className="page-head">
        <h1>{texts.title}</h1>
        <span className="muted">{texts.lead}</span>
        <button type="button" className="btn ml-auto" onClick={() => void reopenNewest()}>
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
                <button type="button" className="btn ml-auto" onClick={() => void cancel()}>
                  取消
                </button>
              </>
            ) : (
              <>
                <span className="muted">{jobStateLabel(job.state)}</span>
                <button type="button" className="btn ml-auto" onClick={newFile}>
                  识别新文件
                </button>
              </>
            )}
          </div>
          <ProgressBar progress={jobProgress(job.donePages, job.totalPages)} />
          {!active && job.error && <p className="fail-text">{job.error}</p>}
        </div>
      )}
      {!job && (
        <DropZone multiple filters={FILE_FILTERS} disabled={submitting} onFiles={(paths) => void submit(paths)}>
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
