import { useEffect, useRef } from "react";
import type { PublicBook } from "../../api/types";
import { modeLabel } from "../../components/jobState";
import type { EbookStudioProps } from "../../shell/screenProps";
import { PercentBar } from "../../components/PercentBar";
import { BookCatalog } from "./BookCatalog";
import { BookContents } from "./BookContents";
import { BookCover } from "./BookCover";
import { BookExport } from "./BookExport";
import { BookFiles } from "./BookFiles";
import { bookStatusLabel } from "./booksLogic";
import type { BooksLibraryState } from "./useBooksLibrary";

const statusBadgeClass = (book: PublicBook) =>
  book.status === "completed" ? "badge done" : book.status === "failed" ? "badge failed" : "badge";

interface BookDetailProps {
  library: BooksLibraryState;
  book: PublicBook;
  onOpen: EbookStudioProps["onOpen"];
}

/** The selected book: title and progress, cover and catalogue, export, contents, files. */
export function BookDetail({ library, book, onOpen }: BookDetailProps) {
  const { detail, exportChoice, attach, actions } = library;
  const { busy } = actions;
  // The button that created the book is disabled with its emptied title:
  // the focus goes on to the new book's catalogue, where its next step is.
  const createdId = library.newBook.createdId;
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (createdId === book.id) panel.current?.querySelector<HTMLElement>(".book-catalog input")?.focus();
  }, [createdId, book.id]);
  return (
    <div className="card book-detail" ref={panel}>
      <BookHeading library={library} book={book} />
      <div className="book-studio">
        <BookCover
          book={book}
          cover={detail.cover}
          busy={busy}
          onChoose={() => void actions.chooseCover(book)}
          onClear={() => actions.clearCover(book)}
        />
        <BookCatalog fields={detail.fields} onFields={detail.setFields} busy={busy} onSave={() => actions.saveCatalog(book)} />
      </div>

      <BookExport
        book={book}
        format={exportChoice.format}
        onFormat={exportChoice.setFormat}
        partial={exportChoice.partial}
        onPartial={exportChoice.setPartial}
        busy={busy}
        onSample={() => actions.sample(book)}
        onExport={() => void actions.exportWhole(book)}
      />

      <BookContentsOf library={library} book={book} onOpen={onOpen} />

      <BookFiles
        book={book}
        attachable={attach.attachable}
        attachChoice={attach.choice}
        onAttach={(jobId) => actions.attach(book, jobId)}
        onMove={(index, delta) => actions.move(book, index, delta)}
        onDetach={(jobId) => actions.detach(book, jobId)}
        onOpen={onOpen}
      />

      <BookDetailActions library={library} book={book} />
    </div>
  );
}

/** The book's title field, its status and its progress. */
function BookHeading({ library, book }: Omit<BookDetailProps, "onOpen">) {
  const { detail, actions } = library;
  return (
    <>
      <div className="page-head">
        <input
          key={detail.recordKey ?? ""}
          className="btn book-title-field"
          aria-label="书名"
          defaultValue={book.title}
          onChange={(event) => detail.setTitleDraft(event.target.value)}
          onBlur={(event) => actions.rename(book, event.target.value)}
        />
        <span className={statusBadgeClass(book)}>{bookStatusLabel(book.status)}</span>
      </div>
      <p className="muted">
        {modeLabel(book.mode)} · {book.donePages}/{book.pageCount} 页 · {book.progress}%
      </p>
      <PercentBar percent={book.progress} />
    </>
  );
}

function BookContentsOf({ library, book, onOpen }: BookDetailProps) {
  const { detail, actions } = library;
  return (
    <BookContents
      book={book}
      preview={detail.preview}
      review={detail.review}
      rows={detail.rows}
      onRows={detail.setRows}
      tocEntry={detail.tocEntry}
      onTocEntry={detail.setTocEntry}
      busy={actions.busy}
      onSaveToc={(rows) => actions.saveToc(book, rows)}
      onRestoreAutoToc={() => actions.restoreAutoToc(book)}
      onOpen={onOpen}
    />
  );
}

function BookDetailActions({ library, book }: Omit<BookDetailProps, "onOpen">) {
  const { actions } = library;
  return (
    <div className="book-actions">
      <button type="button" className="btn" onClick={() => actions.toggleArchived(book)}>
        {book.archivedAt ? "取消归档" : "归档"}
      </button>
      <button type="button" className="btn btn-danger" onClick={() => actions.remove(book)}>
        删除书
      </button>
    </div>
  );
}
