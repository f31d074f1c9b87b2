// The width of a text in the face's own font, measured by the page's text
// engine (a canvas's measureText shapes as the face's SVG and HTML text do),
// at the size the face sets its lines in: layout units (leaf.ts).

import { estimateWidth, type MeasureText } from "./layout";
import { LINE_FONT_SIZE } from "./leaf";

/**
 * Measures in `family` (its FontFace loaded, or the serif the face falls back
 * to); the estimate where the page cannot measure (jsdom, which has no
 * canvas and says so on the console at every try).
 */
export function faceTextMeasure(family: string): MeasureText {
  if (typeof document === "undefined" || /jsdom/i.test(navigator.userAgent)) return estimateWidth;
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return estimateWidth;
  context.font = `${LINE_FONT_SIZE}px ${family}, serif`;
  return (text) => context.measureText(text).width;
}
