import { useCallback, useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { PageResult } from "../../api/types";
import { useLatest } from "../../components/screenHooks";
import { currentPage, parsePageField } from "./proofingLogic";

function isEditingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "TEXTAREA" || tag === "INPUT" || tag === "SELECT" || target.isContentEditable;
}

/**
 * Moving between pages other than by a button: the page field, the arrow
 * keys outside any field, and the choice the thumbnails take, which stays
 * the same function across drawings so that they need not be drawn again.
 * Every move goes through `goTo`, which asks before it drops unsaved edits.
 */
export function usePager(
  jobId: string,
  pages: readonly PageResult[],
  pageIndex: number,
  page: PageResult,
  goTo: (index: number) => void,
) {
  const [field, setField] = useState(String(page.index));
  useEffect(() => {
    setField(String(page.index));
  }, [jobId, page.index]);

  // The window's key listener and the thumbnails outlive a drawing.
  const latest = useLatest({ goTo, pages, pageIndex });
  const selectPage = useCallback((index: number) => latest.current.goTo(index), [latest]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      if (event.defaultPrevented || isEditingTarget(event.target) || isEditingTarget(document.activeElement)) return;
      event.preventDefault();
      const now = latest.current;
      const current = currentPage(now.pages, now.pageIndex);
      if (current) now.goTo(current.index + (event.key === "ArrowLeft" ? -1 : 1));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [latest]);

  const submitField = () => {
    const wanted = parsePageField(field);
    if (wanted !== null) goTo(wanted);
    setField(String(page.index));
  };
  const onFieldKey = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submitField();
    }
  };

  return { field, setField, submitField, onFieldKey, selectPage };
}

export type Pager = ReturnType<typeof usePager>;
