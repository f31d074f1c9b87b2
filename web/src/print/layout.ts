// Lays a woodblock job's text out as pecha faces: a run of text cut into
// syllable tokens, filled greedily into lines as wide as the face's text
// column, and grouped into faces of a fixed number of lines. A line is
// filled by the measured width of its text in the face's own font (the
// page measures it, see measure.ts), so a face is filled to its margin as a
// printed leaf is. Pure functions of the text and the measure: no DOM.

/** The widest a text line may be, in layout units: drawing units of the
 * face (leaf.ts), from the text's start to the margin before the right rule. */
export const LINE_UNITS = 1032;

/** The width of a text set in the face's lines, in layout units. */
export type MeasureText = (text: string) => number;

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

/** A width by a fixed width per cluster, for where the face's font cannot
 * be measured (outside a browser). It is far wider than the glyphs: a face
 * laid out by it is filled to some 59 %. */
export const estimateWidth: MeasureText = (text) => {
  let width = 0;
  for (const cluster of graphemes(text)) width += clusterWidth(cluster);
  return width;
};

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
// eslint-disable-next-line no-control-regex -- the whole ASCII range, NUL included, joins nothing
const JOINS_NOTHING_AFTER = /[\x00-\x7f\p{Script=Han}\p{Script=Tibetan}]$/u;

/** A run of text with its clusters and its width. */
interface Piece {
  text: string;
  clusters: readonly string[];
  width: number;
}

// Syllables and clusters repeat all through a text: each is segmented and
// measured once per measure. A cache is dropped whole when it grows past its
// bound.
const PIECE_CACHE_LIMIT = 50_000;

class Metrics {
  private readonly tokens = new Map<string, Piece>();
  private readonly clusters = new Map<string, Piece>();

  constructor(readonly measure: MeasureText) {}

  token(token: string): Piece {
    return this.cached(this.tokens, token, () => this.piece(token));
  }

  cluster(cluster: string): Piece {
    return this.cached(this.clusters, cluster, () => this.piece(cluster, [cluster]));
  }

  piece(text: string, clusters: readonly string[] = graphemes(text)): Piece {
    return { text, clusters, width: this.measure(text) };
  }

  private cached(cache: Map<string, Piece>, text: string, make: () => Piece): Piece {
    let found = cache.get(text);
    if (found === undefined) {
      if (cache.size >= PIECE_CACHE_LIMIT) cache.clear();
      found = make();
      cache.set(text, found);
    }
    return found;
  }
}

const metricsByMeasure = new WeakMap<MeasureText, Metrics>();

function metricsFor(measure: MeasureText): Metrics {
  let metrics = metricsByMeasure.get(measure);
  if (metrics === undefined) {
    metrics = new Metrics(measure);
    metricsByMeasure.set(measure, metrics);
  }
  return metrics;
}

/** The current line as clusters with its running width. */
class Line {
  private clusters: string[] = [];
  private width = 0;

  constructor(private readonly metrics: Metrics) {}

  get empty(): boolean {
    return this.clusters.length === 0;
  }

  private seamIsBoundary(last: string, next: string): boolean {
    return JOINS_NOTHING_AFTER.test(last) && JOINS_NOTHING_BEFORE.test(next);
  }

  /** The width of line + next, for a line that is not empty. */
  widthWith(next: Piece): number {
    const last = this.clusters[this.clusters.length - 1];
    if (this.seamIsBoundary(last, next.text)) return this.width + next.width;
    return this.width - this.metrics.cluster(last).width + this.metrics.measure(last + next.text);
  }

