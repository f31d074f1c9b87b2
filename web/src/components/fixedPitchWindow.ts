// Windowing for a long column of items of one height (the pecha faces): the
// column keeps its full height, and only the items near the viewport are
// drawn, at their own offsets; scrolling brings the next ones in.

import { useLayoutEffect, useState, type RefObject } from "react";

/** The items to draw, `first` to `last`, and among them those in view. */
export interface Reach {
  first: number;
  last: number;
  inViewFirst: number;
  inViewLast: number;
}

export const NOTHING_IN_REACH: Reach = { first: 0, last: -1, inViewFirst: 0, inViewLast: -1 };

/**
 * The items to draw: those in the visible band (from `bandTop` to
 * `bandBottom`, in the same coordinates as `columnTop`, the column's top) and
 * a quarter of the band's height above and below it. `inView` is where the
 * band itself starts and ends among them.
 */
export function itemsInReach(count: number, pitch: number, columnTop: number, bandTop: number, bandBottom: number): Reach {
  const margin = (bandBottom - bandTop) / 4;
  const from = bandTop - columnTop - margin;
  const to = bandBottom - columnTop + margin;
  if (count === 0 || pitch <= 0 || to < 0 || from >= count * pitch) return NOTHING_IN_REACH;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  return {
    first: clamp(Math.floor(from / pitch)),
    last: clamp(Math.floor(to / pitch)),
    inViewFirst: clamp(Math.floor((bandTop - columnTop) / pitch)),
    inViewLast: clamp(Math.floor((bandBottom - columnTop) / pitch)),
  };
}

/** The items in reach in the order to fill them in: those in view first, then the margins. */
export function inViewFirst(reach: Reach): number[] {
  const order: number[] = [];
  for (let i = reach.inViewFirst; i <= reach.inViewLast; i++) order.push(i);
  for (let i = reach.first; i <= reach.last; i++) if (i < reach.inViewFirst || i > reach.inViewLast) order.push(i);
  return order;
}

const sameReach = (a: Reach, b: Reach) =>
  a.first === b.first && a.last === b.last && a.inViewFirst === b.inViewFirst && a.inViewLast === b.inViewLast;

/** The nearest ancestor that scrolls vertically; none when only the page does. */
function scrollingAncestor(element: HTMLElement): HTMLElement | null {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const { overflowY } = getComputedStyle(e);
    if (overflowY === "auto" || overflowY === "scroll") return e;
  }
  return null;
}

/** The element's inner width, followed as it changes (0 until measured, and where nothing is laid out). */
export function useWidth(element: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const measured = element.current;
    if (!measured) return;
    const measure = () => setWidth(measured.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(measured);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

/**
 * The reach of a column of `count` items, `pitch` pixels apart, within the
 * part of its scrolling pane (or of the window) that is on screen; followed
 * through scrolling and resizing.
 */
export function useReach(column: RefObject<HTMLElement | null>, count: number, pitch: number): Reach {
  const [reach, setReach] = useState(NOTHING_IN_REACH);
  useLayoutEffect(() => {
    const element = column.current;
    if (!element) return;
    const pane = scrollingAncestor(element);
    const update = () => {
      const box = pane?.getBoundingClientRect();
      const bandTop = Math.max(0, box?.top ?? 0);
      const bandBottom = Math.min(window.innerHeight, box?.bottom ?? window.innerHeight);
      const next = itemsInReach(count, pitch, element.getBoundingClientRect().top, bandTop, bandBottom);
      setReach((shown) => (sameReach(shown, next) ? shown : next));
    };
    update();
    // Any scrolling ancestor moves the column: listen at the document.
    document.addEventListener("scroll", update, { capture: true, passive: true });
    window.addEventListener("resize", update);
    return () => {
      document.removeEventListener("scroll", update, { capture: true });
      window.removeEventListener("resize", update);
    };
  }, [column, count, pitch]);
  return reach;
}
