import { useCallback, useEffect, useRef, useState } from "react";
import { bookCover, reviewBook } from "../../api/commands";
import type { BookPreview, BookReview, PublicBook, TocNode } from "../../api/types";
import { useLatest } from "../../components/screenHooks";
import {
  EMPTY_TOC_ENTRY,
  bookRecordKey,
  catalogChanged,
  catalogFields,
  titleChanged,
  tocChanged,
  tocRows,
  type CatalogFields,
  type TocEntry,
  type TocRow,
} from "./booksLogic";

/** Asks for the book's cover and review; an answer that comes once `isCurrent` says no is dropped. */
function fetchCoverAndReview(
  bookId: string,
  isCurrent: () => boolean,
  setCover: (url: string | null) => void,
  showReview: (answer: BookReview | null) => void,
) {
  bookCover(bookId).then(
    (url) => {
      if (isCurrent()) setCover(url);
    },
    () => {
      if (isCurrent()) setCover(null);
    },
  );
  reviewBook(bookId).then(
    (answer) => {
      if (isCurrent()) showReview(answer);
    },
    () => {
      if (isCurrent()) showReview(null);
    },
  );
}

/** The book's contents: the review's answer, the table being edited, and the table as the program holds it. */
function useBookContents() {
  const [review, setReview] = useState<BookReview | null>(null);
  const [rows, setRows] = useState<TocRow[] | null>(null);
  const [savedToc, setSavedToc] = useState<readonly TocNode[] | null>(null);
  /** A review's answer, or none, fills the table and what it is held against. */
  const showReview = useCallback((answer: BookReview | null) => {
    setReview(answer);
    setRows(answer ? tocRows(answer.toc) : null);
    setSavedToc(answer ? answer.toc : null);
  }, []);
  return { review, rows, setRows, savedToc, setSavedToc, showReview };
}

/** The catalogue's fields as typed, and as the program holds them. */
function useCatalogForm() {
  const [fields, setFields] = useState<CatalogFields>(catalogFields(null));
  const [savedFields, setSavedFields] = useState<CatalogFields>(catalogFields(null));
  /** Fields just read from the program: typed and saved alike. */
  const fillCatalog = useCallback((filled: CatalogFields) => {
    setFields(filled);
    setSavedFields(filled);
  }, []);
  return { fields, setFields, savedFields, setSavedFields, fillCatalog };
}

/**
 * The selected book's detail panels: its title as typed, its cover, its
 * catalogue and its contents (the review, the table being edited, a sample),
 * and whether a form holds what its save has not saved.
 */
export function useBookDetail(selected: PublicBook | null) {
  // What each form holds saved, to tell the shell of unsaved edits: the
  // catalogue and contents as last read or saved, and the title typed (none
  // until the field is changed).
  const { fields, setFields, savedFields, setSavedFields, fillCatalog } = useCatalogForm();
  const [titleDraft, setTitleDraft] = useState<string | null>(null);
  const [cover, setCover] = useState<string | null>(null);
  const [preview, setPreview] = useState<BookPreview | null>(null);
  const { review, rows, setRows, savedToc, setSavedToc, showReview } = useBookContents();
  const [tocEntry, setTocEntry] = useState<TocEntry>(EMPTY_TOC_ENTRY);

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
      showReview(null);
    }
    shownId.current = book?.id ?? null;
    fillCatalog(catalogFields(book));
    setTitleDraft(null);
    setPreview(null);
    if (book) fetchCoverAndReview(book.id, () => currentKey.current === key, setCover, showReview);
  }, [key, selectedNow, showReview, fillCatalog]);

  return {
    /** Changes with the selected book's record: the title field is drawn afresh. */
    recordKey: key,
    setTitleDraft,
    /** A form of the selected book holds what its save button (or the title's blur) has not saved. */
    unsaved: catalogChanged(fields, savedFields) || tocChanged(rows, savedToc) || titleChanged(titleDraft, selected),
    cover,
    fields,
    setFields,
    /** The catalogue as sent is what the program holds now. */
    catalogSaved: setSavedFields,
    preview,
    /** A sample's answer, shown only while its book is still the one shown. */
    showPreview: (bookId: string, answer: BookPreview) => {
      if (shownId.current === bookId) setPreview(answer);
    },
    review,
    rows,
    setRows,
    /** The table of contents as sent is what the program holds now. */
    tocSaved: setSavedToc,
    tocEntry,
    setTocEntry,
  };
}

export type BookDetailState = ReturnType<typeof useBookDetail>;
