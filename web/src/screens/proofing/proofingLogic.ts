// The proofing screen's rules that need no screen: pages, navigation, retry
// offers, zoom and the scroll synchronisation's geometry.

import { isActiveState, lostWithTheFile } from "../../components/jobState";
import type { FailureKind } from "../../api/types";
import type { Block } from "../blocks/blocks";

/** What the proofing screen's text pane shows: the proof (the text or its blocks), the pecha leaves, or the structured reading. */
export type ProofingView = "proof" | "pecha" | "markdown";

/** The text pane's views for a job of that mode: the proof always, the pecha for woodblocks, the structure for books. */
export function proofingViews(mode: string): { id: ProofingView; label: string }[] {
  const views: { id: ProofingView; label: string }[] = [{ id: "proof", label: "对照" }];
  if (mode === "tibetan") views.push({ id: "pecha", label: "Pecha" });
  if (mode === "books") views.push({ id: "markdown", label: "结构" });
  return views;
}

export interface PageLike {
  index: number;
  state: string;
  text?: string | null;
  error?: string | null;
  errorKind?: FailureKind | null;
}

export function hasPage(pages: readonly PageLike[], index: number): boolean {
  return pages.some((page) => page.index === index);
}

/** The page with that index, else the first page (none for a job without pages). */
export function currentPage<P extends PageLike>(pages: readonly P[], index: number): P | undefined {
  return pages.find((page) => page.index === index) ?? pages[0];
}

/** The page to show when a job is opened, asked for a page that it may not have. */
export function openingPageIndex(pages: readonly PageLike[], wanted: number | null | undefined): number {
  if (wanted != null && hasPage(pages, wanted)) return wanted;
  return pages[0]?.index ?? 1;
}

/** The page number typed into the page field: its leading decimal digits, or none. */
export function parsePageField(value: string): number | null {
  const digits = /^\d+/.exec(value);
  return digits ? Number.parseInt(digits[0], 10) : null;
}

export function unsuccessfulPages<P extends PageLike>(pages: readonly P[]): P[] {
  return pages.filter((page) => page.state === "failed" || page.state === "cancelled");
}

/** The unsuccessful pages a retry may still read: not those lost with a damaged file. */
function retryablePages(pages: readonly PageLike[]): PageLike[] {
  return unsuccessfulPages(pages).filter((page) => !lostWithTheFile(page));
}

export function retryOffered(state: string, pages: readonly PageLike[]): boolean {
  if (state === "failed" || state === "cancelled") return true;
  return !isActiveState(state) && retryablePages(pages).length > 0;
}

export function retryLabel(state: string, pages: readonly PageLike[]): string {
  const n = retryablePages(pages).length;
  return n > 0 && state === "done" ? `重试未成功页（${n}）` : "重试";
}

/**
 * A page of a job that has ended (done, failed or cancelled) while the page
 * still waited or was being read: it will not be recognised unless retried,
 * so it must not look as if it were on its way.
 */
export function neverRecognised(jobState: string, page: PageLike): boolean {
  return !isActiveState(jobState) && isActiveState(page.state);
}

export function pageRetryOffered(page: PageLike | undefined, jobState: string): boolean {
  if (!page || lostWithTheFile(page)) return false;
  if (page.state === "failed" || page.state === "cancelled") return true;
  if (neverRecognised(jobState, page)) return true;
  return page.state === "done" && (page.text ?? "").trim() === "";
}

export function jobProgress(donePages: number, totalPages: number): number {
  return totalPages > 0 ? donePages / totalPages : 0;
}

/** The progress bar's value and the width of its filled part, in per cent. */
export function progressBar(progress: number): { value: number; width: number } {
  return { value: Math.round(progress * 100), width: Math.max(2, progress * 100) };
}

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 3;

