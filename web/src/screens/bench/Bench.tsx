import {
  useCallback,
  useEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { errorText } from "../../api/bridge";
import { savePageText } from "../../api/commands";
import { writeClipboardText } from "../../api/shell";
import type { JobRecord } from "../../api/types";
import { jobStateLabel } from "../../components/jobState";
import { whenConfirmed } from "../../components/confirm";
import { confirmLeave } from "../../components/unsavedGuard";
import { PechaView } from "../../print/PechaView";
import { BlockEditor } from "../blocks/BlockEditor";
import { blockList } from "../blocks/blocks";
import { ExportBar } from "../blocks/ExportBar";
import { StructuredView } from "../blocks/StructuredView";
import {
  centringOffset,
  currentPage,
  fitWidthZoom,
  hasPage,
  imageSpans,
  isActiveState,
  jobProgress,
  nearestBlock,
  neverRecognised,
  pageCopyText,
  pageRetryOffered,
  parsePageField,
  retryLabel,
  retryOffered,
  secondsLeft,
  stepZoom,
  timeLeftText,
  unreadableFile,
  type ProgressMark,
  syncOn,
  unsuccessfulPages,
  zoomLabel,
  type Span,
} from "./benchLogic";
import { BenchSplitter } from "./BenchSplitter";
import { rememberedSplit, splitAxis, splitTracks, type SplitAxis } from "./benchSplit";
import { PageImagePane } from "./PageImagePane";
import { PageTextEditor } from "./pageTextEditor";
import { ProgressBar } from "./ProgressBar";
import { Thumbnails } from "./Thumbnails";
import "./bench.css";

export type BenchView = "proof" | "pecha" | "markdown";

export interface BenchProps {
  job: JobRecord;
  pageIndex: number;
  onPageIndex(index: number): void;
  /** Replaces the workspace's job with the answer of a text or block save. */
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
  onRetryPage?: (index: number) => void;
  retryingPage: number | null;
  onCancel?: () => void;
  onRetry?: () => void;
  onNewFile?: () => void;
  onDirtyChange(unsaved: boolean): void;
  bookSlot?: ReactNode;
  /** The job was just submitted from the keyboard's reach: the text pane takes the focus. */
  focusText?: boolean;
}

type ScrollLock = null | "image" | "text";

/** Where an element of a scrolling pane lies within the pane's scrolled content. */
function spanWithin(pane: HTMLElement, element: Element): { start: number; size: number } {
  const paneTop = pane.getBoundingClientRect().top;
  const box = element.getBoundingClientRect();
  return { start: box.top - paneTop + pane.scrollTop, size: box.height };
}

function isEditingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "TEXTAREA" || tag === "INPUT" || tag === "SELECT" || target.isContentEditable;
}

