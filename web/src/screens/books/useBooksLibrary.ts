import { askConfirm, whenConfirmed } from "../../components/confirm";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { errorText } from "../../api/bridge";
import {
  archiveBook,
  attachJobs,
  bookCover,
  clearBookCover,
  createBook,
  deleteBook,
  detachBookJob,
  exportBook,
  listBooks,
  listJobs,
  previewBook,
  renameBook,
  reorderBook,
  reviewBook,
  saveBookToc,
  setBookCover,
  updateBookCatalog,
} from "../../api/commands";
import { openDialog, saveDialog } from "../../api/shell";
import type { BookPreview, BookReview, JobSummary, OcrMode, PublicBook, TocNode } from "../../api/types";
import { useLatest, useMountedRef } from "../../components/screenHooks";
import { confirmLeaving } from "../../components/unsavedGuard";
import {
  COVER_FILTERS,
  EMPTY_TOC_ENTRY,
  REFRESH_PERIOD_MS,
  anyActive,
  attachableJobs,
  bookRecordKey,
  catalogArgs,
  catalogChanged,
  catalogFields,
  exportDialogOptions,
  movedJobIds,
  partialSent,
  shownBooks,
  titleChanged,
  tocChanged,
  tocNodes,
  tocRows,
  type BookFormatId,
  type CatalogFields,
  type TocEntry,
  type TocRow,
} from "./booksLogic";

/**
 * The books library's state: the lists, the selected book's detail and every
 * action. One action runs at a time (`busy`); each ends with its notice (or
 * failure text) in a toast and a fresh load.
 */
