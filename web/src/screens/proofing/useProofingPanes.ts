import { useCallback, useRef } from "react";
import type { PageDimensions } from "../../api/types";
import type { Block } from "../blocks/blocks";
import { centringOffset, imageSpans, nearestBlock, type Span } from "./proofingLogic";

type ScrollLock = null | "image" | "text";

/** Where an element of a scrolling pane lies within the pane's scrolled content. */
function spanWithin(pane: HTMLElement, element: Element): { start: number; size: number } {
  const paneTop = pane.getBoundingClientRect().top;
  const box = element.getBoundingClientRect();
  return { start: box.top - paneTop + pane.scrollTop, size: box.height };
}

export interface ProofingPanesOptions {
  blocks: readonly Block[];
  dimensions: PageDimensions | null;
  /** The page's blocks have boxes to follow (see syncOn). */
  sync: boolean;
  onActiveBlock(id: string): void;
}

/**
 * The proofing screen's panes: the thumbnails, the page image and the text. Scrolling
 * the image or the text brings the other's block nearest the middle of the
 * view there and makes it the active block; the pane that follows is locked
 * for a frame, so that its own scroll does not answer back. A new page
 * starts both at the top, its thumbnail in view.
 */
export function useProofingPanes({ blocks, dimensions, sync, onActiveBlock }: ProofingPanesOptions) {
  const thumbs = useRef<HTMLElement>(null);
  const imagePane = useRef<HTMLDivElement>(null);
  const resultPane = useRef<HTMLDivElement>(null);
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
    onActiveBlock(id);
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
    onActiveBlock(id);
    lock.current = "text";
    const span = img ? imageSpans(blocks, dimensions.height, img.getBoundingClientRect().height).find((s) => s.id === id) : undefined;
    if (span && img) {
      const offset = spanWithin(pane, img).start;
      pane.scrollTop = centringOffset(pane.clientHeight, span.start + offset, span.end - span.start);
    }
    releaseLock();
  };

  const onPageShown = useCallback(() => {
    imagePane.current?.scrollTo?.({ top: 0 });
    resultPane.current?.scrollTo?.({ top: 0 });
    const thumb = thumbs.current?.querySelector(".proofing-thumb.is-current");
    thumb?.scrollIntoView?.({ block: "nearest" });
  }, []);

  return { thumbs, imagePane, resultPane, image, onImageScroll, onResultScroll, onPageShown };
}
