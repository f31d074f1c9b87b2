// Plain data types exchanged with the program's commands. Member names and
// order follow what the program answers (camelCase, declaration order).

export type AppLocale = "zh" | "bo";
export type EngineMode = "auto" | "local";
export type JobState = "queued" | "running" | "done" | "failed" | "cancelled";
export type JobKind = "pdf" | "image";
export type OcrMode = "tibetan" | "books";

export interface AppInfo {
  version: string;
  engineDir: string;
  jobsDir: string;
  booksDir: string;
  dataDir: string;
  defaultDataDir: string;
  settingsPath: string;
  usingCustomDataDir: boolean;
  maxPages: number | null;
  locale: AppLocale;
  accountFingerprint: string | null;
  python: string;
  modelsDir: string | null;
  engineMode: EngineMode;
  /** What this start could not use and why (a damaged settings file, a data folder not used). */
  startNotices: readonly string[];
}

/**
 * How the page was last laid out (view.json beside the settings): the image's
 * share of the proofing screen beside its text ("row") and above it
 * ("column"), null until that split is moved, and the folded sidebar.
 */
export interface ViewState {
  splits: { row: number | null; column: number | null };
  sidebarFolded: boolean;
}

export interface PageDimensions {
  width: number;
  height: number;
}

/**
 * What a failure means for a second try, as the engine tells it: the file is
 * damaged or not one the engine reads (no retry can help), a passing failure,
 * a disk that refused a write, or a fault of the engine.
 */
export type FailureKind = "damaged" | "unsupported" | "transient" | "storage" | "engine";

export interface PageResult {
  index: number;
  state: JobState;
  text: string;
  /** Any JSON value; read as a list of blocks where items qualify. */
  lines: unknown;
  error: string | null;
  /** The kind of `error`, present only when it is known. */
  errorKind?: FailureKind;
  dimensions?: PageDimensions | null;
  segmentation?: unknown;
  /** The user corrected the page; present only then. A retry of the job leaves it as it is. */
  edited?: boolean;
}

export interface JobRecord {
  id: string;
  owner: string;
  accountFingerprint: string | null;
  name: string;
  kind: JobKind;
  mode: OcrMode;
  state: JobState;
  createdAt: string;
  updatedAt: string;
  totalPages: number;
  donePages: number;
  pages: PageResult[];
  text: string;
  error: string | null;
  /** The kind of `error`, present only when it is known. */
  errorKind?: FailureKind;
  expiresAt: number | null;
}

/**
 * The answer of `poll_job`: `job` null when nothing changed since the version
 * sent, the whole record when it changed otherwise; or, when only pages and
 * the members beside them changed since (a running job), `delta`: every
 * member but `pages` and `text`, and `pages` holding only the pages changed
 * since `since`. The job text then follows the pages (`jobText`).
 */
export type JobPoll = { version: number; job: JobRecord | null } | { version: number; since: number; delta: JobDelta };

export type JobDelta = Omit<JobRecord, "text">;

export interface JobSummary {
  id: string;
  name: string;
  kind: JobKind;
  mode: OcrMode;
  state: JobState;
  totalPages: number;
  donePages: number;
  progress: number;
  createdAt: string;
  updatedAt: string;
  error: string | null;
  /** The kind of `error`, present only when it is known. */
  errorKind?: FailureKind;
}

/** The answer of `engine_status`: engine name -> availability. */
export interface EngineAvailability {
  available: boolean;
  reason?: string | null;
  model?: string;
  /** What the engine could not load and reads without (a damaged or missing model), told at the start. */
  notices?: readonly string[];
}
export type EngineStatus = Record<string, EngineAvailability>;

export interface AccountStatus {
  connected: boolean;
  prefix: string | null;
  apiUrl: string;
  accountFingerprint: string | null;
}

export interface UpdateStatus {
  current: string;
  latest: string;
  available: boolean;
  notes: string;
}

/** Payload of the `update-progress` event. */
export interface UpdateProgress {
  hint: string;
  percent: number;
}

export type BookStatus =
  | "empty"
  | "processing"
  | "queued"
  | "partial"
  | "failed"
  | "cancelled"
  | "completed";

export type BookFileStatus = JobState | "missing";

export interface BookFile {
  jobId: string;
  order: number;
  fileName: string;
  mode: OcrMode;
  status: BookFileStatus;
  progress: number;
  donePages: number;
  pageCount: number;
  startPage?: number;
  endPage?: number;
  error?: string;
}

export interface TocNode {
  title: string;
  level: number;
  pageNumber: number;
}

export type BookLanguage = "bo" | "zh" | "en" | "und";

export interface PublicBook {
  id: string;
  title: string;
  mode: OcrMode;
  status: BookStatus;
  progress: number;
  fileCount: number;
  pageCount: number;
  donePages: number;
  createdAt: string;
  updatedAt: string;
  archivedAt?: string;
  author?: string;
  publisher?: string;
  publishedAt?: string;
  language?: BookLanguage;
  cover?: string;
  toc?: TocNode[];
  files: BookFile[];
}

/** Catalogue members given to `update_book_catalog`; a left-out key removes nothing special: the program treats missing as removed. */
export interface BookCatalog {
  author?: string;
  publisher?: string;
  publishedAt?: string;
  language?: BookLanguage;
}

export interface BookPreviewPage {
  pageNumber: number;
  pageIndex: number;
  fileName: string;
  jobId: string;
  text: string;
}

export interface BookPreview {
  title: string;
  sampled: number;
  completedPages: number;
  totalPages: number;
  pages: BookPreviewPage[];
}

export interface BookReviewItem {
  /** "empty" today; other kinds may come and are shown by name. */
  kind: string;
  pageNumber: number;
  pageIndex: number;
  fileName: string;
  jobId: string;
}

export interface BookReview {
  title: string;
  toc: TocNode[];
  tocSource: "edited" | "auto";
  candidates: TocNode[];
  review: {
    emptyPages: number[];
    skippedPages: unknown[];
    scriptJumps: number;
    tables: number;
    formulas: number;
    figures: number;
    items: BookReviewItem[];
  };
}

export interface ExportResult {
  path: string;
  filename: string;
  bytes: number;
}

export type JobExportFormat = "txt" | "txtPlain" | "md" | "jsonl" | "csv" | "docx" | "pdfLayered";
export type BookExportFormat =
  | "md"
  | "docx"
  | "json"
  | "epub"
  | "pdfLayered"
  | "pdf-layered"
  | "pdfReflow"
  | "pdf-reflow";
export type EbookFormat = "epub" | "pdfLayered" | "pdf-layered" | "pdfReflow" | "pdf-reflow";

/** A file-type filter of the native dialogs. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
  defaultPath?: string;
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: FileFilter[];
  title?: string;
}

/** Payload of the window's `shell:drag-drop` event. */
export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position?: { x: number; y: number };
}
