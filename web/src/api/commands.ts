// The command client: one function per program command the page calls. Each
// sends the command's fixed argument object (camelCase keys, a nested record
// under `args`) and resolves with the answer, or rejects with a CommandError
// whose message is the program's text. Nothing here catches: each caller
// decides where a failure is shown.

import { invoke } from "./bridge";
import type {
  AccountStatus,
  AppInfo,
  AppLocale,
  BookCatalog,
  BookExportFormat,
  BookPreview,
  BookReview,
  EbookFormat,
  EngineMode,
  EngineStatus,
  ExportResult,
  JobExportFormat,
  JobPoll,
  JobRecord,
  JobSummary,
  OcrMode,
  PublicBook,
  TocNode,
  UpdateStatus,
} from "./types";

// Settings and application information

export const appInfo = () => invoke<AppInfo>("app_info", {});
export const setLocale = (locale: AppLocale) => invoke<AppInfo>("set_locale", { locale });
export const setMaxPages = (maxPages: number | null) =>
  invoke<AppInfo>("set_max_pages", { maxPages });
export const setEngineMode = (mode: EngineMode) => invoke<AppInfo>("set_engine_mode", { mode });
/** Answers only when the folder is already the active one; otherwise the program restarts. */
export const setDataDir = (path: string) => invoke<AppInfo>("set_data_dir", { path });
export const resetDataDir = () => invoke<AppInfo>("reset_data_dir", {});

// Engine

export const enginePing = () => invoke<unknown>("engine_ping", {});
export const engineStatus = () => invoke<EngineStatus>("engine_status", {});

// Jobs

/** The job is always named after its file (`name` null). */
export const submitJob = (path: string, mode: OcrMode = "tibetan") =>
  invoke<JobSummary>("submit_job", { args: { path, name: null, mode } });
export const listJobs = () => invoke<JobSummary[]>("list_jobs", {});
export const getJob = (id: string) => invoke<JobRecord>("get_job", { id });
/** The open job's poll: `job` is null when the record is still at `version`. */
export const pollJob = (id: string, version: number | null) =>
  invoke<JobPoll>("poll_job", { id, version });
export const cancelJob = (id: string) => invoke<JobSummary>("cancel_job", { id });
export const retryJob = (id: string) => invoke<JobSummary>("retry_job", { id });
export const retryPage = (id: string, index: number) =>
  invoke<JobSummary>("retry_page", { id, index });
export const deleteJob = (id: string) => invoke<null>("delete_job", { id });
export const savePageText = (id: string, page: number, text: string) =>
  invoke<JobRecord>("save_page_text", { id, page, text });
export const saveBlock = (id: string, page: number, block: string, text: string) =>
  invoke<JobRecord>("save_block", { id, page, block, text });
/** A `data:image/jpeg;base64,` URL of the page image. */
export const pageImage = (id: string, index: number) =>
  invoke<string>("page_image", { id, index });
export const exportJob = (id: string, format: JobExportFormat, path: string) =>
  invoke<ExportResult>("export_job", { args: { id, format, path } });
export const exportJobEbook = (
  id: string,
  format: EbookFormat,
  path: string,
  title: string | null = null,
) => invoke<ExportResult>("export_job_ebook", { args: { id, format, path, title } });

// Books

export const listBooks = (includeArchived = false) =>
  invoke<PublicBook[]>("list_books", { includeArchived });
export const createBook = (title: string, mode: OcrMode) =>
  invoke<PublicBook>("create_book", { title, mode });
export const renameBook = (id: string, title: string) =>
  invoke<PublicBook>("rename_book", { id, title });
/** Sends `id` followed by exactly the catalogue members given; a left-out member is removed by the program. */
export const updateBookCatalog = (id: string, catalog: BookCatalog) => {
  const args: Record<string, unknown> = { id };
  for (const [key, value] of Object.entries(catalog)) {
    if (value !== undefined) args[key] = value;
  }
  return invoke<PublicBook>("update_book_catalog", { args });
};
/** `null` goes back to the automatic table of contents. */
export const saveBookToc = (id: string, toc: readonly TocNode[] | null) =>
  invoke<PublicBook>("save_book_toc", { id, toc });
export const setBookCover = (id: string, path: string) =>
  invoke<PublicBook>("set_book_cover", { id, path });
export const clearBookCover = (id: string) => invoke<PublicBook>("clear_book_cover", { id });
/** The cover as a data URL, or null when the book has none. */
export const bookCover = (id: string) => invoke<string | null>("book_cover", { id });
export const archiveBook = (id: string, archived: boolean) =>
  invoke<PublicBook>("archive_book", { id, archived });
export const deleteBook = (id: string) => invoke<null>("delete_book", { id });
export const attachJobs = (id: string, jobIds: readonly string[]) =>
  invoke<PublicBook>("attach_jobs", { id, jobIds });
export const detachBookJob = (id: string, jobId: string) =>
  invoke<PublicBook>("detach_book_job", { id, jobId });
export const reorderBook = (id: string, jobIds: readonly string[]) =>
  invoke<PublicBook>("reorder_book", { id, jobIds });
export const previewBook = (id: string) => invoke<BookPreview>("preview_book", { id });
export const reviewBook = (id: string) => invoke<BookReview>("review_book", { id });
export const exportBook = (id: string, format: BookExportFormat, path: string, partial = false) =>
  invoke<ExportResult>("export_book", { args: { id, format, path, partial } });

// Account

export const accountStatus = () => invoke<AccountStatus>("account_status", {});
/** The page always uses the built-in account service address (`apiUrl` null). */
export const saveDesktopKey = (key: string) =>
  invoke<AccountStatus>("save_desktop_key", { key, apiUrl: null });
export const loginDesktopAccount = (email: string, password: string) =>
  invoke<AccountStatus>("login_desktop_account", { email, password, apiUrl: null });
export const clearDesktopKey = () => invoke<AccountStatus>("clear_desktop_key", {});
/**
 * A one-time state for the web pairing link: the program's pairing route
 * stores a key only when the account page hands this state back with it.
 */
export const beginWebPairing = () => invoke<{ state: string }>("begin_web_pairing", {});

// Updater

export const checkUpdate = () => invoke<UpdateStatus>("check_update", {});
/** Answers the saved package's path; the program quits shortly after. */
export const installUpdate = () => invoke<string>("install_update", {});
export const cancelUpdate = () => invoke<null>("cancel_update", {});

// Pecha printing

/** The Tibetan font file in Base64. */
export const pechaFont = () => invoke<string>("pecha_font", {});
export const saveAndOpenHtml = (path: string, html: string) =>
  invoke<string>("save_and_open_html", { path, html });
