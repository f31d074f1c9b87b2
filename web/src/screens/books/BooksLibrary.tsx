import { useEffect, useRef } from "react";
import type { PublicBook } from "../../api/types";
import { useLatest } from "../../components/screenHooks";
import type { EbookStudioProps } from "../../shell/screenProps";
import { PercentBar } from "../ebook/PercentBar";
import { BookCatalog } from "./BookCatalog";
import { BookContents } from "./BookContents";
import { BookCover } from "./BookCover";
import { BookExport } from "./BookExport";
import { BookFiles } from "./BookFiles";
import { BookList, LibraryHead, LibraryNotice, NewBookForm } from "./BookList";
import { bookStatusLabel, modeLabel } from "./booksLogic";
import { useBooksLibrary, type BooksLibraryState } from "./useBooksLibrary";
import "./books.css";

const statusBadgeClass = (book: PublicBook) =>
  book.status === "completed" ? "badge done" : book.status === "failed" ? "badge failed" : "badge";

/**
 * The books library: jobs gathered into books, catalogued and exported. It
 * holds nothing beyond one visit of its tab; everything lives in the program.
 */
export function BooksLibrary({ onToast, onOpen, onDirtyChange }: EbookStudioProps) {
  const library = useBooksLibrary(onToast);
  const { list, newBook, actions } = library;
  const { books, shown, selected, showArchived } = list;
  const { unsaved } = library.detail;

  const dirtyChange = useLatest(onDirtyChange);
  useEffect(() => {
    dirtyChange.current(unsaved);
  }, [unsaved, dirtyChange]);
  // The library's edits go with it.
  useEffect(() => () => dirtyChange.current(false), [dirtyChange]);

  return (
    <div className="history-page books-page">
      <LibraryHead
        books={books}
        query={list.query}
        onQuery={list.setQuery}
        showArchived={showArchived}
        onToggleArchived={() => list.setShowArchived((s) => !s)}
      />

      <NewBookForm
        title={newBook.title}
        onTitle={newBook.setTitle}
        mode={newBook.mode}
        onMode={newBook.setMode}
        busy={actions.busy}
        onCreate={actions.create}
      />

      <LibraryNotice
        loadError={list.loadError}
        empty={shown.length === 0}
        showArchived={showArchived}
        onRetry={() => void list.load()}
      />

      {(shown.length > 0 || selected) && (
        <div className="books-layout">
          {shown.length > 0 && <BookList books={shown} selectedId={list.selectedId} onSelect={actions.selectBook} />}
          {selected && <BookDetail library={library} book={selected} onOpen={onOpen} />}
        </div>
      )}
    </div>
  );
}

/** The selected book: title and progress, cover and catalogue, export, contents, files. */
function BookDetail({ library, book, onOpen }: { library: BooksLibraryState; book: PublicBook; onOpen: EbookStudioProps["onOpen"] }) {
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

      <BookContents
        book={book}
        preview={detail.preview}
        review={detail.review}
        rows={detail.rows}
        onRows={detail.setRows}
        tocEntry={detail.tocEntry}
        onTocEntry={detail.setTocEntry}
        busy={busy}
        onSaveToc={(rows) => actions.saveToc(book, rows)}
        onRestoreAutoToc={() => actions.restoreAutoToc(book)}
        onOpen={onOpen}
      />

      <BookFiles
        book={book}
        attachable={attach.attachable}
        attachChoice={attach.choice}
        onAttach={(jobId) => actions.attach(book, jobId)}
        onMove={(index, delta) => actions.move(book, index, delta)}
        onDetach={(jobId) => actions.detach(book, jobId)}
        onOpen={onOpen}
      />

      <div className="book-actions">
        <button type="button" className="btn" onClick={() => actions.toggleArchived(book)}>
          {book.archivedAt ? "取消归档" : "归档"}
        </button>
        <button type="button" className="btn btn-danger" onClick={() => actions.remove(book)}>
          删除书
        </button>
      </div>
    </div>
  );
}