export function Bench(props: BenchProps) {
  const { job, onToast } = props;
  const pages = job.pages;
  const page = currentPage(pages, props.pageIndex) ?? pages[0];
  const blocks = blockList(page.lines);
  const dimensions = page.dimensions ?? null;
  const sync = syncOn(blocks, dimensions);
  const active = isActiveState(job.state);
  const unsuccessful = unsuccessfulPages(pages);
  const unreadable = unreadableFile(job.state, job.error);

  const [activeBlock, setActiveBlock] = useState<string | null>(null);
  const [zoom, setZoom] = useState<number | null>(null);
  const [view, setView] = useState<BenchView>("proof");
  const [blockEditing, setBlockEditing] = useState(false);
  const [pageField, setPageField] = useState(String(page.index));
  const axis = splitAxis(dimensions);
  const [shares, setShares] = useState<Record<SplitAxis, number | null>>(() => ({
    row: rememberedSplit("row"),
    column: rememberedSplit("column"),
  }));

  // The callbacks of the workspace change with every drawing; the editor and
  // the listeners below read the latest ones through this ref.
  const latest = useRef(props);
  latest.current = props;

  const [editor] = useState(
    () =>
      new PageTextEditor<JobRecord>({
        save: ({ jobId, page: index, text }) => savePageText(jobId, index, text),
        onSaved: (record) => latest.current.onReplace(record),
        onFailure: (error) => latest.current.onToast(`保存失败：${errorText(error)}`),
      }),
  );
  const textState = useSyncExternalStore(editor.subscribe, editor.getState);
  const unsaved = textState.dirty || blockEditing;

  useEffect(() => {
    editor.resume();
    return () => editor.dispose();
  }, [editor]);

  useEffect(() => {
    editor.show(job.id, page.index, page.text ?? "");
  }, [editor, job.id, page.index, page.text]);

  useEffect(() => {
    latest.current.onDirtyChange(unsaved);
  }, [unsaved]);

  // Another job starts with a fresh view; page changes keep zoom and view.
  const [shownJob, setShownJob] = useState(job.id);
  if (shownJob !== job.id) {
    setShownJob(job.id);
    setActiveBlock(null);
    setZoom(null);
    setView("proof");
  }

  useEffect(() => {
    setPageField(String(page.index));
  }, [job.id, page.index]);

  const goTo = (index: number) => {
    if (index === page.index || !hasPage(pages, index)) return;
    if (!unsaved) {
      props.onPageIndex(index);
      return;
    }
    whenConfirmed(confirmLeave(true), () => {
      editor.discard(page.text ?? "");
      setBlockEditing(false);
      latest.current.onPageIndex(index);
    });
  };
  const goToRef = useRef(goTo);
  goToRef.current = goTo;
  // The same function across drawings, so the thumbnails need not be redrawn.
  const selectPage = useCallback((index: number) => goToRef.current(index), []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      if (event.defaultPrevented || isEditingTarget(event.target) || isEditingTarget(document.activeElement)) return;
      event.preventDefault();
      const current = currentPage(latest.current.job.pages, latest.current.pageIndex);
      if (current) goToRef.current(current.index + (event.key === "ArrowLeft" ? -1 : 1));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const submitPageField = () => {
    const wanted = parsePageField(pageField);
    if (wanted !== null) goTo(wanted);
    setPageField(String(page.index));
  };
  const onPageFieldKey = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submitPageField();
    }
  };

  const newFile = () => {
    if (!props.onNewFile) return;
    whenConfirmed(confirmLeave(unsaved), () => {
      editor.discard(page.text ?? "");
      setBlockEditing(false);
      latest.current.onNewFile?.();
    });
  };

  const copyPage = async () => {
    try {
      await writeClipboardText(pageCopyText(blocks, textState.working));
      onToast("已复制本页");
    } catch (error) {
      onToast(`复制失败：${errorText(error)}`);
    }
  };

  // Panes and the scroll synchronisation between them.
  const imagePane = useRef<HTMLDivElement>(null);
  const resultPane = useRef<HTMLDivElement>(null);
  const thumbs = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const image = useRef<HTMLImageElement>(null);
  const lock = useRef<ScrollLock>(null);

  const releaseLock = () => {
    requestAnimationFrame(() => {
      lock.current = null;
    });
  };

  const textSpans = (pane: HTMLElement): Span[] =>
    blocks.map((block) => {
      const element = pane.querySelector(`[data-block="${CSS.escape(block.id)}"]`);
      if (!element) return { id: block.id, start: 0, end: 0 };
      const { start, size } = spanWithin(pane, element);
      return { id: block.id, start, end: start + size };
    });

  const onImageScroll = () => {
    const pane = imagePane.current;
    const result = resultPane.current;
    const img = image.current;
    if (!sync || !dimensions || lock.current === "text" || !pane || !result || !img) return;
    const offset = spanWithin(pane, img).start;
    const spans = imageSpans(blocks, dimensions.height, img.getBoundingClientRect().height).map((span) => ({
      ...span,
      start: span.start + offset,
      end: span.end + offset,
    }));
    const id = nearestBlock(spans, pane.scrollTop, pane.scrollTop + pane.clientHeight);
    if (id === null) return;
    setActiveBlock(id);
    lock.current = "image";
    const element = result.querySelector(`[data-block="${CSS.escape(id)}"]`);
    if (element) {
      const { start, size } = spanWithin(result, element);
      result.scrollTop = centringOffset(result.clientHeight, start, size);
    }
    releaseLock();
  };

  const onResultScroll = () => {
    const pane = imagePane.current;
    const result = resultPane.current;
    const img = image.current;
    if (!sync || !dimensions || lock.current === "image" || !pane || !result) return;
    const id = nearestBlock(textSpans(result), result.scrollTop, result.scrollTop + result.clientHeight);
    if (id === null) return;
    setActiveBlock(id);
    lock.current = "text";
    const span = img ? imageSpans(blocks, dimensions.height, img.getBoundingClientRect().height).find((s) => s.id === id) : undefined;
    if (span && img) {
      const offset = spanWithin(pane, img).start;
      pane.scrollTop = centringOffset(pane.clientHeight, span.start + offset, span.end - span.start);
    }
    releaseLock();
  };

  useEffect(() => {
    if (props.focusText) resultPane.current?.focus();
  }, [props.focusText, job.id]);

  const onPageShown = useCallback(() => {
    imagePane.current?.scrollTo?.({ top: 0 });
    resultPane.current?.scrollTo?.({ top: 0 });
    const thumb = thumbs.current?.querySelector(".bench-thumb.is-current");
    thumb?.scrollIntoView?.({ block: "nearest" });
  }, []);

  const fitWidth = () => {
    const pane = imagePane.current;
    if (!pane) return;
    const fitted = fitWidthZoom(pane.clientWidth, dimensions?.width);
    if (fitted !== null) setZoom(fitted);
  };

  // The pace of a running job, as watched from here: the first look and the time left.
  const watched = useRef<{ jobId: string; first: ProgressMark } | null>(null);
  const [left, setLeft] = useState<number | null>(null);
  useEffect(() => {
    if (!active) {
      watched.current = null;
      setLeft(null);
      return;
    }
    const mark = { at: Date.now(), done: job.donePages };
    if (watched.current?.jobId !== job.id || mark.done < watched.current.first.done) {
      watched.current = { jobId: job.id, first: mark };
    }
    setLeft(secondsLeft(watched.current.first, mark, job.totalPages));
  }, [active, job.id, job.donePages, job.totalPages]);

  const progress = jobProgress(job.donePages, job.totalPages);
  const showProgress = active || !!job.error || unsuccessful.length > 0;
  const resultStatus =
    view === "pecha"
      ? "经页预览"
      : view === "markdown"
        ? "结构化阅读"
        : blocks.length > 0
          ? `${blocks.length} 块 · 点击修改`
          : textState.saving
            ? "保存中…"
            : textState.dirty
              ? "未保存"
              : "本页文本";

  const tabs: Array<{ id: BenchView; label: string }> = [{ id: "proof", label: "对照" }];
  if (job.mode === "tibetan") tabs.push({ id: "pecha", label: "Pecha" });
  if (job.mode === "books") tabs.push({ id: "markdown", label: "结构" });
  const shownView: BenchView = tabs.some((tab) => tab.id === view) ? view : "proof";

  return (
    <section className="bench">
      <div className="bench-toolbar">
        <div className="bench-toolbar-row">
          <strong className="bench-filename" title={job.name}>
            {job.name}
          </strong>
          <span className={`badge${job.state === "done" ? " done" : job.state === "failed" ? " failed" : ""}`}>
            {jobStateLabel(job.state)}
          </span>
          <div className="bench-pager">
            <button type="button" className="btn" aria-label="上一页" disabled={page.index <= 1} onClick={() => goTo(page.index - 1)}>
              {"\u2039"}
            </button>
            <label className="sr-only" htmlFor="bench-page">
              页码
            </label>
            <input
              id="bench-page"
              className="bench-page-input"
              inputMode="numeric"
              value={pageField}
              onChange={(event) => setPageField(event.target.value)}
              onKeyDown={onPageFieldKey}
              onBlur={submitPageField}
            />
            <span className="muted">/ {pages.length}</span>
            <button
              type="button"
              className="btn"
              aria-label="下一页"
              disabled={page.index >= pages.length}
              onClick={() => goTo(page.index + 1)}
            >
              {"\u203a"}
            </button>
          </div>
          <div className="bench-actions">
            <button
              type="button"
              className="btn"
              disabled={textState.working === "" && blocks.length === 0}
              onClick={() => void copyPage()}
            >
              复制本页
            </button>
            {active && props.onCancel && (
              <button type="button" className="btn btn-danger" onClick={props.onCancel}>
                取消
              </button>
            )}
            {!unreadable && retryOffered(job.state, pages) && props.onRetry && (
              <button type="button" className="btn" onClick={props.onRetry}>
                {retryLabel(job.state, pages)}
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
              <button type="button" className="btn" onClick={newFile}>
                识别新文件
              </button>
            )}
            {props.bookSlot}
          </div>
        </div>
        <div className="bench-toolbar-row">
          <div className="bench-zoom">
            <button type="button" className="btn" aria-label="缩小" onClick={() => setZoom(stepZoom(zoom, -0.1))}>
              {"\u2212"}
            </button>
            <span className="muted">{zoomLabel(zoom)}</span>
            <button type="button" className="btn" aria-label="放大" onClick={() => setZoom(stepZoom(zoom, 0.1))}>
              +
            </button>
            <button type="button" className="btn" onClick={fitWidth}>
              适应宽度
            </button>
          </div>
          <div className="bench-views" role="tablist" aria-label="右侧视图">
            {tabs.map((tab) => (
              <button
                key={tab.id}
                type="button"
                role="tab"
                className="tab"
                aria-selected={shownView === tab.id}
                onClick={() => setView(tab.id)}
              >
                {tab.label}
              </button>
            ))}
          </div>
          <div className="ml-auto">
            <ExportBar jobId={job.id} jobName={job.name} onToast={onToast} disabled={job.state !== "done"} />
          </div>
        </div>
      </div>

      {showProgress && (
        <div className="bench-progress">
          <ProgressBar progress={progress} />
          {active && (
            <span className="muted bench-progress-count">
              {job.donePages}/{job.totalPages} 页{left !== null && ` · ${timeLeftText(left)}`}
            </span>
          )}
          {job.error && <span className="fail-text">{job.error}</span>}
          {!active && unsuccessful.length > 0 && (
            <div className="bench-failed-pages">
              {unsuccessful.map((p) => (
                <button key={p.index} type="button" title={p.error || "点击跳转该页"} onClick={() => goTo(p.index)}>
                  第 {p.index} 页
                </button>
              ))}
            </div>
          )}
        </div>
      )}

      <div
        className={axis === "column" ? "bench-body is-stacked" : "bench-body"}
        ref={body}
        style={
          axis === "column"
            ? { gridTemplateRows: splitTracks(axis, shares.column) }
            : { gridTemplateColumns: `88px ${splitTracks(axis, shares.row)}` }
        }
      >
        <Thumbnails ref={thumbs} job={job} currentIndex={page.index} onSelect={selectPage} />
        <div className="bench-image" ref={imagePane} onScroll={onImageScroll}>
          <PageImagePane
            jobId={job.id}
            page={page}
            active={active}
            zoom={zoom}
            blocks={sync ? blocks : []}
            dimensions={sync ? dimensions : null}
            activeBlock={activeBlock}
            onActiveBlock={setActiveBlock}
            imageRef={image}
            onPageShown={onPageShown}
            unreadable={unreadable}
            onNewFile={props.onNewFile ? newFile : undefined}
          />
        </div>
        <BenchSplitter
          axis={axis}
          share={shares[axis]}
          body={body}
          imagePane={imagePane}
          onShare={(share) => setShares((now) => ({ ...now, [axis]: share }))}
        />
        <div
          className="bench-result"
          ref={resultPane}
          onScroll={onResultScroll}
          tabIndex={-1}
          role="region"
          aria-label={`第 ${page.index} 页文本`}
        >
          <div className="bench-result-head">
            <h2>第 {page.index} 页</h2>
            <span className="muted">{resultStatus}</span>
          </div>
          {shownView === "pecha" && <PechaView text={job.text} title={job.name} onToast={onToast} />}
          {shownView === "markdown" && (
            <StructuredView blocks={blocks} activeBlock={activeBlock} onActiveBlock={setActiveBlock} />
          )}
          {/* Stays mounted behind the other views so that an open block survives a look at them. */}
          <div className="bench-compare" hidden={shownView !== "proof"}>
            {blocks.length > 0 ? (
              <BlockEditor
                key={`${job.id}:${page.index}`}
                job={job}
                page={page}
                onReplace={props.onReplace}
                onToast={onToast}
                activeBlock={activeBlock}
                onActiveBlock={setActiveBlock}
                onEditingChange={setBlockEditing}
              />
            ) : neverRecognised(job.state, page) ? (
              <div className="empty-state">
                {page.error ? <p className="fail-text">{page.error}</p> : <p>本页未识别</p>}
              </div>
            ) : page.state === "queued" || page.state === "running" ? (
              <div className="empty-state">
                <p>本页识别中…</p>
              </div>
            ) : page.state === "failed" ? (
              <div className="empty-state">
                <p className="fail-text">{page.error || "本页识别失败"}</p>
              </div>
            ) : (
              <textarea
                className="textarea bench-page-text"
                lang="bo"
                spellCheck={false}
                aria-label={`第 ${page.index} 页识别文本`}
                value={textState.working}
                onChange={(event) => editor.edit(event.target.value)}
                onBlur={() => editor.blur()}
              />
            )}
          </div>
        </div>
      </div>
    </section>
  );
}
