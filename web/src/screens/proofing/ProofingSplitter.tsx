import { useRef, type KeyboardEvent, type PointerEvent, type RefObject } from "react";
import { clampSplit, rememberSplit, ROW_DEFAULT, type SplitAxis } from "./proofingSplit";

// The thumbnails' column, which the image's share leaves out side by side.
const THUMBS_WIDTH = 88;
const SPLITTER = 8;
const KEY_STEP = 0.05;

export interface ProofingSplitterProps {
  axis: SplitAxis;
  share: number | null;
  body: RefObject<HTMLDivElement | null>;
  imagePane: RefObject<HTMLDivElement | null>;
  onShare(share: number): void;
}

/** The image's share now: the dragged one, else what the image takes. */
function currentShare(axis: SplitAxis, share: number | null, body: HTMLElement | null, imagePane: HTMLElement | null): number {
  if (share !== null) return share;
  const frame = body?.getBoundingClientRect();
  const pane = imagePane?.getBoundingClientRect();
  if (axis === "row" || !frame || !pane || frame.height <= SPLITTER) return ROW_DEFAULT;
  return pane.height / (frame.height - SPLITTER);
}

/** The image's share with the handle where the pointer is, or null where the frame has no room. */
function shareAt(axis: SplitAxis, body: HTMLElement | null, event: PointerEvent<HTMLDivElement>): number | null {
  const frame = body?.getBoundingClientRect();
  if (!frame) return null;
  if (axis === "row") {
    const room = frame.width - THUMBS_WIDTH - SPLITTER;
    return room > 0 ? clampSplit((event.clientX - frame.left - THUMBS_WIDTH - SPLITTER / 2) / room) : null;
  }
  const room = frame.height - SPLITTER;
  return room > 0 ? clampSplit((event.clientY - frame.top - SPLITTER / 2) / room) : null;
}

/** The share the handle tells, in percent; none while a column's own height sets it. */
function shownPercent(axis: SplitAxis, share: number | null): number | undefined {
  const shown = share ?? (axis === "row" ? ROW_DEFAULT : null);
  return shown === null ? undefined : Math.round(shown * 100);
}

/**
 * The handle between the page image and the text: dragged, or moved with the
 * arrow keys. The share is remembered (and saved) once the move ends: when the
 * pointer or the key is let go, not at every step of it.
 */
export function ProofingSplitter({ axis, share, body, imagePane, onShare }: ProofingSplitterProps) {
  const dragging = useRef(false);
  const last = useRef<number | null>(null);
  const move = (next: number) => {
    last.current = next;
    onShare(next);
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    dragging.current = true;
    last.current = null;
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragging.current) return;
    const next = shareAt(axis, body.current, event);
    if (next !== null) move(next);
  };
  const remember = () => {
    if (last.current !== null) rememberSplit(axis, last.current);
    last.current = null;
  };
  const onPointerUp = () => {
    if (!dragging.current) return;
    dragging.current = false;
    remember();
  };
  const [less, more] = axis === "row" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== less && event.key !== more) return;
    event.preventDefault();
    // Arrow keys move the split, not the page (the proofing screen's own arrow keys).
    event.stopPropagation();
    move(clampSplit(currentShare(axis, share, body.current, imagePane.current) + (event.key === more ? KEY_STEP : -KEY_STEP)));
  };
  const onKeyUp = (event: KeyboardEvent<HTMLDivElement>) => {
    if ((event.key === less || event.key === more) && !dragging.current) remember();
  };

  return (
    <div
      className="proofing-split"
      role="separator"
      tabIndex={0}
      aria-label="调整原图与文本的分隔"
      aria-orientation={axis === "row" ? "vertical" : "horizontal"}
      aria-valuemin={20}
      aria-valuemax={80}
      aria-valuenow={shownPercent(axis, share)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
    />
  );
}
