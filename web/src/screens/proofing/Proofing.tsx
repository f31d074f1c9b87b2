import { useEffect, useState, type ReactNode } from "react";
import { errorText } from "../../api/bridge";
import { writeClipboardText } from "../../api/shell";
import type { JobRecord } from "../../api/types";
import { whenConfirmed } from "../../components/confirm";
import { useLatest } from "../../components/screenHooks";
import { confirmLeave } from "../../components/unsavedGuard";
import { blockList } from "../blocks/blocks";
import {
  proofingViews,
  currentPage,
  fitWidthZoom,
  hasPage,
  isActiveState,
  pageCopyText,
  syncOn,
  unreadableFile,
  unsuccessfulPages,
  type ProofingView,
} from "./proofingLogic";
import { ProofingProgress } from "./ProofingProgress";
import { ProofingSplitter } from "./ProofingSplitter";
import { ProofingToolbar } from "./ProofingToolbar";
import { PageImagePane } from "./PageImagePane";
import { PageResultPane } from "./PageResultPane";
import { Thumbnails } from "./Thumbnails";
import { useProofingPanes } from "./useProofingPanes";
import { usePager } from "./usePager";
import { usePageText } from "./usePageText";
import { useSplit } from "./useSplit";
import "./proofing.css";

export type { ProofingView } from "./proofingLogic";

export interface ProofingProps {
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

/**
 * The proofing screen of one job: its toolbar and progress, the thumbnails,
 * the page image and the page's text side by side (or stacked), split as
 * the user drags. The workspace owns the job; the proofing screen shows and edits it.
 */
export function Proofing(props: ProofingProps) {
  const { job, onToast } = props;
  const pages = job.pages;
  const page = currentPage(pages, props.pageIndex) ?? pages[0];
  const blocks = blockList(page.lines);
  const dimensions = page.dimensions ?? null;
  const sync = syncOn(blocks, dimensions);
  const active = isActiveState(job.state);
  const unreadable = unreadableFile(job);

  const [activeBlock, setActiveBlock] = useState<string | null>(null);
  const [zoom, setZoom] = useState<number | null>(null);
  const [view, setView] = useState<ProofingView>("proof");
  const [blockEditing, setBlockEditing] = useState(false);
  const split = useSplit(dimensions);
  const panes = useProofingPanes({ blocks, dimensions, sync, onActiveBlock: setActiveBlock });

  // The workspace's callbacks change with every drawing; a save's answer and
  // a confirmation answered later reach the latest ones.
  const latest = useLatest(props);
  const { editor, textState } = usePageText(job.id, page, latest);
  const unsaved = textState.dirty || blockEditing;

  useEffect(() => {
    latest.current.onDirtyChange(unsaved);
  }, [latest, unsaved]);

  // Another job starts with a fresh view; page changes keep zoom and view.
  const [shownJob, setShownJob] = useState(job.id);
  if (shownJob !== job.id) {
    setShownJob(job.id);
    setActiveBlock(null);
    setZoom(null);
    setView("proof");
  }

  const dropEdits = () => {
    editor.discard(page.text ?? "");
    setBlockEditing(false);
  };

  const goTo = (index: number) => {
    if (index === page.index || !hasPage(pages, index)) return;
    if (!unsaved) {
      props.onPageIndex(index);
      return;
    }
    whenConfirmed(confirmLeave(true), () => {
      dropEdits();
      latest.current.onPageIndex(index);
    });
  };
  const pager = usePager(job.id, pages, props.pageIndex, page, goTo);

  const newFile = () => {
    if (!props.onNewFile) return;
    whenConfirmed(confirmLeave(unsaved), () => {
      dropEdits();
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

  const { resultPane } = panes;
  useEffect(() => {
    if (props.focusText) resultPane.current?.focus();
  }, [props.focusText, job.id, resultPane]);

  const fitWidth = () => {
    const pane = panes.imagePane.current;
    if (!pane) return;
    const fitted = fitWidthZoom(pane.clientWidth, dimensions?.width);
    if (fitted !== null) setZoom(fitted);
  };

  const views = proofingViews(job.mode);
  const shownView: ProofingView = views.some((tab) => tab.id === view) ? view : "proof";

  return (
    <section className="proofing">
      <ProofingToolbar
        job={job}
        page={page}
        pager={pager}
        onGoTo={goTo}
        active={active}
        unreadable={unreadable}
        canCopy={textState.working !== "" || blocks.length > 0}
        onCopy={() => void copyPage()}
        onCancel={props.onCancel}
        onRetry={props.onRetry}
        onRetryPage={props.onRetryPage}
        retryingPage={props.retryingPage}
        onNewFile={props.onNewFile ? newFile : undefined}
        bookSlot={props.bookSlot}
        zoom={zoom}
        onZoom={setZoom}
        onFitWidth={fitWidth}
        views={views}
        view={shownView}
        onView={setView}
        onToast={onToast}
      />

      <ProofingProgress job={job} active={active} unsuccessful={unsuccessfulPages(pages)} onGoTo={goTo} />

      <div className={split.bodyClassName} ref={split.body} style={split.bodyStyle}>
        <Thumbnails ref={panes.thumbs} job={job} currentIndex={page.index} onSelect={pager.selectPage} />
        <div className="proofing-image" ref={panes.imagePane} onScroll={panes.onImageScroll}>
          <PageImagePane
            jobId={job.id}
            mode={job.mode}
            page={page}
            active={active}
            zoom={zoom}
            blocks={sync ? blocks : []}
            dimensions={sync ? dimensions : null}
            activeBlock={activeBlock}
            onActiveBlock={setActiveBlock}
            imageRef={panes.image}
            onPageShown={panes.onPageShown}
            unreadable={unreadable}
            onNewFile={props.onNewFile ? newFile : undefined}
          />
        </div>
        <ProofingSplitter
          axis={split.axis}
          share={split.share}
          body={split.body}
          imagePane={panes.imagePane}
          onShare={split.setShare}
        />
        <PageResultPane
          job={job}
          page={page}
          blocks={blocks}
          view={shownView}
          textState={textState}
          editor={editor}
          activeBlock={activeBlock}
          onActiveBlock={setActiveBlock}
          onBlockEditing={setBlockEditing}
          onReplace={props.onReplace}
          onToast={onToast}
          paneRef={resultPane}
          onScroll={panes.onResultScroll}
        />
      </div>
    </section>
  );
}