  append(next: Piece): void {
    const last = this.clusters[this.clusters.length - 1];
    if (last === undefined || this.seamIsBoundary(last, next.text)) {
      for (const cluster of next.clusters) this.clusters.push(cluster);
      this.width += next.width;
      return;
    }
    this.clusters.pop();
    this.width -= this.metrics.cluster(last).width;
    const joined = this.metrics.piece(last + next.text);
    for (const cluster of joined.clusters) this.clusters.push(cluster);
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

/**
 * A point where the filling can start again: `line` lines lie before it, the
 * line being filled is empty and the next token starts at `offset`. What came
 * before it was decided by the text before `safeFrom` alone (the token that
 * did not fit on the previous line, and one character after it that ended
 * the token's match), so it stands while that part of the text is unchanged.
 */
interface RestartPoint {
  line: number;
  offset: number;
  safeFrom: number;
  paragraphStart: boolean;
}

/** The first index at which two texts differ (the shorter length when one begins the other). */
export function firstDifference(a: string, b: string): number {
  if (b.startsWith(a)) return a.length;
  const n = Math.min(a.length, b.length);
  const CHUNK = 4096;
  let i = 0;
  while (i + CHUNK <= n && a.slice(i, i + CHUNK) === b.slice(i, i + CHUNK)) i += CHUNK;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

/**
 * Fills a text into lines in steps that stop at a deadline and resume, and
 * takes a changed text from the last point that the change cannot have
 * touched: a job's text that grows by a page is laid out again only from its
 * last line or so, and a layout of a whole book never holds the page's one
 * script thread for long.
 */
export class LineLayout {
  /** The lines so far (all of them once `complete`). */
  readonly lines: string[] = [];
  /** How many lines the last change of text left standing. */
  keptLines = 0;
  private text = "";
  private points: RestartPoint[] = [];
  private readonly metrics: Metrics;
  private line: Line;
  private pos = 0;
  /** End of the paragraph being filled; -1 when the next one is to begin at `pos`. */
  private paragraphEnd = -1;
  private done = true;
  private readonly token = new RegExp(TOKEN.source, "gu");

  /** `measure`: the width of a text in the face's font; the estimate where none can be measured. */
  constructor(measure: MeasureText = estimateWidth) {
    this.metrics = metricsFor(measure);
    this.line = new Line(this.metrics);
  }

  get complete(): boolean {
    return this.done;
  }

  /** Lays out a new text, keeping the lines that its unchanged beginning gives. */
  setText(given: string): void {
    const text = given.includes("\r") ? given.replace(/\r\n?/g, "\n") : given;
    if (text === this.text && this.lines.length > 0) return;
    const changedAt = firstDifference(this.text, text);
    this.text = text;
    if (!/\S/u.test(text)) {
      this.restartAt(null);
      this.done = true;
      return;
    }
    this.restartAt(this.lastPointBefore(changedAt));
  }

  /** Fills lines until the text is laid out or `deadline` (performance.now()) has passed. */
  run(deadline = Infinity): boolean {
    let sinceCheck = 0;
    while (!this.done) {
      if (this.paragraphEnd < 0) this.beginParagraph();
      this.token.lastIndex = this.pos;
      const match = this.token.exec(this.text);
      if (match === null || match.index >= this.paragraphEnd) {
        this.endParagraph();
        continue;
      }
      this.pos = match.index + match[0].length;
      this.place(match[0], match.index);
      if (++sinceCheck === 16) {
        sinceCheck = 0;
        if (performance.now() > deadline) break;
      }
    }
    return this.done;
  }

  private beginParagraph(): void {
    const end = this.text.indexOf("\n", this.pos);
    this.paragraphEnd = end < 0 ? this.text.length : end;
    this.points.push({ line: this.lines.length, offset: this.pos, safeFrom: this.pos, paragraphStart: true });
  }

  private endParagraph(): void {
    this.lines.push(this.line.take());
    if (this.paragraphEnd >= this.text.length) {
      this.done = true;
      return;
    }
    this.pos = this.paragraphEnd + 1;
    this.paragraphEnd = -1;
  }

  private place(token: string, at: number): void {
    const line = this.line;
    const whole = this.metrics.token(token);
    if (!line.empty && line.widthWith(whole) > LINE_UNITS) {
      this.lines.push(line.take());
      // Two more code units: the match ended where the next code point (one
      // or two units) could not continue it.
      this.points.push({ line: this.lines.length, offset: at, safeFrom: at + token.length + 2, paragraphStart: false });
    }
    if (!line.empty || whole.width <= LINE_UNITS) {
      line.append(whole);
      return;
    }
    // A token wider than a line is broken between its clusters.
    for (const cluster of whole.clusters) {
      const next = this.metrics.cluster(cluster);
      if (!line.empty && line.widthWith(next) > LINE_UNITS) this.lines.push(line.take());
      line.append(next);
    }
  }

  private lastPointBefore(changedAt: number): RestartPoint | null {
    let low = 0;
    let high = this.points.length - 1;
    let found = -1;
    while (low <= high) {
      const mid = (low + high) >> 1;
      if (this.points[mid].safeFrom <= changedAt) {
        found = mid;
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
    return found < 0 ? null : this.points[found];
  }

  private restartAt(point: RestartPoint | null): void {
    this.line = new Line(this.metrics);
    this.done = false;
    this.keptLines = point?.line ?? 0;
    if (point === null) {
      this.lines.length = 0;
      this.points.length = 0;
      this.pos = 0;
      this.paragraphEnd = -1;
      return;
    }
    this.lines.length = point.line;
    // A paragraph's start is marked again when the paragraph begins anew.
    this.points.length = this.points.indexOf(point) + (point.paragraphStart ? 0 : 1);
    this.pos = point.offset;
    if (point.paragraphStart) {
      this.paragraphEnd = -1;
    } else {
      const end = this.text.indexOf("\n", point.offset);
      this.paragraphEnd = end < 0 ? this.text.length : end;
    }
  }
}

/** The number of faces that `lineCount` lines fill. */
export function faceCount(lineCount: number, linesPerPage: number): number {
  return Math.ceil(lineCount / normaliseLinesPerPage(linesPerPage));
}

/** Face `index` of the lines grouped `linesPerPage` to a face. */
export function faceOf(lines: readonly string[], index: number, linesPerPage: number): Face {
  const n = normaliseLinesPerPage(linesPerPage);
  return lines.slice(index * n, index * n + n);
}

/** The lines grouped `linesPerPage` to a face (the last may hold fewer). */
export function groupFaces(lines: readonly string[], linesPerPage: number): Face[] {
  const faces: Face[] = [];
  for (let i = 0; i < faceCount(lines.length, linesPerPage); i++) faces.push(faceOf(lines, i, linesPerPage));
  return faces;
}
