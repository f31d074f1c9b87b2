import { useState, type FormEvent } from "react";
import { errorText } from "../../api/bridge";
import {
  archiveBook,
  attachJobs,
  clearBookCover,
  createBook,
  deleteBook,
  detachBookJob,
  exportBook,
  previewBook,
  renameBook,
  reorderBook,
  saveBookToc,
  setBookCover,
  updateBookCatalog,
} from "../../api/commands";
import { openDialog, saveDialog } from "../../api/shell";
import type { PublicBook } from "../../api/types";
import { askConfirm, whenConfirmed } from "../../components/confirm";
import { useMountedRef } from "../../components/screenHooks";
import { confirmLeaving } from "../../components/unsavedGuard";
import { COVER_FILTERS, catalogArgs, exportDialogOptions, movedJobIds, partialSent, tocNodes, type TocRow } from "./booksLogic";
import type { BookDetailState } from "./useBookDetail";
import type { BookListState } from "./useBookList";
import type { AttachChoiceState, ExportChoiceState, NewBookFormState } from "./useBookForms";

export interface LibraryPanels {
  list: BookListState;
  detail: BookDetailState;
  newBook: NewBookFormState;
  exportChoice: ExportChoiceState;
  attach: AttachChoiceState;
}

type Run = (steps: () => Promise<string | null>) => Promise<void>;

interface ActionContext {
  run: Run;
  onToast: (text: string) => void;
  panels: LibraryPanels;
  busy: boolean;
}

/** Runs `go` once edits of the book shown that it would drop are let go (at once when there are none). */
function unlessUnsavedKept(detail: BookDetailState, go: () => void) {
  whenConfirmed(confirmLeaving(detail.unsaved ? "library" : null), go);
}

/** A file chosen in the system's dialog, or null; a dialog that fails tells its text. */
async function chosen<T>(ask: () => Promise<T | null>, onToast: (text: string) => void): Promise<T | null> {
  try {
    return await ask();
  } catch (error) {
    onToast(errorText(error));
    return null;
  }
}

/** Choosing, making, archiving and deleting books. */
function shelfActions({ run, panels, busy }: ActionContext) {
  const { list, detail, newBook } = panels;
  const selectBook = (id: string) => {
    if (id === list.selectedId) return;
    unlessUnsavedKept(detail, () => list.setSelectedId(id));
  };

  const create = (event: FormEvent) => {
    event.preventDefault();
    const title = newBook.title.trim();
    if (title === "" || busy) return;
    // The new book is shown at once, in place of the one being edited.
    unlessUnsavedKept(
      detail,
      () =>
        void run(async () => {
          const book = await createBook(title, newBook.mode);
          newBook.setTitle("");
          list.setSelectedId(book.id);
          newBook.setCreatedId(book.id);
          return "已创建";
        }),
    );
  };

  const toggleArchived = (book: PublicBook) =>
    void run(async () => {
      const archiving = !book.archivedAt;
      await archiveBook(book.id, archiving);
      return archiving ? "已归档" : "已恢复";
    });

  const remove = (book: PublicBook) => {
    whenConfirmed(askConfirm(`删除书「${book.title}」？识别任务会保留。`), () =>
      void run(async () => {
        await deleteBook(book.id);
        list.setSelectedId(null);
        return "已删除书";
      }),
    );
  };

  return { selectBook, create, toggleArchived, remove };
}

/** The book's title, cover and catalogue data. */
function catalogueActions({ run, onToast, panels }: ActionContext) {
  const { detail } = panels;
  const rename = (book: PublicBook, typed: string) => {
    const title = typed.trim();
    if (title === "" || title === book.title) return;
    // Handed to the program as the field is left (a click on another screen
    // blurs it first): nothing is left to ask about; a refusal is its notice.
    detail.setTitleDraft(null);
    void run(async () => {
      await renameBook(book.id, title);
      return "已改名";
    });
  };

  const chooseCover = async (book: PublicBook) => {
    const paths = await chosen(() => openDialog({ multiple: false, filters: [...COVER_FILTERS] }), onToast);
    if (paths === null || paths.length !== 1) return;
    const path = paths[0];
    void run(async () => {
      await setBookCover(book.id, path);
      return "封面已更新";
    });
  };

  const clearCover = (book: PublicBook) =>
    void run(async () => {
      await clearBookCover(book.id);
      return "已移除封面";
    });

  const saveCatalog = (book: PublicBook) => {
    const sent = detail.fields;
    void run(async () => {
      await updateBookCatalog(book.id, catalogArgs(sent));
      detail.catalogSaved(sent);
      return "著录已保存";
    });
  };

  return { rename, chooseCover, clearCover, saveCatalog };
}

/** The book's jobs: their order, taking one out, adding one. */
function fileActions({ run, panels }: ActionContext) {
  const move = (book: PublicBook, index: number, delta: -1 | 1) => {
    const ids = movedJobIds(book.files, index, delta);
    if (ids === null) return;
    void run(async () => {
      await reorderBook(book.id, ids);
      return null;
    });
  };

  const detach = (book: PublicBook, jobId: string) =>
    void run(async () => {
      await detachBookJob(book.id, jobId);
      return "已移出";
    });

  const attachJob = (book: PublicBook, jobId: string) => {
    panels.attach.setChoice(jobId);
    if (jobId === "") return;
    void run(async () => {
      await attachJobs(book.id, [jobId]);
      return "已加入";
    });
  };

  return { move, detach, attach: attachJob };
}

/** What the book gives out: its export, a sample, its table of contents. */
function outputActions({ run, onToast, panels }: ActionContext) {
  const { detail, exportChoice } = panels;
  const exportWhole = async (book: PublicBook) => {
    const { format, partial } = exportChoice;
    const path = await chosen(() => saveDialog(exportDialogOptions(book.title, format)), onToast);
    if (path === null) return;
    void run(async () => {
      const result = await exportBook(book.id, format, path, partialSent(book, partial));
      return `已导出 ${result.filename}`;
    });
  };

  const sample = (book: PublicBook) =>
    void run(async () => {
      detail.showPreview(book.id, await previewBook(book.id));
      return null;
    });

  const saveToc = (book: PublicBook, tocRowsShown: readonly TocRow[]) =>
    void run(async () => {
      const toc = tocNodes(tocRowsShown);
      await saveBookToc(book.id, toc);
      detail.tocSaved(toc);
      return "目录已保存";
    });

  const restoreAutoToc = (book: PublicBook) =>
    void run(async () => {
      await saveBookToc(book.id, null);
      return "已恢复自动目录";
    });

  return { exportWhole, sample, saveToc, restoreAutoToc };
}

/**
 * The library's actions. One runs at a time (`busy`); each ends with its
 * notice (or failure text) in a toast and a fresh load. An action that
 * would drop unsaved edits of the book shown asks first.
 */
export function useBookActions(onToast: (text: string) => void, panels: LibraryPanels) {
  const [busy, setBusy] = useState(false);
  const mounted = useMountedRef();

  /** Runs one action: its notice on success, then a fresh load; its failure text otherwise. */
  const run = async (steps: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const notice = await steps();
      if (notice !== null) onToast(notice);
      await panels.list.load();
    } catch (error) {
      onToast(errorText(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const context = { run, onToast, panels, busy };
  return {
    busy,
    ...shelfActions(context),
    ...catalogueActions(context),
    ...fileActions(context),
    ...outputActions(context),
  };
}

export type BookActions = ReturnType<typeof useBookActions>;
