// Draws one pecha face as an SVG text: white ground, black double frame, two
// vertical rules, the text lines, and the folio label turned a quarter turn in
// both short margins. Everything that comes from the job is escaped.

import { normaliseLinesPerPage, type Face } from "./layout";

/** The view's settings for the layout; stored nowhere. */
export interface PechaOptions {
  /** Lines per face: 4 to 8. */
  linesPerPage: number;
  /** Folio number of the first face: 1 to 9999. */
  startFolio: number;
  /** Typed letter prefix of the folio label; only Tibetan letters count. */
  prefix: string;
  /** Mirror every face for plate making. */
  mirror: boolean;
}

export const DEFAULT_PECHA_OPTIONS: PechaOptions = {
  linesPerPage: 6,
  startFolio: 1,
  prefix: "",
  mirror: false,
};

/** A drawn face is this many units wide. */
export const LEAF_WIDTH = 1200;

const TIBETAN_DIGITS = "༠༡༢༣༤༥༦༧༨༩";

/** The decimal text of x written in Tibetan digits. */
export function tibetanDigits(x: number): string {
  return String(x).replace(/[0-9]/g, (d) => TIBETAN_DIGITS[Number(d)]);
}

/** The folio label: up to four Tibetan letters of the prefix (U+0F40-U+0F6C;
 * everything else dropped) followed by the number in Tibetan digits. */
export function folioLabel(n: number, prefix: string): string {
  let number = Math.floor(n);
  if (!(number >= 1)) number = 1;
  const letters = Array.from(prefix)
    .filter((c) => c >= "\u0F40" && c <= "\u0F6C")
    .slice(0, 4)
    .join("");
  return letters + tibetanDigits(number);
}

const HTML_ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** Makes a text safe inside HTML or SVG text and quoted attributes. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

/** The height of a face in drawing units; it follows the line count of the
 * options, not the lines a face holds (a short last face is drawn full size). */
export function leafHeight(linesPerPage: number): number {
  return 92 + 42 * normaliseLinesPerPage(linesPerPage);
}

/** One face as an SVG text, scaling to its container. */
export function leafSvg(lines: Face, faceIndex: number, options: PechaOptions): string {
  const texts = lines
    .map(
      (line, i) =>
        `<text x="${LINE_X}" y="${lineBaseline(i)}" font-size="${LINE_FONT_SIZE}" xml:space="preserve">${escapeHtml(line)}</text>`,
    )
    .join("");
  return leafMarkup(texts, faceIndex, options);
}

/**
 * A face without its text lines: paper, frame, rules and, unless left out,
 * the folio labels. The preview sets the lines over it as HTML text on the
 * same baselines (see FaceList).
 */
export function leafFrameSvg(faceIndex: number, options: PechaOptions, labels = true): string {
  return leafMarkup("", faceIndex, options, labels);
}

/** Where text lines start, their size and spacing, in drawing units. */
export const LINE_X = 84;
export const LINE_FONT_SIZE = 22;
export const LINE_PITCH = 42;
const FIRST_BASELINE = 63;

/** The baseline of line i (from 0). */
export function lineBaseline(i: number): number {
  return FIRST_BASELINE + LINE_PITCH * i;
}

function leafMarkup(texts: string, faceIndex: number, options: PechaOptions, labels = true): string {
  const h = leafHeight(options.linesPerPage);
  const mid = h / 2;
  // The label can hold only Tibetan letters and digits; escaping it as well
  // keeps that guarantee local to this function.
  const label = escapeHtml(folioLabel(options.startFolio + faceIndex, options.prefix));
  const mirror = options.mirror ? ` transform="${MIRROR}"` : "";
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${LEAF_WIDTH} ${h}" role="img" aria-label="Pecha ${label}">` +
    `<rect width="${LEAF_WIDTH}" height="${h}" fill="white"/>` +
    `<g${mirror} fill="black" stroke="black">` +
    `<rect x="28" y="24" width="1144" height="${h - 48}" fill="none" stroke-width="2"/>` +
    `<rect x="34" y="30" width="1132" height="${h - 60}" fill="none" stroke-width="0.6"/>` +
    `<path d="M74 30v${h - 60}M1126 30v${h - 60}" fill="none" stroke-width="1"/>` +
    `<g stroke="none" font-family="PechaTibetan, serif">` +
    texts +
    (labels
      ? `<text x="51" y="${mid}" font-size="14" text-anchor="middle" transform="rotate(90 51 ${mid})">${label}</text>` +
        `<text x="1148" y="${mid}" font-size="14" text-anchor="middle" transform="rotate(90 1148 ${mid})">${label}</text>`
      : "") +
    `</g></g></svg>`
  );
}

/** Mirrors a face about its vertical centre line, for plate making. */
export const MIRROR = "translate(1200 0) scale(-1 1)";
