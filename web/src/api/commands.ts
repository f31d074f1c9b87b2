// The command client: one function per program command the page calls. Each
// sends the command's fixed argument object (camelCase keys, a nested record
// under `args`) and resolves with the answer, or rejects with a CommandError
// whose message is the program's text. Nothing here catches: each caller
// decides where a failure is shown.

import { call, type CommandArgs } from "./commandTable";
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
  ViewState,
} from "./types";

// Settings and application information

export const appInfo = (): Promise<AppInfo> => call("app_info", {});
export const setLocale = (locale: AppLocale): Promise<AppInfo> => call("set_locale", { locale });
export const setMaxPages = (maxPages: number | null): Promise<AppInfo> =>
  call("set_max_pages", { maxPages });
export const setEngineMode = (mode: EngineMode): Promise<AppInfo> => call("set_engine_mode", { mode });
/** Answers only when the folder is already the active one; otherwise the program restarts. */
export const setDataDir = (path: string): Promise<AppInfo> => call("set_data_dir", { path });
export const resetDataDir = (): Promise<AppInfo> => call("reset_data_dir", {});
export const getViewState = (): Promise<ViewState> => call("get_view_state", {});
/** Replaces the stored layout whole; answers what was stored. */
export const setViewState = (state: ViewState): Promise<ViewState> => call("set_view_state", { state });

// Engine

export const enginePing = (): Promise<unknown> => call("engine_ping", {});
export const engineStatus = (): Promise<EngineStatus> => call("engine_status", {});

// Jobs

/** The job is always named after its file (`name` null). */
export const submitJob = (path: string, mode: OcrMode = "tibetan"): Promise<JobSummary> =>
  call("submit_job", { args: { path, name: null, mode } });
export const listJobs = (): Promise<JobSummary[]> => call("list_jobs", {});
export const getJob = (id: string): Promise<JobRecord> => call("get_job", { id });
/** The open job's poll: `job` is null when the record is still at `version`. */
export const pollJob = (id: string, version: number | null): Promise<JobPoll> =>
  call("poll_job", { id, version });
export const cancelJob = (id: string): Promise<JobSummary> => call("cancel_job", { id });
export const retryJob = (id: string): Promise<JobSummary> => call("retry_job", { id });
export const retryPage = (id: string, index: number): Promise<JobSummary> =>
  call("retry_page", { id, index });
export const deleteJob = (id: string): Promise<null> => call("delete_job", { id });
export const savePageText = (id: string, page: number, text: string): Promise<JobRecord> =>
  call("save_page_text", { id, page, text });
export const saveBlock = (id: string, page: number, block: string, text: string): Promise<JobRecord> =>
  call("save_block", { id, page, block, text });
/** A `data:image/jpeg;base64,` URL of the page image. */
export const pageImage = (id: string, index: number): Promise<string> =>
  call("page_image", { id, index });
export const exportJob = (id: string, format: JobExportFormat, path: string): Promise<ExportResult> =>
  call("export_job", { args: { id, format, path } });
export const exportJobEbook = (
  id: string,
  format: EbookFormat,
  path: string,
  title: string | null = null,
): Promise<ExportResult> => call("export_job_ebook", { args: { id, format, path, title } });

// Books

export const listBooks = (includeArchived = false): Promise<PublicBook[]> =>
  call("list_books", { includeArchived });
export const createBook = (title: string, mode: OcrMode): Promise<PublicBook> =>
  call("create_book", { title, mode });
export const renameBook = (id: string, title: string): Promise<PublicBook> =>
  call("rename_book", { id, title });
/** Sends `id` followed by exactly the catalogue members given; a left-out member is removed by the program. */
export const updateBookCatalog = (id: string, catalog: BookCatalog): Promise<PublicBook> => {
  const args: CommandArgs<"update_book_catalog">["args"] = { id };
  for (const [key, value] of Object.entries(catalog) as [keyof BookCatalog, string | undefined][]) {
    if (value !== undefined) args[key] = value;
  }
  return call("update_book_catalog", { args });
};
/** `null` goes back to the automatic table of contents. */
export const saveBookToc = (id: string, toc: readonly TocNode[] | null): Promise<PublicBook> =>
  call("save_book_toc", { id, toc });
export const setBookCover = (id: string, path: string): Promise<PublicBook> =>
  call("set_book_cover", { id, path });
export const clearBookCover = (id: string): Promise<PublicBook> => call("clear_book_cover", { id });
/** The cover as a data URL, or null when the book has none. */
export const bookCover = (id: string): Promise<string | null> => call("book_cover", { id });
export const archiveBook = (id: string, archived: boolean): Promise<PublicBook> =>
  call("archive_book", { id, archived });
export const deleteBook = (id: string): Promise<null> => call("delete_book", { id });
export const attachJobs = (id: string, jobIds: readonly string[]): Promise<PublicBook> =>
  call("attach_jobs", { id, jobIds });
export const detachBookJob = (id: string, jobId: string): Promise<PublicBook> =>
  call("detach_book_job", { id, jobId });
export const reorderBook = (id: string, jobIds: readonly string[]): Promise<PublicBook> =>
  call("reorder_book", { id, jobIds });
export const previewBook = (id: string): Promise<BookPreview> => call("preview_book", { id });
export const reviewBook = (id: string): Promise<BookReview> => call("review_book", { id });
export const exportBook = (id: string, format: BookExportFormat, path: string, partial = false): Promise<ExportResult> =>
  call("export_book", { args: { id, format, path, partial } });

// Account

export const accountStatus = (): Promise<AccountStatus> => call("account_status", {});
/** The page always uses the built-in account service address (`apiUrl` null). */
export const saveDesktopKey = (key: string): Promise<AccountStatus> =>
  call("save_desktop_key", { key, apiUrl: null });
export const loginDesktopAccount = (email: string, password: string): Promise<AccountStatus> =>
  call("login_desktop_account", { email, password, apiUrl: null });
export const clearDesktopKey = (): Promise<AccountStatus> => call("clear_desktop_key", {});
/**
 * A one-time state for the web pairing link: the program's pairing route
 * stores a key only when the account page hands this state back with it.
 */
export const beginWebPairing = (): Promise<{ state: string }> => call("begin_web_pairing", {});

// Updater

export const checkUpdate = (): Promise<UpdateStatus> => call("check_update", {});
/** Answers the saved package's path; the program quits shortly after. */
export const installUpdate = (): Promise<string> => call("install_update", {});
export const cancelUpdate = (): Promise<null> => call("cancel_update", {});

// Pecha printing

/** The Tibetan font file in Base64. */
export const pechaFont = (): Promise<string> => call("pecha_font", {});
export const saveAndOpenHtml = (path: string, html: string): Promise<string> =>
  call("save_and_open_html", { path, html });
