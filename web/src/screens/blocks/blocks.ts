// Blocks of a recognised page and the HTML tables some of them carry.
//
// Block texts come from the OCR engine and are never trusted as markup: a
// table is reduced to plain cell strings here, and the views render those
// strings as text.

import type { Translate } from "../../i18n/translate";

export interface BlockBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Block {
  id: string;
  type: string;
  order: number;
  text: string;
  box: BlockBox | null;
}

export type BlockKind = "title" | "table" | "figure" | "text";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function boxOf(value: unknown): BlockBox | null {
  if (!isRecord(value)) return null;
  const { x, y, w, h } = value;
  if (!isNumber(x) || !isNumber(w) || w <= 0) return null;
  if (!isNumber(h) || h <= 0) return null;
  return { x, y: isNumber(y) ? y : 0, w, h };
}

/** The blocks of a page's `lines`: every item with a string id and text. */
export function blockList(lines: unknown): Block[] {
  if (!Array.isArray(lines)) return [];
  const blocks: Block[] = [];
  for (const item of lines) {
    if (!isRecord(item)) continue;
    const { id, text, tag, bbox } = item;
    if (typeof id !== "string" || typeof text !== "string") continue;
    blocks.push({
      id,
      type: typeof tag === "string" ? tag : "text",
      order: blocks.length,
      text,
      box: boxOf(bbox),
    });
  }
  return blocks;
}

export function blockKind(type: string): BlockKind {
  const t = type.toLowerCase();
  if (t === "title" || t === "heading" || t.startsWith("h")) return "title";
  if (t.includes("table")) return "table";
  if (t === "figure" || t === "image" || t === "picture") return "figure";
  return "text";
}

// The engine's block types are its own English words; the interface names
// the kind in its own language.
const KIND_LABELS: Readonly<Record<BlockKind | "line", { key: string; zh: string }>> = {
  title: { key: "block.kind.title", zh: "标题" },
  table: { key: "block.kind.table", zh: "表格" },
  figure: { key: "block.kind.figure", zh: "图" },
  text: { key: "block.kind.text", zh: "正文" },
  line: { key: "block.kind.line", zh: "行" },
};

/** A block's tooltip: its kind (a woodblock page's text blocks are its lines), then how to edit it. */
export function blockTooltip(block: Block, mode: string, t: Translate): string {
  const kind = blockKind(block.type);
  const label = KIND_LABELS[kind === "text" && mode === "tibetan" ? "line" : kind];
  return `${t(label.key, label.zh)} · ${t("block.clickToEdit", "点击修改")}`;
}

export type TableRows = string[][];

const ENTITIES: Readonly<Record<string, string>> = {
  "&nbsp;": " ",
  "&lt;": "<",
  "&gt;": ">",
  "&quot;": '"',
  "&#39;": "'",
  "&amp;": "&",
};

// One pass, so that "&amp;lt;" becomes "&lt;" and is not decoded a second time.
function decodeEntities(text: string): string {
  return text.replace(/&(?:nbsp|lt|gt|quot|#39|amp);/gi, (entity) => ENTITIES[entity.toLowerCase()] ?? entity);
}

// Removes every tag, from "<" to the next ">", in one pass: a "<" with no ">"
// after it stays as it is.
function stripTags(html: string): string {
  let out = "";
  let from = 0;
  for (;;) {
    const open = html.indexOf("<", from);
    const close = open < 0 ? -1 : html.indexOf(">", open + 1);
    if (close < 0) return out + html.slice(from);
    out += html.slice(from, open);
    from = close + 1;
  }
}

function cellText(html: string): string {
  return decodeEntities(stripTags(html.replace(/<br\s*(?:\/\s*)?>/gi, "\n")))
    .replace(/\u00a0/g, " ")
    .trim();
}

const ROW_OPEN = /<tr(?=[\s>])[^>]*>/gi;
const ROW_CLOSE = /<\/tr\s*>/gi;
const CELL_OPEN = /<t[dh](?=[\s>])[^>]*>/gi;
const CELL_CLOSE = /<\/t[dh]\s*>/gi;

/**
 * The content of every element that `open` starts and the first following
 * `close` ends, in order. Block texts are outside input of up to 200,000
 * bytes, so every search here moves forward only: a regular expression with a
 * lazy body would rescan the rest of the text for each element that never
 * closes.
 */
function elementContents(source: string, open: RegExp, close: RegExp): string[] {
  // Nothing after the last ">" can complete a tag.
  const text = source.slice(0, source.lastIndexOf(">") + 1);
  const contents: string[] = [];
  let from = 0;
  for (;;) {
    open.lastIndex = from;
    if (!open.exec(text)) return contents;
    const start = open.lastIndex;
    close.lastIndex = start;
    const end = close.exec(text);
    // No closing tag after this one: none after a later one either.
    if (!end) return contents;
    contents.push(text.slice(start, end.index));
    from = close.lastIndex;
  }
}

/** The rows of cell texts when `text` is an HTML table, else null. */
export function parseHtmlTable(text: string): TableRows | null {
  const source = text.trim();
  if (!/^<table[\s>]/i.test(source)) return null;
  if (!/<\/table\s*>/i.test(source)) return null;
  const rows: TableRows = [];
  for (const row of elementContents(source, ROW_OPEN, ROW_CLOSE)) {
    const cells = elementContents(row, CELL_OPEN, CELL_CLOSE).map(cellText);
    if (cells.length > 0) rows.push(cells);
  }
  return rows.length > 0 ? rows : null;
}
