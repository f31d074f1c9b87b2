import type { FormEvent } from "react";
import type { OcrMode, PublicBook } from "../../api/types";
import { modeLabel } from "../../components/jobState";
import { bookStatusLabel, inUseCount } from "./booksLogic";

/** The page head: the count of books in use, the search and the archive switch. */
export function LibraryHead(props: {
  books: readonly PublicBook[];
  query: string;
  onQuery: (query: string) => void;
  showArchived: boolean;
  onToggleArchived: () => void;
}) {
  const { books, query, onQuery, showArchived, onToggleArchived } = props;
  return (
    <div className="page-head">
      <h1>书库</h1>
      <span className="muted">{inUseCount(books)} 本</span>
      <input
        id="book-search"
        className="btn ml-auto book-search"
        placeholder="搜索书名"
        aria-label="搜索书名"
        value={query}
        onChange={(event) => onQuery(event.target.value)}
      />
      <button type="button" className="tab" aria-selected={showArchived} onClick={onToggleArchived}>
        {showArchived ? "查看在架" : "查看归档"}
      </button>
    </div>
  );
}

export function NewBookForm(props: {
  title: string;
  onTitle: (title: string) => void;
  mode: OcrMode;
  onMode: (mode: OcrMode) => void;
  busy: boolean;
  onCreate: (event: FormEvent) => void;
}) {
  const { title, onTitle, mode, onMode, busy, onCreate } = props;
  return (
    <form className="card book-create" onSubmit={onCreate}>
      <input
        className="btn book-create-title"
        placeholder="新书名"
        aria-label="新书名"
        value={title}
        onChange={(event) => onTitle(event.target.value)}
      />
      <select className="btn" aria-label="识别入口" value={mode} onChange={(event) => onMode(event.target.value as OcrMode)}>
        <option value="tibetan">木刻版</option>
        <option value="books">藏文书籍</option>
      </select>
      <button type="submit" className="btn btn-primary" disabled={busy || title.trim() === ""}>
        新建
      </button>
    </form>
  );
}

/** What stands in place of the list: the load failure with a retry, or the empty library. */
export function LibraryNotice(props: {
  loadError: string | null;
  empty: boolean;
  showArchived: boolean;
  onRetry: () => void;
}) {
  const { loadError, empty, showArchived, onRetry } = props;
  if (loadError !== null) {
    return (
      <div className="empty-state">
        <p>
          无法读取书库：<span className="fail-text">{loadError}</span>
        </p>
        <button type="button" className="btn btn-primary" onClick={onRetry}>
          重试
        </button>
      </div>
    );
  }
  if (!empty) return null;
  return (
    <div className="empty-state">
      <p>{showArchived ? "没有归档的书" : "还没有书"}</p>
      <p className="muted">建一本书，把同一部经或同一册的识别任务按顺序挂上去，再著录、预览、导出 EPUB。</p>
    </div>
  );
}

export function BookList(props: {
  books: readonly PublicBook[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}) {
  const { books, selectedId, onSelect } = props;
  return (
    <div className="book-list">
      {books.map((book) => (
        <button
          key={book.id}
          type="button"
          className={book.id === selectedId ? "book-item is-current" : "book-item"}
          onClick={() => onSelect(book.id)}
        >
          <strong>{book.title}</strong>
          <span className="muted">
            {modeLabel(book.mode)} · {bookStatusLabel(book.status)} · {book.fileCount} 个文件
          </span>
        </button>
      ))}
    </div>
  );
}
