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

// Appending text to a line can only change the line's last cluster (a
// combining mark or a joiner that follows it joins it); every earlier cluster
// boundary stays. So the width of "line + text", which the rules measure on
// the whole candidate line, is the width before the last cluster plus the
// width of "last cluster + text".
//
// Segmenting costs microseconds per call, so where the seam is certainly a
// cluster boundary the segmenter is not asked at all: the text starts with
// a character that never joins what precedes it (ASCII, Han, a Tibetan
// letter, digit or sign that is not a combining mark) and the line ends with
// one that never joins what follows it (ASCII, Han, Tibetan: none of them is
// a prepended concatenation mark).
const JOINS_NOTHING_BEFORE = /^(?:[\t\x20-\x7e\p{Script=Han}]|(?!\p{M})\p{Script=Tibetan})/u;
const JOINS_NOTHING_AFTER = /[\x00-\x7f\p{Script=Han}\p{Script=Tibetan}]$/u;

/** A run of text with its clusters and their total width. */
interface Piece {
  text: string;
  clusters: readonly string[];
  width: number;
}

function piece(text: string, clusters: readonly string[] = graphemes(text)): Piece {
  let width = 0;
  for (const cluster of clusters) width += clusterWidth(cluster);
  return { text, clusters, width };
}

/** The current line as clusters with their running width. */
class Line {
  private clusters: string[] = [];
  private width = 0;

  get empty(): boolean {
    return this.clusters.length === 0;
  }

  private seamIsBoundary(last: string, next: string): boolean {
    return JOINS_NOTHING_AFTER.test(last) && JOINS_NOTHING_BEFORE.test(next);
  }

  /** lineWidth(line + next), for a line that is not empty. */
  widthWith(next: Piece): number {
    const last = this.clusters[this.clusters.length - 1];
    if (this.seamIsBoundary(last, next.text)) return this.width + next.width;
    return this.width - clusterWidth(last) + lineWidth(last + next.text);
  }

  append(next: Piece): void {
    const last = this.clusters[this.clusters.length - 1];
    if (last === undefined || this.seamIsBoundary(last, next.text)) {
      this.clusters.push(...next.clusters);
      this.width += next.width;
      return;
    }
    this.clusters.pop();
    this.width -= clusterWidth(last);
    const joined = piece(last + next.text);
    this.clusters.push(...joined.clusters);
    this.width += joined.width;
  }

  /** The line with its trailing whitespace removed; the line starts empty again. */
  take(): string {
    const text = this.clusters.join("").replace(/\s+$/u, "");
    this.clusters = [];
    this.width = 0;
    return text;
  }
}

function paragraphLines(paragraph: string, out: string[]): void {
  const line = new Line();
  for (const [token] of paragraph.matchAll(TOKEN)) {
    const whole = piece(token);
    if (!line.empty && line.widthWith(whole) > LINE_UNITS) out.push(line.take());
    for (const cluster of whole.clusters) {
      const next = piece(cluster, [cluster]);
      if (!line.empty && line.widthWith(next) > LINE_UNITS) out.push(line.take());
      line.append(next);
    }
  }
  out.push(line.take());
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
