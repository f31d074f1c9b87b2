// The column of pecha faces, drawn only where it can be seen. A long job has
// well over a thousand faces; drawing them all holds the page for tens of
// seconds. Every face has the same height, so the column is windowed by
// fixedPitchWindow: it keeps its full height and places the faces near the
// viewport at their own offsets.
//
// A face is the frame of leafFrameSvg with its text lines set over it as
// HTML text on the drawing's baselines: the web view lays SVG text out about
// ten times slower than HTML text (some 100 ms for one face of Tibetan), too
// slow to draw even the faces in view without holding the page.

import { memo, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { inViewFirst, useReach, useWidth, type Reach } from "../components/fixedPitchWindow";
import { faceOf, type Face } from "./layout";
import {
  leafFrameSvg,
  leafHeight,
  lineBaseline,
  LEAF_WIDTH,
  LINE_FONT_SIZE,
  LINE_PITCH,
  LINE_X,
  type PechaOptions,
} from "./leaf";
import "./pecha.css";

/** The caption under face i: two faces to a leaf, recto then verso. */
export function faceCaption(faceIndex: number, startFolio: number): string {
  const leaf = startFolio + Math.floor(faceIndex / 2);
  return `第 ${leaf} 叶 · ${faceIndex % 2 === 0 ? "正面" : "反面"}`;
}

const GAP = 12;
const CAPTION_GAP = 4;
const CAPTION_HEIGHT = 16;
const BORDER = 1;
// Used until the column has been measured (and where nothing is laid out, as in tests).
const FALLBACK_WIDTH = 600;

/** The height of a face's box, border included, in a column `width` pixels wide. */
function boxHeightIn(width: number, linesPerPage: number): number {
  return (Math.max(0, width - 2 * BORDER) * leafHeight(linesPerPage)) / LEAF_WIDTH + 2 * BORDER;
}

/** How many faces may have their text set in one task; the rest follow in the next tasks. */
export const FACES_PER_DRAWING = 3;

// The budget counts per task, not per drawing: a drawing that moves the
// column's reach draws again at once, in the same task.
let setThisTask = 0;
let budgetRenews = false;

function mayDrawText(): boolean {
  if (!budgetRenews) {
    budgetRenews = true;
    queueMicrotask(() => {
      setThisTask = 0;
      budgetRenews = false;
    });
  }
  if (setThisTask >= FACES_PER_DRAWING) return false;
  setThisTask++;
  return true;
}

const styles = {
  column: { position: "relative" },
  figure: { position: "absolute", left: 0, right: 0, margin: 0 },
  box: {
    position: "relative",
    border: `${BORDER}px solid var(--line)`,
    borderRadius: 6,
    background: "#fff",
    overflow: "hidden",
    boxSizing: "border-box",
  },
  caption: { fontSize: 11, marginTop: CAPTION_GAP, height: CAPTION_HEIGHT, lineHeight: `${CAPTION_HEIGHT}px`, whiteSpace: "nowrap" },
  lines: { fontSize: LINE_FONT_SIZE, lineHeight: `${LINE_PITCH}px`, paddingLeft: LINE_X },
} satisfies Record<string, CSSProperties>;

// The drawing's mirror (about x = 600 of the 1200-unit face) for the lines.
const MIRROR_CSS = ` translate(${LEAF_WIDTH}px, 0) scale(-1, 1)`;

const sameFace = (a: Face, b: Face) => a.length === b.length && a.every((line, i) => line === b[i]);

// Redrawn only when its own lines or the options change, not when the layout
// adds faces further down.
const FaceFigure = memo(
  function FaceFigure({ face, index, options, top, boxHeight, linesTop, withText }: {
    face: Face;
    index: number;
    options: PechaOptions;
    top: number;
    boxHeight: number;
    /** Where the first line box starts so that its baseline lies on the first baseline. */
    linesTop: number;
    withText: boolean;
  }) {
    const scale = (boxHeight - 2 * BORDER) / leafHeight(options.linesPerPage);
    const mirror = options.mirror ? MIRROR_CSS : "";
    return (
      <figure className="pecha-face" style={{ ...styles.figure, top }}>
        <div style={{ ...styles.box, height: boxHeight }}>
          {/* leafFrameSvg escapes every text it writes; the markup is its own. */}
          <div className="pecha-face-frame" dangerouslySetInnerHTML={{ __html: leafFrameSvg(index, options, withText) }} />
          <div
            className="pecha-face-lines"
            lang="bo"
            style={{
              ...styles.lines,
              width: LEAF_WIDTH,
              height: leafHeight(options.linesPerPage),
              paddingTop: linesTop,
              transform: `scale(${scale})${mirror}`,
            }}
          >
            {withText && face.map((line, i) => <div key={i}>{line}</div>)}
          </div>
        </div>
        <figcaption className="muted" style={styles.caption}>
          {faceCaption(index, options.startFolio)}
        </figcaption>
      </figure>
    );
  },
  (a, b) =>
    a.index === b.index &&
    a.top === b.top &&
    a.boxHeight === b.boxHeight &&
    a.linesTop === b.linesTop &&
    a.withText === b.withText &&
    a.options === b.options &&
    sameFace(a.face, b.face),
);

/**
 * A line box of the lines' font and height holds its baseline this far down
 * (an empty inline block sits on the baseline; the font's own metrics place
 * it, so no glyph is needed).
 */
function useBaselineInLine(probe: RefObject<HTMLSpanElement | null>, fontSettled: boolean): number {
  const [baselineInLine, setBaselineInLine] = useState(LINE_PITCH / 2);
  useLayoutEffect(() => {
    const element = probe.current;
    if (element && element.offsetParent) setBaselineInLine(element.offsetTop);
  }, [probe, fontSettled]);
  return baselineInLine;
}

type Drawn = Map<number, { face: Face; options: PechaOptions }>;

/**
 * The faces in reach whose text is set in this drawing, and whether some
 * still wait. Setting text costs some 10 ms a face: a task sets it for a few
 * faces, those in view first, and the others keep their frame until the next
 * one. No face has text before its font has settled (`lines` null).
 */
function facesWithText(reach: Reach, count: number, lines: readonly string[] | null, options: PechaOptions,
  drawn: Drawn): { withText: Set<number>; waiting: boolean } {
  const withText = new Set<number>();
  let waiting = false;
  for (const i of inViewFirst(reach)) {
    if (i >= count || lines === null) continue;
    const was = drawn.get(i);
    if ((was && was.options === options && sameFace(was.face, faceOf(lines, i, options.linesPerPage))) || mayDrawText()) {
      withText.add(i);
    } else {
      waiting = true;
    }
  }
  return { withText, waiting };
}

export function FaceList({ lines, count, options, fontSettled }: {
  lines: readonly string[];
  count: number;
  options: PechaOptions;
  /**
   * The face font has loaded (or failed to). The lines and labels wait for
   * it: set in a stand-in font first, they would be laid out twice, and the
   * search through the system's fonts for a stand-in alone holds the page
   * for a quarter of a second.
   */
  fontSettled: boolean;
}) {
  const column = useRef<HTMLDivElement>(null);
  const baselineProbe = useRef<HTMLSpanElement>(null);
  const width = useWidth(column);
  // The faces whose text is on screen, with what it was drawn from.
  const drawn = useRef<Drawn>(new Map());
  const [, setFollowUps] = useState(0);
  const baselineInLine = useBaselineInLine(baselineProbe, fontSettled);

  const boxHeight = boxHeightIn(width > 0 ? width : FALLBACK_WIDTH, options.linesPerPage);
  const pitch = boxHeight + CAPTION_GAP + CAPTION_HEIGHT + GAP;

  const reach = useReach(column, count, pitch);

  const { withText, waiting } = facesWithText(reach, count, fontSettled ? lines : null, options, drawn.current);

  useEffect(() => {
    const next: Drawn = new Map();
    for (const i of withText) next.set(i, { face: faceOf(lines, i, options.linesPerPage), options });
    drawn.current = next;
    if (!waiting) return;
    const timer = setTimeout(() => setFollowUps((n) => n + 1), 0);
    return () => clearTimeout(timer);
  });

  const figures = [];
  for (let i = reach.first; i <= Math.min(reach.last, count - 1); i++) {
    figures.push(
      <FaceFigure
        key={i}
        face={faceOf(lines, i, options.linesPerPage)}
        index={i}
        options={options}
        top={i * pitch}
        boxHeight={boxHeight}
        linesTop={lineBaseline(0) - baselineInLine}
        withText={withText.has(i)}
      />,
    );
  }
  return (
    <div ref={column} className="pecha-faces" style={{ ...styles.column, height: count > 0 ? count * pitch - GAP : 0 }}>
      <div className="pecha-face-lines pecha-baseline-probe" aria-hidden="true" style={styles.lines}>
        <span ref={baselineProbe} />
      </div>
      {figures}
    </div>
  );
}

