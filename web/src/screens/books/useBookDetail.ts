import { useEffect, useRef, useState } from "react";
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

/**
 * The selected book's detail panels: its title as typed, its cover, its
 * catalogue and its contents (the review, the table being edited, a sample),
 * and whether a form holds what its save has not saved.
 */
export function useBookDetail(selected: PublicBook | null) {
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
