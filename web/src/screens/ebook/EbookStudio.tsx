import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { jobFollower } from "../../api/jobFollower";
import { cancelJob, exportJobEbook, getJob, pageImage, retryJob, retryPage, submitJob } from "../../api/commands";
import { openPath, saveDialog } from "../../api/shell";
import type { JobRecord, OcrMode } from "../../api/types";
import { DropZone } from "../../components/DropZone";
import { confirmRetryJob, confirmRetryPage } from "../../components/retryGuard";
import { useBusyAction } from "../../components/screenHooks";
import type { EbookStudioProps } from "../../shell/screenProps";
import { BooksLibrary } from "../books/BooksLibrary";
import {
  ENTRIES,
  FORMATS,
  IMAGE_RETRY_MS,
  PDF_FILTERS,
  baseName,
  currentPage,
  ebookTitle,
  exportLabel,
  firstPdf,
  folderOf,
  formatChoice,
  isActive,
  keptPageNumber,
  pageCount,
  progressPercent,
  retryNotice,
  startFollowing,
  stateText,
  unfinishedPages,
  withSummary,
  type StudioFormat,
  type StudioTab,
} from "./ebookLogic";
import { PercentBar } from "./PercentBar";
import "./ebook.css";

interface ShownImage {
  jobId: string;
  index: number;
  url: string;
}

/**
 * One scanned PDF to one e-book, in four steps; the second tab holds the
 * books library. The followed job, the fields and the timers live here, so
 * they stay while the library tab is shown.
 */