function clampZoom(zoom: number): number {
  const rounded = Math.round(zoom * 100) / 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

export function stepZoom(zoom: number | null, delta: number): number {
  return clampZoom((zoom ?? 1) + delta);
}

export function zoomLabel(zoom: number | null): string {
  return `${Math.round((zoom ?? 1) * 100)}%`;
}

// The image pane's inner spacing on each side.
const PANE_PADDING = 12;

/**
 * "适应宽度": the wrapper width, as a fraction of the pane's content width,
 * that fills the pane. The wrapper is sized against the pane's client width,
 * which already leaves out a vertical scroll bar, so filling it is exactly
 * 100 %: any allowance would only leave the image narrower than at 100 %.
 * None when the page has no width.
 */
export function fitWidthZoom(paneClientWidth: number, pageWidth: number | null | undefined): number | null {
  if (!pageWidth || pageWidth <= 0) return null;
  if (paneClientWidth - 2 * PANE_PADDING <= 0) return null;
  return 1;
}

export interface Span {
  id: string;
  start: number;
  end: number;
}

/** The block whose span centre is nearest the middle of the visible band. */
export function nearestBlock(spans: readonly Span[], top: number, bottom: number): string | null {
  if (spans.length === 0 || bottom <= top) return null;
  const middle = (top + bottom) / 2;
  let best: string | null = null;
  let bestDistance = Infinity;
  for (const span of spans) {
    if (span.end <= span.start) continue;
    const distance = Math.abs((span.start + span.end) / 2 - middle);
    if (distance < bestDistance) {
      best = span.id;
      bestDistance = distance;
    }
  }
  return best;
}

export function centringOffset(visibleHeight: number, start: number, size: number): number {
  if (visibleHeight <= 0 || size < 0) return 0;
  return Math.max(0, start - visibleHeight / 2 + size / 2);
}

export function imageSpans(blocks: readonly Block[], pageHeight: number, renderedHeight: number): Span[] {
  const spans: Span[] = [];
  for (const block of blocks) {
    if (!block.box) continue;
    const start = (block.box.y / pageHeight) * renderedHeight;
    spans.push({ id: block.id, start, end: start + (block.box.h / pageHeight) * renderedHeight });
  }
  return spans;
}

export interface PageDimensionsLike {
  width?: number | null;
  height?: number | null;
}

export function syncOn(blocks: readonly Block[], dimensions: PageDimensionsLike | null | undefined): boolean {
  return blocks.length > 0 && (dimensions?.width ?? 0) > 0 && (dimensions?.height ?? 0) > 0;
}

/** What "复制本页" puts on the clipboard. */
export function pageCopyText(blocks: readonly Block[], workingText: string): string {
  return blocks.length > 0 ? blocks.map((block) => block.text).join("\n") : workingText;
}

export { unreadableFile } from "../../components/jobState";

export interface ProgressMark {
  at: number;
  done: number;
}

/** Pages read since the proofing screen began to watch a job before it tells the time left. */
export const PAGES_BEFORE_ESTIMATE = 3;

/**
 * Seconds left for a running job, from the pace of the pages read while the
 * proofing screen watched it (a job opened half-way is not timed from its start, when
 * it may have waited behind others); none until a few pages were read.
 */
export function secondsLeft(first: ProgressMark, now: ProgressMark, total: number): number | null {
  const pages = now.done - first.done;
  if (pages < PAGES_BEFORE_ESTIMATE || now.at <= first.at) return null;
  return Math.max(0, Math.round(((now.at - first.at) / pages) * Math.max(0, total - now.done) / 1000));
}

export function timeLeftText(seconds: number): string {
  if (seconds < 60) return "剩余不到 1 分钟";
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `剩余约 ${minutes} 分钟`;
  const hours = Math.floor(minutes / 60);
  return minutes % 60 === 0 ? `剩余约 ${hours} 小时` : `剩余约 ${hours} 小时 ${minutes % 60} 分钟`;
}

/** What the engine said of a page whose layout may have lost a line. */
export interface LineLoss {
  /** The lines the text block's height calls for, when the engine gave a count. */
  expectedLines: number | null;
}

/**
 * The page's `segmentation` as stored (whatever the engine wrote, or none):
 * a loss only when `missingLines` is exactly true, so that an older engine
 * or a damaged record never raises a warning it did not mean.
 */
export function lineLoss(segmentation: unknown): LineLoss | null {
  if (typeof segmentation !== "object" || segmentation === null || Array.isArray(segmentation)) return null;
  const { missingLines, expectedLines } = segmentation as Record<string, unknown>;
  if (missingLines !== true) return null;
  const counted = typeof expectedLines === "number" && Number.isSafeInteger(expectedLines) && expectedLines >= 0;
  return { expectedLines: counted ? expectedLines : null };
}
