// The books library's rules that need no screen: its fixed labels and
// choices, the shelf and search filter, which jobs may join a book, when a
// book may be exported, and the editing of the table of contents.

import type {
  BookCatalog,
  BookFile,
  BookFileStatus,
  BookLanguage,
  BookStatus,
  FileFilter,
  JobSummary,
  PublicBook,
  TocNode,
} from "../../api/types";
import { jobStateLabel, unreadableFile } from "../../components/jobState";

export const REFRESH_PERIOD_MS = 2000;

export function bookStatusLabel(status: BookStatus): string {
  switch (status) {
    case "empty":
      return "空书";
    case "queued":
      return "排队中";
    case "processing":
      return "识别中";
    case "completed":
      return "已完成";
    case "failed":
      return "失败";
    case "cancelled":
      return "已取消";
    case "partial":
      return "缺文件";
  }
}

export function fileStatusLabel(status: BookFileStatus): string {
  return status === "missing" ? "缺失" : jobStateLabel(status);
}

export type BookFormatId = "epub" | "pdf-layered" | "pdf-reflow" | "docx" | "md" | "json";

export interface BookFormat {
  format: BookFormatId;
  label: string;
  extension: string;
}

export const BOOK_FORMATS: readonly BookFormat[] = [
  { format: "epub", label: "电子书（.epub）", extension: "epub" },
  { format: "pdf-layered", label: "双层 PDF", extension: "pdf" },
  { format: "pdf-reflow", label: "重排 PDF", extension: "pdf" },
  { format: "docx", label: "Word", extension: "docx" },
  { format: "md", label: "Markdown", extension: "md" },
  { format: "json", label: "JSON", extension: "json" },
];

export function bookFormat(format: BookFormatId): BookFormat {
  return BOOK_FORMATS.find((entry) => entry.format === format) ?? BOOK_FORMATS[0];
}

/** The save dialog's options: the title exactly as stored, a dot and the extension. */
export function exportDialogOptions(title: string, format: BookFormatId): { defaultPath: string; filters: FileFilter[] } {
  const entry = bookFormat(format);
  return {
    defaultPath: `${title}.${entry.extension}`,
    filters: [{ name: entry.label, extensions: [entry.extension] }],
  };
}

const REVIEW_KIND_LABELS: Readonly<Record<string, string>> = {
  empty: "空页",
  skipped: "缺页",
  jump: "文种跳变",
  table: "表格",
  formula: "公式",
  figure: "插图",
};

/** A kind the screen does not know is shown by its own name. */
export function reviewKindLabel(kind: string): string {
  return Object.hasOwn(REVIEW_KIND_LABELS, kind) ? REVIEW_KIND_LABELS[kind] : kind;
}

export type LanguageChoice = "" | BookLanguage;

export const LANGUAGE_CHOICES: ReadonlyArray<{ value: LanguageChoice; label: string }> = [
  { value: "", label: "按正文识别" },
  { value: "bo", label: "藏文" },
  { value: "zh", label: "汉文" },
  { value: "en", label: "英文" },
  { value: "und", label: "未定" },
];

export const COVER_FILTERS: readonly FileFilter[] = [{ name: "封面", extensions: ["jpg", "jpeg", "png"] }];

/**
 * What the selected book's detail follows: the book's own record, not the
 * progress of its jobs. The record's time has whole seconds, so two changes
 * within one second leave it as it was; the record's members are part of
 * the key so that such a change still counts.
 */
export function bookRecordKey(book: PublicBook | null): string | null {
  if (!book) return null;
  return JSON.stringify([
    book.id,
    book.updatedAt,
    book.title,
    book.archivedAt ?? null,
    book.author ?? null,
    book.publisher ?? null,
    book.publishedAt ?? null,
    book.language ?? null,
    book.cover ?? null,
    book.toc ?? null,
    book.files.map((file) => file.jobId),
  ]);
}

/** Some book, archived or not, is still being recognised: the list is refreshed. */
export function anyActive(books: readonly PublicBook[]): boolean {
  return books.some((book) => book.status === "queued" || book.status === "processing");
}

export function inUseCount(books: readonly PublicBook[]): number {
  return books.filter((book) => !book.archivedAt).length;
}

/** The books of the shelf whose title holds the query (blanks trimmed, any case), in list order. */
export function shownBooks(books: readonly PublicBook[], query: string, archived: boolean): PublicBook[] {
  const needle = query.trim().toLowerCase();
  return books.filter(
    (book) => Boolean(book.archivedAt) === archived && book.title.toLowerCase().includes(needle),
  );
}

/**
 * Jobs of the book's entry that belong to no book, in the order of the job
 * list; a job whose file cannot be read never gives the book a page.
 */