export function EbookStudio({ onToast, onOpen }: EbookStudioProps) {
  const [tab, setTab] = useState<StudioTab>("convert");
  const [entry, setEntry] = useState<OcrMode>("books");
  const [format, setFormat] = useState<StudioFormat>("epub");
  const [title, setTitle] = useState("");
  const [job, setJob] = useState<JobRecord | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const { busy: submitting, busyRef: submittingRef, run: runSubmission } = useBusyAction(setAlert);
  const { busy: exporting, busyRef: exportingRef, run: runExport } = useBusyAction(setAlert);
  const [pageNumber, setPageNumber] = useState(1);
  const [image, setImage] = useState<ShownImage | null>(null);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  // Bumped to ask for a missing page image again.
  const [imageAttempt, setImageAttempt] = useState(0);

  // The id of the followed job, known before the next drawing: answers for
  // another job are dropped.
  const followedId = useRef<string | null>(null);

  const active = isActive(job);
  const done = job?.state === "done";
  const unfinished = unfinishedPages(job);
  const page = currentPage(job, pageNumber);
  const progress = progressPercent(job);

  const follow = (record: JobRecord, page: number) => {
    followedId.current = record.id;
    setJob(record);
    setPageNumber(page);
  };

  const receive = (record: JobRecord) => {
    if (record.id !== followedId.current) return;
    setJob(record);
    setPageNumber((current) => keptPageNumber(record, current));
  };

  useEffect(() => {
    if (!job || !active) return;
    return startFollowing({
      jobId: job.id,
      // Asks with the version it holds: an unchanged job moves no record.
      fetchJob: jobFollower(),
      onJob: receive,
      onError: (error) => setAlert(errorText(error)),
    });
    // Restarted only when another job is followed or the job starts or stops
    // being active, not with every copy.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the id and the state decide
  }, [job?.id, active]);

  // A page that is not rendered yet has no image: while the job runs it is
  // asked for again shortly, and once more when the job has finished.
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    if (!active) setImageAttempt((n) => n + 1);
  }, [active]);

  const shownImage = image && page && image.jobId === job?.id && image.index === page.index ? image.url : null;
  const imageShown = shownImage !== null;

  useEffect(() => {
    if (!job || !page) {
      setImage(null);
      return;
    }
    if (imageShown) return;
    const jobId = job.id;
    const index = page.index;
    let dropped = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      pageImage(jobId, index).then(
        (url) => {
          if (!dropped) setImage({ jobId, index, url });
        },
        () => {
          if (dropped) return;
          setImage(null);
          if (activeRef.current) retry = setTimeout(attempt, IMAGE_RETRY_MS);
        },
      );
    };
    attempt();
    return () => {
      dropped = true;
      clearTimeout(retry);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the page shown and a new attempt decide, not each copy of the job
  }, [job?.id, page?.index, imageAttempt]);

  const putIn = async (paths: string[]) => {
    const path = firstPdf(paths);
    if (path === null) {
      onToast("请放入一份 PDF");
      return;
    }
    if (submittingRef.current) return;
    await runSubmission(async () => {
      setExportedPath(null);
      const summary = await submitJob(path, entry);
      setTitle((typed) => (typed.trim() === "" ? baseName(path) : typed));
      const record = await getJob(summary.id);
      follow(record, record.pages[0]?.index ?? 1);
      onToast("已开始识别，完成后即可导出电子书");
    });
  };

  const cancel = async () => {
    if (!job) return;
    const id = job.id;
    try {
      const summary = await cancelJob(id);
      if (followedId.current === id) setJob((current) => (current ? withSummary(current, summary) : current));
    } catch (error) {
      onToast(`取消失败：${errorText(error)}`);
    }
  };

  const retryAll = async () => {
    if (!job || !(await confirmRetryJob(job))) return;
    const count = unfinished.length;
    try {
      const summary = await retryJob(job.id);
      const record = await getJob(summary.id);
      follow(record, keptPageNumber(record, pageNumber));
      onToast(retryNotice(count));
    } catch (error) {
      onToast(`重试失败：${errorText(error)}`);
    }
  };

  const retryOne = async (index: number) => {
    if (!job || !(await confirmRetryPage({ index, edited: job.pages.find((p) => p.index === index)?.edited }))) return;
    try {
      await retryPage(job.id, index);
      const record = await getJob(job.id);
      follow(record, keptPageNumber(record, index));
      onToast(`第 ${index} 页已重新排队`);
    } catch (error) {
      onToast(`重试失败：${errorText(error)}`);
    }
  };

  const exportEbook = async () => {
    if (!job || !done || exportingRef.current) return;
    const chosen = formatChoice(format);
    const bookTitle = ebookTitle(title, job.name);
    let path: string | null;
    try {
      path = await saveDialog({
        defaultPath: `${bookTitle}.${chosen.extension}`,
        filters: [{ name: chosen.label, extensions: [chosen.extension] }],
      });
    } catch (error) {
      setAlert(errorText(error));
      return;
    }
    if (path === null) return;
    await runExport(async () => {
      const result = await exportJobEbook(job.id, chosen.format, path, bookTitle);
      setExportedPath(result.path);
      onToast(`已生成 ${result.filename}`);
    });
  };

  const showExported = async () => {
    if (exportedPath === null) return;
    try {
      await openPath(folderOf(exportedPath));
    } catch (error) {
      onToast(errorText(error));
    }
  };

  return (
    <div className="ebook-shell">
      <div className="ebook-switch" role="tablist" aria-label="电子书">
        <button type="button" role="tab" className="tab" aria-selected={tab === "convert"} onClick={() => setTab("convert")}>
          单份 PDF
        </button>
        <button type="button" role="tab" className="tab" aria-selected={tab === "library"} onClick={() => setTab("library")}>
          多册书库
        </button>
      </div>
      {tab === "library" ? (
        <BooksLibrary onToast={onToast} onOpen={onOpen} />
      ) : (
        <div className="ebook-studio">
          <header className="ebook-hero">
            <div className="ebook-kicker">PDF → 电子书</div>
            <h1>把扫描 PDF 做成可阅读的 EPUB</h1>
            <p className="muted">拖入一份 PDF，本机识别，预览页文，再导出。多册、封面和目录切到「多册书库」。</p>
          </header>

          <div className="ebook-grid">
            <section className="card ebook-source">
              <h2>1. 放入 PDF</h2>
              <ChoiceCards
                className="ebook-modes"
                label="识别方式"
                name="ebook-mode"
                choices={ENTRIES.map((choice) => ({ ...choice, value: choice.mode }))}
                selected={entry}
                onPick={setEntry}
              />
              <DropZone filters={PDF_FILTERS} disabled={submitting || active} onFiles={(paths) => void putIn(paths)}>
                <div className="ebook-drop-title">把 PDF 拖到这里，或点选文件</div>
                <div className="muted">一次一份。识别在本机完成。</div>
              </DropZone>
            </section>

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
                  <PercentBar percent={progress} />
                  {job.error && <p className="fail-text">{job.error}</p>}
                  {!active && unfinished.length > 0 && (
                    <div className="ebook-unfinished">
                      <span className="muted">未成功页码（点击跳转）：</span>
                      {unfinished.map((p) => (
                        <button
                          key={p.index}
                          type="button"
                          className="ebook-page-chip"
                          title={p.error || "未识别成功，点击查看或重试"}
                          onClick={() => setPageNumber(p.index)}
                        >
                          第 {p.index} 页
                        </button>
                      ))}
                    </div>
                  )}
                  <div className="ebook-actions">
                    {active && (
                      <button type="button" className="btn" onClick={() => void cancel()}>
                        取消
                      </button>
                    )}
                    {!active && (job.state === "failed" || unfinished.length > 0) && (
                      <button type="button" className="btn btn-primary" onClick={() => void retryAll()}>
                        {unfinished.length > 0 ? `重试未成功页（${unfinished.length} 页）` : "重试"}
                      </button>
                    )}
                    <button type="button" className="btn" onClick={() => onOpen(job.id, job.mode, page?.index ?? 1)}>
                      进入校对工作台
                    </button>
                  </div>
                </>
              )}
            </section>
          </div>

          {job && page && (
            <section className="card ebook-preview">
              <div className="ebook-preview-head">
                <h2>3. 预览</h2>
                <div className="ebook-pager">
                  {!active && page.state !== "done" && (
                    <button type="button" className="btn btn-primary" onClick={() => void retryOne(page.index)}>
                      重试第 {page.index} 页
                    </button>
                  )}
                  <button
                    type="button"
                    className="btn"
                    disabled={pageNumber <= 1}
                    onClick={() => setPageNumber((n) => Math.max(1, n - 1))}
                  >
                    上一页
                  </button>
                  <span className="ebook-page-count">
                    {page.index} / {pageCount(job)}
                  </span>
                  <button
                    type="button"
                    className="btn"
                    disabled={pageNumber >= pageCount(job)}
                    onClick={() => setPageNumber((n) => n + 1)}
                  >
                    下一页
                  </button>
                </div>
              </div>
              <div className="ebook-split">
                <div className="ebook-scan">
                  {shownImage ? (
                    <img src={shownImage} alt={`第 ${page.index} 页`} />
                  ) : (
                    <p className="muted">页面图尚未生成</p>
                  )}
                </div>
                <div className="ebook-text" lang="bo">
                  {page.text.trim() !== "" ? (
                    page.text.trim()
                  ) : (
                    <span className="muted">{active ? "本页还在识别…" : "这一页没有文字"}</span>
                  )}
                </div>
              </div>
            </section>
          )}

          <section className="card ebook-export">
            <h2>4. 导出电子书</h2>
            <label className="ebook-title">
              <span className="muted">书名</span>
              <input
                className="btn"
                value={title}
                placeholder="阅读器里显示的书名"
                onChange={(event) => setTitle(event.target.value)}
              />
            </label>
            <ChoiceCards
              className="ebook-formats"
              label="导出格式"
              name="ebook-format"
              choices={FORMATS.map((choice) => ({ ...choice, value: choice.format }))}
              selected={format}
              onPick={setFormat}
            />
            <div className="ebook-actions">
              <button type="button" className="btn btn-primary" disabled={!done || exporting} onClick={() => void exportEbook()}>
                {exportLabel(exporting, done, format)}
              </button>
              {exportedPath !== null && (
                <button type="button" className="btn" onClick={() => void showExported()}>
                  打开所在文件夹
                </button>
              )}
            </div>
            <p className="muted">EPUB 内嵌藏文字体。双层 PDF 保留原页图并加上可检索文字。未完成的任务不能导出。</p>
          </section>

          {alert !== null && (
            <p className="fail-text ebook-alert" role="alert">
              {alert}
            </p>
          )}
        </div>
      )}
    </div>
  );
}

interface ChoiceCardsProps<T extends string> {
  className: string;
  label: string;
  name: string;
  choices: readonly { value: T; label: string; hint: string }[];
  selected: T;
  onPick: (value: T) => void;
}

/** A radio group drawn as cards; the radio itself is hidden but keeps the keys. */
function ChoiceCards<T extends string>({ className, label, name, choices, selected, onPick }: ChoiceCardsProps<T>) {
  return (
    <div className={className} role="radiogroup" aria-label={label}>
      {choices.map((choice) => (
        <label key={choice.value} className={choice.value === selected ? "ebook-choice is-on" : "ebook-choice"}>
          <input
            type="radio"
            name={name}
            className="sr-only"
            value={choice.value}
            checked={choice.value === selected}
            onChange={() => onPick(choice.value)}
          />
          <strong>{choice.label}</strong>
          <span className="muted">{choice.hint}</span>
        </label>
      ))}
    </div>
  );
}
