// Lays a woodblock job's text out as pecha faces: a run of text cut into
// syllable tokens, filled greedily into lines of a fixed width measured per
// grapheme cluster, and grouped into faces of a fixed number of lines.
// Pure functions: no DOM, the same result in node, Chromium and WebKitGTK.

/** The widest a text line may be, in layout units. */
export const LINE_UNITS = 1032;

const WIDTH_SPACE = 6;
const WIDTH_TIBETAN = 19;
const WIDTH_OTHER = 13;

const DEFAULT_LINES_PER_PAGE = 6;
const MIN_LINES_PER_PAGE = 4;
const MAX_LINES_PER_PAGE = 8;

/** The lines of one face, top to bottom. */
export type Face = readonly string[];

let segmenter: Intl.Segmenter | undefined;

/** Splits a text into extended grapheme clusters: a Tibetan stack with its
 * subjoined letters and vowel signs stays one cluster. */
export function graphemes(text: string): string[] {
  segmenter ??= new Intl.Segmenter("bo", { granularity: "grapheme" });
  const out: string[] = [];
  for (const part of segmenter.segment(text)) out.push(part.segment);
  return out;
}

const WHITESPACE = /\s/u;
const TIBETAN = /[\u0F00-\u0FFF]/u;

function clusterWidth(cluster: string): number {
  if (WHITESPACE.test(cluster)) return WIDTH_SPACE;
  if (TIBETAN.test(cluster)) return WIDTH_TIBETAN;
  return WIDTH_OTHER;
}

/** The width of a line in layout units. */
export function lineWidth(text: string): number {
  let width = 0;
  for (const cluster of graphemes(text)) width += clusterWidth(cluster);
  return width;
}

/** Joins the lines and pages of a job's text into one run: a line break and
 * the spaces and tabs around it vanish, so the last syllable of a line
 * touches the first of the next. A lone carriage return survives. */
export function prepareText(text: string): string {
  return text.replace(/[ \t]*\r?\n[ \t]*/g, "");
}

/** Lines per face as the layout uses it: rounded, 6 when that gives no
 * number or 0, held within 4 to 8. */
export function normaliseLinesPerPage(linesPerPage: number): number {
  const n = Math.round(linesPerPage);
  if (!n) return DEFAULT_LINES_PER_PAGE;
  return Math.min(MAX_LINES_PER_PAGE, Math.max(MIN_LINES_PER_PAGE, n));
}

// A syllable with its tshegs/shads and the spaces after it; a run of
// punctuation with its spaces; a run of spaces. Anything else (line breaks
// aside, that is whitespace other than space and tab) matches nothing and is
// skipped.
const TOKEN = /[^\s\u0F0B\u0F0D]+[\u0F0B\u0F0D]*[ \t]*|[\u0F0B\u0F0D]+[ \t]*|[ \t]+/gu;

function trimTrailing(line: string): string {
  return line.replace(/\s+$/u, "");
}

function paragraphLines(paragraph: string, out: string[]): void {
  let line = "";
  const close = () => {
    out.push(trimTrailing(line));
    line = "";
  };
  for (const match of paragraph.matchAll(TOKEN)) {
    const token = match[0];
    // The whole candidate line is measured each time, so a cluster formed
    // across the seam of two tokens counts once.
    if (line !== "" && lineWidth(line + token) > LINE_UNITS) close();
    for (const cluster of graphemes(token)) {
      if (line !== "" && lineWidth(line + cluster) > LINE_UNITS) close();
      line += cluster;
    }
  }
  close();
}

/** Lays the text out as faces of `linesPerPage` lines (the last may hold
 * fewer). Whitespace-only text gives no faces. */
export function layoutFaces(text: string, linesPerPage: number): Face[] {
  if (/^\s*$/u.test(text)) return [];
  const lines: string[] = [];
  for (const paragraph of text.replace(/\r\n?/g, "\n").split("\n")) {
    paragraphLines(paragraph, lines);
  }
  const n = normaliseLinesPerPage(linesPerPage);
  const faces: Face[] = [];
  for (let i = 0; i < lines.length; i += n) faces.push(lines.slice(i, i + n));
  return faces;
}
