// The split between the page image and the text. A leaf wider than tall lies
// above its text across the whole proofing screen (a woodblock leaf, about three times
// as wide as tall, is read line by line against the text below it); a page
// taller than wide stands beside its text. The share the image takes of
// either is the user's to drag, and is remembered across runs with the rest
// of the page's layout (shell/viewState.ts).

import { changeViewState, resetViewState, viewState } from "../../shell/viewState";

export type SplitAxis = "row" | "column";

export const SPLIT_MIN = 0.2;
export const SPLIT_MAX = 0.8;
/** The image's share beside its text until the user moves the split. */
export const ROW_DEFAULT = 0.58;

export function splitAxis(dimensions: { width?: number | null; height?: number | null } | null | undefined): SplitAxis {
  const width = dimensions?.width ?? 0;
  const height = dimensions?.height ?? 0;
  return width > 0 && height > 0 && width > height ? "column" : "row";
}

export function clampSplit(share: number): number {
  return Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, Math.round(share * 1000) / 1000));
}

/** The image's share, 0 to 1; none until the user moves the split (the image then takes what it needs). */
export function rememberedSplit(axis: SplitAxis): number | null {
  return viewState().splits[axis];
}

/** Remembers the share a move ended on, and saves it. */
export function rememberSplit(axis: SplitAxis, share: number): void {
  const kept = clampSplit(share);
  changeViewState((now) => ({ ...now, splits: { ...now.splits, [axis]: kept } }));
}

/** Forgets what was dragged (for the suites). */
export function resetSplits(): void {
  resetViewState();
}

/**
 * The grid tracks of the proofing screen's body: the image's track, the separator's and
 * the text's. Stacked, an image whose share was never moved takes its own
 * height up to two thirds of the body; side by side it takes ROW_DEFAULT.
 */
export function splitTracks(axis: SplitAxis, share: number | null): string {
  if (axis === "column") {
    if (share === null) return "fit-content(66%) 8px minmax(140px, 1fr)";
    return `minmax(0, ${fr(share)}fr) 8px minmax(140px, ${fr(1 - share)}fr)`;
  }
  const image = share ?? ROW_DEFAULT;
  return `minmax(0, ${fr(image)}fr) 8px minmax(280px, ${fr(1 - image)}fr)`;
}

// Shares in thousandths: flexible tracks whose factors add up to less than 1
// leave part of the free space empty once the text's minimum freezes its track.
function fr(share: number): number {
  return Math.round(share * 1000);
}
