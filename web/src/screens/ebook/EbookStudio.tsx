import { useCallback, useRef, useState } from "react";
import { whenConfirmed } from "../../components/confirm";
import { confirmLeaving } from "../../components/unsavedGuard";
import type { EbookStudioProps } from "../../shell/screenProps";
import { BooksLibrary } from "../books/BooksLibrary";
import { EbookExport } from "./EbookExport";
import type { StudioTab } from "./ebookLogic";
import { EbookPreview } from "./EbookPreview";
import { EbookProgress } from "./EbookProgress";
import { EbookSource } from "./EbookSource";
import { useEbookStudio, type EbookStudioState } from "./useEbookStudio";
import "./ebook.css";

/** The tab shown; leaving the library tab with edits in it asks first, as it drops them. */
function useStudioTabs(onDirtyChange: (dirty: boolean) => void) {
  const [tab, setTab] = useState<StudioTab>("convert");
  // The library tab's edits, as it last told.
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
  return { tab, showTab, reportLibraryDirty };
}

/**
 * One scanned PDF to one e-book, in four steps; the second tab holds the
 * books library. The followed job, the fields and the timers live here, so
 * they stay while the library tab is shown.
 */
export function EbookStudio({ onToast, onOpen, onDirtyChange }: EbookStudioProps) {
  const { tab, showTab, reportLibraryDirty } = useStudioTabs(onDirtyChange);
  const studio = useEbookStudio(onToast);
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
        <ConvertTab studio={studio} onOpen={onOpen} />
      )}
    </div>
  );
}

function ConvertTab({ studio, onOpen }: { studio: EbookStudioState; onOpen: EbookStudioProps["onOpen"] }) {
  const { job, page, active, submitting, alert } = studio;
  return (
    <div className="ebook-studio">
      <header className="ebook-hero">
        <div className="ebook-kicker">PDF → 电子书</div>
        <h1>把扫描 PDF 做成可阅读的 EPUB</h1>
        <p className="muted">拖入一份 PDF，本机识别，预览页文，再导出。多册、封面和目录切到「多册书库」。</p>
      </header>

      <div className="ebook-grid">
        <EbookSource
          entry={studio.entry}
          onEntry={studio.setEntry}
          disabled={submitting || active}
          onFiles={(paths) => void studio.putIn(paths)}
        />
        <EbookProgress
          job={job}
          active={active}
          unfinished={studio.unfinished}
          onShowPage={studio.setPageNumber}
          onCancel={() => void studio.cancel()}
          onRetryAll={() => void studio.retryAll()}
          onProofread={(shown) => onOpen(shown.id, shown.mode, page?.index ?? 1)}
        />
      </div>

      {job && page && (
        <EbookPreview
          job={job}
          page={page}
          pageNumber={studio.pageNumber}
          onPageNumber={studio.setPageNumber}
          active={active}
          image={studio.image}
          onRetryPage={(index) => void studio.retryOne(index)}
        />
      )}

      <EbookExport
        title={studio.title}
        onTitle={studio.setTitle}
        format={studio.format}
        onFormat={studio.setFormat}
        job={studio.job}
        exporting={studio.exporting}
        onExport={() => void studio.exportEbook()}
        exportedPath={studio.exportedPath}
        onShowExported={() => void studio.showExported()}
      />

      {alert !== null && (
        <p className="fail-text ebook-alert" role="alert">
          {alert}
        </p>
      )}
    </div>
  );
}
