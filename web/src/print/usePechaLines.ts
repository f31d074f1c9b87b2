// The pecha view's lines, laid out in short slices between which the page
// answers input and paints: a long job's text is hundreds of thousands of
// characters, and it grows by a page at every poll while the job runs.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "../components/screenHooks";
import { LineLayout, prepareText, type MeasureText } from "./layout";

/** How long one slice of layout may hold the page's script thread. */
export const SLICE_MS = 8;
/** The first slice goes on until two faces of the most lines are laid out. */
const FIRST_LINES = 16;

const NO_LINES: readonly string[] = [];

export interface PechaLines {
  /** The lines laid out so far. */
  lines: readonly string[];
  /** All of the text is laid out. */
  complete: boolean;
  /** Resolves with all the lines once the text is laid out. */
  whenComplete(): Promise<readonly string[]>;
}

/** `measure` null: the face's font is not there yet, and nothing is laid out. */
export function usePechaLines(text: string, measure: MeasureText | null): PechaLines {
  const layout = useMemo(() => (measure === null ? null : new LineLayout(measure)), [measure]);
  // Bumped after every slice: the lines live in the layout, not in state.
  const [, setSlices] = useState(0);
  const waiting = useRef<Array<(lines: readonly string[]) => void>>([]);
  // The text the layout holds; the lines are complete only for the text shown.
  const laidOut = useRef<{ layout: LineLayout; text: string } | null>(null);
  const textNow = useLatest(text);

  useEffect(() => {
    if (layout === null) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const slice = (first = false) => {
      if (first) {
        layout.setText(prepareText(text));
        laidOut.current = { layout, text };
      }
      let complete = layout.run(performance.now() + SLICE_MS);
      while (first && !complete && layout.lines.length < FIRST_LINES) complete = layout.run(performance.now() + SLICE_MS);
      setSlices((n) => n + 1);
      if (complete) {
        const resolve = waiting.current;
        waiting.current = [];
        for (const done of resolve) done(layout.lines);
      } else {
        timer = setTimeout(slice, 0);
      }
    };
    // The first slice right after this drawing, in a task of its own: the
    // view shows before its text is taken up.
    timer = setTimeout(() => slice(true), 0);
    return () => clearTimeout(timer);
  }, [layout, text]);

  const whenComplete = useCallback(
    () =>
      layout !== null && layout.complete && laidOut.current?.layout === layout && laidOut.current.text === textNow.current
        ? Promise.resolve(layout.lines)
        : new Promise<readonly string[]>((resolve) => waiting.current.push(resolve)),
    [layout, textNow],
  );

  if (layout === null) return { lines: NO_LINES, complete: false, whenComplete };
  const current = laidOut.current?.layout === layout && laidOut.current.text === text;
  return { lines: layout.lines, complete: layout.complete && current, whenComplete };
}