export function attachableJobs(
  jobs: readonly JobSummary[],
  books: readonly PublicBook[],
  book: PublicBook | null,
): JobSummary[] {
  if (!book) return [];
  const bound = new Set(books.flatMap((b) => b.files.map((file) => file.jobId)));
  return jobs.filter((job) => job.mode === book.mode && !bound.has(job.id) && !unreadableFile(job));
}

export function exportAllowed(book: PublicBook | null, partial: boolean): boolean {
  if (!book || book.archivedAt || book.fileCount === 0) return false;
  return book.status === "completed" || (partial && book.donePages > 0);
}

/** The `partial` sent with an export: only for an unfinished book with the tick set. */
export function partialSent(book: PublicBook, partial: boolean): boolean {
  return partial && book.status !== "completed";
}

export interface CatalogFields {
  author: string;
  publisher: string;
  published: string;
  language: LanguageChoice;
}

export function catalogFields(book: PublicBook | null): CatalogFields {
  return {
    author: book?.author ?? "",
    publisher: book?.publisher ?? "",
    published: book?.publishedAt ?? "",
    language: book?.language ?? "",
  };
}

/** The fields would save something other than what is saved (blanks around a text count for nothing). */
export function catalogChanged(fields: CatalogFields, saved: CatalogFields): boolean {
  return JSON.stringify(catalogArgs(fields)) !== JSON.stringify(catalogArgs(saved));
}

/** A title typed that the field's blur would save: not blank and not the book's own. */
export function titleChanged(typed: string | null, book: PublicBook | null): boolean {
  if (typed === null || book === null) return false;
  const title = typed.trim();
  return title !== "" && title !== book.title;
}

/** Blank texts go as "" (the program removes them); no script leaves `language` out. */
export function catalogArgs(fields: CatalogFields): BookCatalog {
  const args: BookCatalog = {
    author: fields.author.trim(),
    publisher: fields.publisher.trim(),
    publishedAt: fields.published.trim(),
  };
  if (fields.language !== "") args.language = fields.language;
  return args;
}

/** "第 a–b 页 · " when the file has both ends of its page range, else nothing. */
export function pageRangeText(file: Pick<BookFile, "startPage" | "endPage">): string {
  if (file.startPage == null || file.endPage == null) return "";
  return `第 ${file.startPage}\u2013${file.endPage} 页 · `;
}

/** The book's job ids with the file at `index` swapped with its neighbour `delta` away. */
export function movedJobIds(files: readonly Pick<BookFile, "jobId">[], index: number, delta: -1 | 1): string[] | null {
  const ids = files.map((file) => file.jobId);
  const other = index + delta;
  if (index < 0 || index >= ids.length || other < 0 || other >= ids.length) return null;
  [ids[index], ids[other]] = [ids[other], ids[index]];
  return ids;
}

/** A page-number field read as a number; null for an empty field, 0 or no number. */
export function readPageNumber(value: string): number | null {
  if (value.trim() === "") return null;
  const number = Number(value);
  return Number.isNaN(number) || number === 0 ? null : number;
}

export const TOC_LEVELS: readonly number[] = [1, 2, 3, 4, 5, 6];

/** One row of the table-of-contents editor; the key keeps each row's fields its own. */
export interface TocRow {
  key: number;
  node: TocNode;
}

let nextRowKey = 1;

export function tocRows(nodes: readonly TocNode[]): TocRow[] {
  return nodes.map((node) => ({ key: nextRowKey++, node: { title: node.title, level: node.level, pageNumber: node.pageNumber } }));
}

export function tocNodes(rows: readonly TocRow[]): TocNode[] {
  return rows.map(({ node }) => ({ title: node.title, level: node.level, pageNumber: node.pageNumber }));
}

/** The rows shown differ from the table last read or saved (none shown or read: nothing to lose). */
export function tocChanged(rows: readonly TocRow[] | null, saved: readonly TocNode[] | null): boolean {
  if (rows === null || saved === null) return false;
  return JSON.stringify(tocNodes(rows)) !== JSON.stringify(tocNodes(tocRows(saved)));
}

/** The add row of the editor: its page is the field's text. */
export interface TocEntry {
  title: string;
  page: string;
  level: number;
}

export const EMPTY_TOC_ENTRY: TocEntry = { title: "", page: "1", level: 1 };

export function addedTocRow(title: string, page: string, level: number): TocRow {
  return { key: nextRowKey++, node: { title: title.trim(), level, pageNumber: readPageNumber(page) ?? 1 } };
}

export function tocIndent(level: number): number {
  return (level - 1) * 16;
}