export function useBooksLibrary(onToast: (text: string) => void) {
  const [books, setBooks] = useState<PublicBook[]>([]);
  const [jobs, setJobs] = useState<JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [newTitle, setNewTitle] = useState("");
  const [newMode, setNewMode] = useState<OcrMode>("tibetan");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [format, setFormat] = useState<BookFormatId>("epub");
  const [fields, setFields] = useState<CatalogFields>(catalogFields(null));
  // What each form holds saved, to tell the shell of unsaved edits: the
  // catalogue and contents as last read or saved, and the title typed (none
  // until the field is changed).
  const [savedFields, setSavedFields] = useState<CatalogFields>(catalogFields(null));
  const [savedToc, setSavedToc] = useState<readonly TocNode[] | null>(null);
  const [titleDraft, setTitleDraft] = useState<string | null>(null);
  const [cover, setCover] = useState<string | null>(null);
  const [preview, setPreview] = useState<BookPreview | null>(null);
  const [review, setReview] = useState<BookReview | null>(null);
  const [rows, setRows] = useState<TocRow[] | null>(null);
  const [tocEntry, setTocEntry] = useState<TocEntry>(EMPTY_TOC_ENTRY);
  const [partial, setPartial] = useState(false);
  const [attachChoice, setAttachChoice] = useState("");
  /** The book created last: its catalogue takes the focus once it is shown. */
  const [createdId, setCreatedId] = useState<string | null>(null);

  const mounted = useMountedRef();

  // Loads overlap (the first one, the 2 s refresh, the one after an action):
  // only the answer of the latest may land, or an older list could take back
  // a book just created or a job just added.
  const latestLoad = useRef(0);
  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    const isLatest = () => mounted.current && ticket === latestLoad.current;
    try {
      const [bookList, jobList] = await Promise.all([listBooks(true), listJobs()]);
      if (!isLatest()) return;
      setBooks(bookList);
      setJobs(jobList);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, [mounted]);

  useEffect(() => {
    void load();
  }, [load]);

  const active = anyActive(books);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void load(), REFRESH_PERIOD_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  const selected = books.find((book) => book.id === selectedId) ?? null;
  const shown = shownBooks(books, query, showArchived);
  const attachable = attachableJobs(jobs, books, selected);

  // The detail follows the selected book's record: a new selection or a change
  // of the record (not the progress of its jobs) fills the catalogue again and
  // fetches the cover and the review; answers for an earlier key are dropped.
  // Only the key decides: the book object changes with every load, so the
  // effect reads the one of its drawing through a ref.
  const key = bookRecordKey(selected);
  const selectedNow = useLatest(selected);
  const currentKey = useRef<string | null>(null);
  const shownId = useRef<string | null>(null);
  useEffect(() => {
    currentKey.current = key;
    const book = selectedNow.current;
    if (book?.id !== shownId.current) {
      // Another book: nothing of the previous one may stay where it could be saved.
      setCover(null);
      setReview(null);
      setRows(null);
      setSavedToc(null);
    }
    shownId.current = book?.id ?? null;
    const filled = catalogFields(book);
    setFields(filled);
    setSavedFields(filled);
    setTitleDraft(null);
    setPreview(null);
    if (!book) return;
    bookCover(book.id).then(
      (url) => {
        if (currentKey.current === key) setCover(url);
      },
      () => {
        if (currentKey.current === key) setCover(null);
      },
    );
    reviewBook(book.id).then(
      (answer) => {
        if (currentKey.current !== key) return;
        setReview(answer);
        setRows(tocRows(answer.toc));
        setSavedToc(answer.toc);
      },
      () => {
        if (currentKey.current !== key) return;
        setReview(null);
        setRows(null);
        setSavedToc(null);
      },
    );
  }, [key, selectedNow]);

  const unsaved = catalogChanged(fields, savedFields) || tocChanged(rows, savedToc) || titleChanged(titleDraft, selected);
  /** Runs `go` once edits that it would drop are let go (at once when there are none). */
  const unlessUnsavedKept = (go: () => void) => whenConfirmed(confirmLeaving(unsaved ? "library" : null), go);

  const selectBook = (id: string) => {
    if (id === selectedId) return;
    unlessUnsavedKept(() => setSelectedId(id));
  };

  const fileCount = selected?.files.length ?? 0;
  useEffect(() => setAttachChoice(""), [selected?.id, fileCount]);

  /** Runs one action: its notice on success, then a fresh load; its failure text otherwise. */
  const run = async (steps: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const notice = await steps();
      if (notice !== null) onToast(notice);
      await load();
    } catch (error) {
      onToast(errorText(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const create = (event: FormEvent) => {
    event.preventDefault();
    const title = newTitle.trim();
    if (title === "" || busy) return;
    // The new book is shown at once, in place of the one being edited.
    unlessUnsavedKept(
      () =>
        void run(async () => {
          const book = await createBook(title, newMode);
          setNewTitle("");
          setSelectedId(book.id);
          setCreatedId(book.id);
          return "已创建";
        }),
    );
  };

  const rename = (book: PublicBook, typed: string) => {
    const title = typed.trim();
    if (title === "" || title === book.title) return;
    // Handed to the program as the field is left (a click on another screen
    // blurs it first): nothing is left to ask about; a refusal is its notice.
    setTitleDraft(null);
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
    const sent = fields;
    void run(async () => {
      await updateBookCatalog(book.id, catalogArgs(sent));
      setSavedFields(sent);
      return "著录已保存";
    });
  };

  const exportWhole = async (book: PublicBook) => {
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
      const answer = await previewBook(book.id);
      if (shownId.current === book.id) setPreview(answer);
      return null;
    });

  const saveToc = (book: PublicBook, tocRowsShown: readonly TocRow[]) =>
    void run(async () => {
      const toc = tocNodes(tocRowsShown);
      await saveBookToc(book.id, toc);
      setSavedToc(toc);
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

  const attach = (book: PublicBook, jobId: string) => {
    setAttachChoice(jobId);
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
        setSelectedId(null);
        return "已删除书";
      }),
    );
  };

  return {
    books,
    shown,
    selected,
    selectedId,
    selectBook,
    /** Changes with the selected book's record: the title field is drawn afresh. */
    recordKey: key,
    setTitleDraft,
    /** A form of the selected book holds what its save button (or the title's blur) has not saved. */
    unsaved,
    query,
    setQuery,
    showArchived,
    setShowArchived,
    load,
    loadError,
    busy,
    newTitle,
    setNewTitle,
    newMode,
    setNewMode,
    create,
    createdId,
    fields,
    setFields,
    cover,
    format,
    setFormat,
    partial,
    setPartial,
    preview,
    review,
    rows,
    setRows,
    tocEntry,
    setTocEntry,
    attachable,
    attachChoice,
    actions: {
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
      attach,
      toggleArchived,
      remove,
    },
  };
}

export type BooksLibraryState = ReturnType<typeof useBooksLibrary>;
export type BookActions = BooksLibraryState["actions"];
