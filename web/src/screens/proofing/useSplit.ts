import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { PageDimensions } from "../../api/types";
import { subscribeViewState } from "../../shell/viewState";
import { rememberedSplit, splitAxis, splitTracks, type SplitAxis } from "./proofingSplit";

const rememberedShares = (): Record<SplitAxis, number | null> => ({
  row: rememberedSplit("row"),
  column: rememberedSplit("column"),
});

/**
 * The split between the page image and its text, all in one place: which
 * way the page lies, the image's share on each axis (as last dragged, or
 * as remembered from an earlier proofing screen or run), and the grid of the proofing screen's body for
 * them. ProofingSplitter moves the share; `body` is the element it measures.
 */
export function useSplit(dimensions: PageDimensions | null) {
  const axis = splitAxis(dimensions);
  const [shares, setShares] = useState(rememberedShares);
  // The stored layout may arrive after the proofing screen is drawn.
  useEffect(() => subscribeViewState(() => setShares(rememberedShares())), []);
  const body = useRef<HTMLDivElement>(null);
  const bodyStyle: CSSProperties =
    axis === "column"
      ? { gridTemplateRows: splitTracks(axis, shares.column) }
      : { gridTemplateColumns: `88px ${splitTracks(axis, shares.row)}` };
  return {
    axis,
    share: shares[axis],
    setShare: (share: number) => setShares((now) => ({ ...now, [axis]: share })),
    body,
    bodyClassName: axis === "column" ? "proofing-body is-stacked" : "proofing-body",
    bodyStyle,
  };
}
