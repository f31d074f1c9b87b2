import { useEffect } from "react";
import { useLatest } from "../../components/screenHooks";
import type { EbookStudioProps } from "../../shell/screenProps";
import { BookDetail } from "./BookDetail";
import { BookList, LibraryHead, LibraryNotice, NewBookForm } from "./BookList";
import { useBooksLibrary } from "./useBooksLibrary";
import "./books.css";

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
