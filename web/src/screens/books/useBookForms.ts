import { useEffect, useState } from "react";
import type { JobSummary, OcrMode, PublicBook } from "../../api/types";
import { attachableJobs, type BookFormatId } from "./booksLogic";

/** The new-book form: the title and mode typed, and the book it created last. */
export function useNewBookForm() {
  const [title, setTitle] = useState("");
  const [mode, setMode] = useState<OcrMode>("tibetan");
  /** The book created last: its catalogue takes the focus once it is shown. */
  const [createdId, setCreatedId] = useState<string | null>(null);
  return { title, setTitle, mode, setMode, createdId, setCreatedId };
}

export type NewBookFormState = ReturnType<typeof useNewBookForm>;

/** The export panel's choices: the format, and whether a book still being read may go out in part. */
export function useExportChoice() {
  const [format, setFormat] = useState<BookFormatId>("epub");
  const [partial, setPartial] = useState(false);
  return { format, setFormat, partial, setPartial };
}

export type ExportChoiceState = ReturnType<typeof useExportChoice>;

/**
 * The files panel's list of jobs that may join the selected book, and the one
 * chosen in it: the choice goes back to none with another book or once the
 * book's files change.
 */
export function useAttachChoice(selected: PublicBook | null, jobs: readonly JobSummary[], books: readonly PublicBook[]) {
  const [choice, setChoice] = useState("");
  const fileCount = selected?.files.length ?? 0;
  useEffect(() => setChoice(""), [selected?.id, fileCount]);
  return { attachable: attachableJobs(jobs, books, selected), choice, setChoice };
}

export type AttachChoiceState = ReturnType<typeof useAttachChoice>;
