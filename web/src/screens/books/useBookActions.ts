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

/**
 * The library's actions. One runs at a time (`busy`); each ends with its
 * notice (or failure text) in a toast and a fresh load. An action that
 * would drop unsaved edits of the book shown asks first.
 */
export function useBookActions(onToast: (text: string) => void, panels: LibraryPanels) {
  const { list, detail, newBook, exportChoice, attach } = panels;
  const [busy, setBusy] = useState(false);
  const mounted = useMountedRef();

  /** Runs one action: its notice on success, then a fresh load; its failure text otherwise. */
  const run = async (steps: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const notice = await steps();
      if (notice !== null) onToast(notice);
      await list.load();
    } catch (error) {
      onToast(errorText(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  /** Runs `go` once edits that it would drop are let go (at once when there are none). */
  const unlessUnsavedKept = (go: () => void) =>
    whenConfirmed(confirmLeaving(detail.unsaved ? "library" : null), go);

  const selectBook = (id: string) => {
    if (id === list.selectedId) return;
    unlessUnsavedKept(() => list.setSelectedId(id));
  };

  const create = (event: FormEvent) => {
    event.preventDefault();
    const title = newBook.title.trim();
    if (title === "" || busy) return;
    // The new book is shown at once, in place of the one being edited.
    unlessUnsavedKept(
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
    let paths: string[] | null;
    try {
      paths = await openDialog({ multiple: false, filters: [...COVER_FILTERS] });
    } catch (error) {
      onToast(errorText(error));
      return;
    }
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

  const exportWhole = async (book: PublicBook) => {
    const { format, partial } = exportChoice;
    let path: string | null;
    try {
      path = await saveDialog(exportDialogOptions(book.title, format));
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    if (path === null) return;
    const chosenPath = path;
    void run(async () => {
      const result = await exportBook(book.id, format, chosenPath, partialSent(book, partial));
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
    attach.setChoice(jobId);
    if (jobId === "") return;
    void run(async () => {
      await attachJobs(book.id, [jobId]);
      return "已加入";
    });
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

  return {
    busy,
    selectBook,
    create,
    rename,
    chooseCover,
    clearCover,
    saveCatalog,
    exportWhole,
    sample,
    saveToc,
    restoreAutoToc,
    move,
    detach,
    attach: attachJob,
    toggleArchived,
    remove,
  };
}

export type BookActions = ReturnType<typeof useBookActions>;
