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

/** Where each block's text lies within the text pane's scrolled content. */
function textSpans(pane: HTMLElement, blocks: readonly Block[]): Span[] {
  return blocks.map((block) => {
    const element = pane.querySelector(`[data-block="${CSS.escape(block.id)}"]`);
    if (!element) return { id: block.id, start: 0, end: 0 };
    const { start, size } = spanWithin(pane, element);
    return { id: block.id, start, end: start + size };
  });
}

/** Where each block's box lies within the image pane's scrolled content, the image drawn at its height. */
function placedImageSpans(pane: HTMLElement, img: HTMLImageElement, blocks: readonly Block[], height: number): Span[] {
  const offset = spanWithin(pane, img).start;
  return imageSpans(blocks, height, img.getBoundingClientRect().height).map((span) => ({
    ...span,
    start: span.start + offset,
    end: span.end + offset,
  }));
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

  const onImageScroll = () => {
    const pane = imagePane.current;
    const result = resultPane.current;
    const img = image.current;
    if (!sync || !dimensions || lock.current === "text" || !pane || !result || !img) return;
    const spans = placedImageSpans(pane, img, blocks, dimensions.height);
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
    const id = nearestBlock(textSpans(result, blocks), result.scrollTop, result.scrollTop + result.clientHeight);
    if (id === null) return;
    onActiveBlock(id);
    lock.current = "text";
    const span = img ? placedImageSpans(pane, img, blocks, dimensions.height).find((s) => s.id === id) : undefined;
    if (span) pane.scrollTop = centringOffset(pane.clientHeight, span.start, span.end - span.start);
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
