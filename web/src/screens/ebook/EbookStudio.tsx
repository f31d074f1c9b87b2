import { useCallback, useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { cancelJob, exportJobEbook, getJob, retryJob, retryPage, submitJob } from "../../api/commands";
import { openPath, saveDialog } from "../../api/shell";
import type { OcrMode } from "../../api/types";
import { whenConfirmed } from "../../components/confirm";
import { confirmRetryJob, confirmRetryPage } from "../../components/retryGuard";
import { useBusyAction } from "../../components/screenHooks";
import { confirmLeaving } from "../../components/unsavedGuard";
import type { EbookStudioProps } from "../../shell/screenProps";
import { BooksLibrary } from "../books/BooksLibrary";
import { EbookExport } from "./EbookExport";
import {
  baseName,
  currentPage,
  ebookTitle,
  firstPdf,
  folderOf,
  formatChoice,
  keptPageNumber,
  retryNotice,
  unfinishedPages,
  type StudioFormat,
  type StudioTab,
} from "./ebookLogic";
import { EbookPreview } from "./EbookPreview";
import { EbookProgress } from "./EbookProgress";
import { EbookSource } from "./EbookSource";
import { useFollowedJob } from "./useFollowedJob";
import { usePageImage } from "./usePageImage";
import "./ebook.css";

/**
 * One scanned PDF to one e-book, in four steps; the second tab holds the
 * books library. The followed job, the fields and the timers live here, so
 * they stay while the library tab is shown.
 */
export function EbookStudio({ onToast, onOpen, onDirtyChange }: EbookStudioProps) {
  const [tab, setTab] = useState<StudioTab>("convert");
  // The library tab's edits, as it last told: leaving the tab drops the library with them.
  const libraryDirty = useRef(false);
  const reportLibraryDirty = useCallback(
    (dirty: boolean) => {
      libraryDirty.current = dirty;
      onDirtyChange(dirty);
    },
    [onDirtyChange],
  );
  const showTab = (next: StudioTab) => {
    if (next === tab) return;
    whenConfirmed(confirmLeaving(libraryDirty.current ? "library" : null), () => setTab(next));
  };
  const [entry, setEntry] = useState<OcrMode>("books");
  const [format, setFormat] = useState<StudioFormat>("epub");
  const [title, setTitle] = useState("");
  const [alert, setAlert] = useState<string | null>(null);
  const { busy: submitting, busyRef: submittingRef, run: runSubmission } = useBusyAction(setAlert);
  const { busy: exporting, busyRef: exportingRef, run: runExport } = useBusyAction(setAlert);
  const [exportedPath, setExportedPath] = useState<string | null>(null);

  const { job, active, pageNumber, setPageNumber, follow, applySummary } = useFollowedJob(setAlert);
  const done = job?.state === "done";
  const unfinished = unfinishedPages(job);
  const page = currentPage(job, pageNumber);
  const image = usePageImage(job?.id ?? null, page?.index ?? null, active);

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
      applySummary(id, await cancelJob(id));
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
        <button type="button" role="tab" className="tab" aria-selected={tab === "convert"} onClick={() => showTab("convert")}>
          单份 PDF
        </button>
        <button type="button" role="tab" className="tab" aria-selected={tab === "library"} onClick={() => showTab("library")}>
          多册书库
        </button>
      </div>
      {tab === "library" ? (
        <BooksLibrary onToast={onToast} onOpen={onOpen} onDirtyChange={reportLibraryDirty} />
      ) : (
        <div className="ebook-studio">
          <header className="ebook-hero">
            <div className="ebook-kicker">PDF → 电子书</div>
            <h1>把扫描 PDF 做成可阅读的 EPUB</h1>
            <p className="muted">拖入一份 PDF，本机识别，预览页文，再导出。多册、封面和目录切到「多册书库」。</p>
          </header>

          <div className="ebook-grid">
            <EbookSource entry={entry} onEntry={setEntry} disabled={submitting || active} onFiles={(paths) => void putIn(paths)} />
            <EbookProgress
              job={job}
              active={active}
              unfinished={unfinished}
              onShowPage={setPageNumber}
              onCancel={() => void cancel()}
              onRetryAll={() => void retryAll()}
              onProofread={(shown) => onOpen(shown.id, shown.mode, page?.index ?? 1)}
            />
          </div>

          {job && page && (
            <EbookPreview
              job={job}
              page={page}
              pageNumber={pageNumber}
              onPageNumber={setPageNumber}
              active={active}
              image={image}
              onRetryPage={(index) => void retryOne(index)}
            />
          )}

          <EbookExport
            title={title}
            onTitle={setTitle}
            format={format}
            onFormat={setFormat}
            done={done}
            exporting={exporting}
            onExport={() => void exportEbook()}
            exportedPath={exportedPath}
            onShowExported={() => void showExported()}
          />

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
