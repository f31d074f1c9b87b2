// The proofing screen's state: the shown page and its blocks, the view's own
// settings, the page's text in its editor, and the moves that would leave an
// unsaved edit behind.

import { useEffect, useState, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import { writeClipboardText } from "../../api/shell";
import type { PageResult } from "../../api/types";
import { whenConfirmed } from "../../components/confirm";
import { isActiveState } from "../../components/jobState";
import { useLatest } from "../../components/screenHooks";
import { confirmLeave } from "../../components/unsavedGuard";
import { blockList, type Block } from "../blocks/blocks";
import type { ProofingProps } from "./proofingProps";
import {
  proofingViews,
  currentPage,
  fitWidthZoom,
  hasPage,
  pageCopyText,
  syncOn,
  unreadableFile,
  type ProofingView,
} from "./proofingLogic";
import { useProofingPanes } from "./useProofingPanes";
import { usePager } from "./usePager";
import { usePageText } from "./usePageText";
import { useSplit } from "./useSplit";

/** The pointed block, the zoom and the tab; another job starts with fresh ones, page changes keep them. */
function useViewSettings(jobId: string) {
  const [activeBlock, setActiveBlock] = useState<string | null>(null);
  const [zoom, setZoom] = useState<number | null>(null);
  const [view, setView] = useState<ProofingView>("proof");
  const [shownJob, setShownJob] = useState(jobId);
  if (shownJob !== jobId) {
    setShownJob(jobId);
    setActiveBlock(null);
    setZoom(null);
    setView("proof");
  }
  return { activeBlock, setActiveBlock, zoom, setZoom, view, setView };
}

interface LeaveInput {
  props: ProofingProps;
  page: PageResult;
  unsaved: boolean;
  /** Forgets the page's unsaved text and block edit. */
  dropEdits(): void;
  latest: RefObject<ProofingProps>;
}

/** Another page and another file: with an unsaved edit, only once the user agrees to lose it. */
function leaveMoves({ props, page, unsaved, dropEdits, latest }: LeaveInput) {
  const goTo = (index: number) => {
    if (index === page.index || !hasPage(props.job.pages, index)) return;
    if (!unsaved) {
      props.onPageIndex(index);
      return;
    }
    whenConfirmed(confirmLeave(true), () => {
      dropEdits();
      latest.current.onPageIndex(index);
    });
  };
  const newFile = () => {
    if (!props.onNewFile) return;
    whenConfirmed(confirmLeave(unsaved), () => {
      dropEdits();
      latest.current.onNewFile?.();
    });
  };
  return { goTo, newFile };
}

/** Copies the page's text (its blocks, or the text being edited) and tells how it went. */
async function copyPage(blocks: readonly Block[], working: string, onToast: (text: string) => void) {
  try {
    await writeClipboardText(pageCopyText(blocks, working));
    onToast("已复制本页");
  } catch (error) {
    onToast(`复制失败：${errorText(error)}`);
  }
}

/** Zooms the image to the width of its pane, once both are known. */
function fitToWidth(pane: HTMLElement | null, imageWidth: number | undefined, setZoom: (zoom: number) => void) {
  if (!pane) return;
  const fitted = fitWidthZoom(pane.clientWidth, imageWidth);
  if (fitted !== null) setZoom(fitted);
}

export function useProofing(props: ProofingProps) {
  const { job } = props;
  const page = currentPage(job.pages, props.pageIndex) ?? job.pages[0];
  const blocks = blockList(page.lines);
  const dimensions = page.dimensions ?? null;
  const sync = syncOn(blocks, dimensions);
  const settings = useViewSettings(job.id);
  const [blockEditing, setBlockEditing] = useState(false);
  const split = useSplit(dimensions);
  const panes = useProofingPanes({ blocks, dimensions, sync, onActiveBlock: settings.setActiveBlock });

  // The workspace's callbacks change with every drawing; a save's answer and
  // a confirmation answered later reach the latest ones.
  const latest = useLatest(props);
  const { editor, textState } = usePageText(job.id, page, latest);
  const unsaved = textState.dirty || blockEditing;
  useEffect(() => {
    latest.current.onDirtyChange(unsaved);
  }, [latest, unsaved]);

  const dropEdits = () => {
    editor.discard(page.text ?? "");
    setBlockEditing(false);
  };
  const { goTo, newFile } = leaveMoves({ props, page, unsaved, dropEdits, latest });
  const pager = usePager(job.id, job.pages, props.pageIndex, page, goTo);

  const { resultPane } = panes;
  useEffect(() => {
    if (props.focusText) resultPane.current?.focus();
  }, [props.focusText, job.id, resultPane]);

  const views = proofingViews(job.mode);
  const shownView: ProofingView = views.some((tab) => tab.id === settings.view) ? settings.view : "proof";
  return {
    ...settings,
    page,
    blocks,
    dimensions,
    sync,
    active: isActiveState(job.state),
    unreadable: unreadableFile(job),
    split,
    panes,
    editor,
    textState,
    setBlockEditing,
    goTo,
    /** The new-file move, where the workspace offers one. */
    newFile: props.onNewFile ? newFile : undefined,
    pager,
    copyPage: () => void copyPage(blocks, textState.working, props.onToast),
    fitWidth: () => fitToWidth(panes.imagePane.current, dimensions?.width, settings.setZoom),
    views,
    shownView,
  };
}

export type ProofingState = ReturnType<typeof useProofing>;
