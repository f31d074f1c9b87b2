import type { PublicBook } from "../../api/types";
import { BOOK_FORMATS, exportAllowed, type BookFormatId } from "./booksLogic";

/** The export bar, the partial-export choice of an unfinished book and the advice under them. */
export function BookExport(props: {
  book: PublicBook;
  format: BookFormatId;
  onFormat: (format: BookFormatId) => void;
  partial: boolean;
  onPartial: (partial: boolean) => void;
  busy: boolean;
  onSample: () => void;
  onExport: () => void;
}) {
  const { book, format, onFormat, partial, onPartial, busy, onSample, onExport } = props;
  return (
    <>
      <div className="book-export-bar">
        <select
          className="btn"
          aria-label="导出格式"
          disabled={busy}
          value={format}
          onChange={(event) => onFormat(event.target.value as BookFormatId)}
        >
          {BOOK_FORMATS.map((entry) => (
            <option key={entry.format} value={entry.format}>
              {entry.label}
            </option>
          ))}
        </select>
        <button type="button" className="btn" disabled={busy || book.fileCount === 0} onClick={onSample}>
          抽 3 页预览
        </button>
        <button type="button" className="btn btn-primary" disabled={busy || !exportAllowed(book, partial)} onClick={onExport}>
          导出整书
        </button>
      </div>
      {book.status !== "completed" && book.fileCount > 0 && (
        <label className="muted book-partial">
          <input
            type="checkbox"
            checked={partial}
            disabled={busy || book.donePages <= 0}
            onChange={(event) => onPartial(event.target.checked)}
          />
          含缺页导出已完成部分（{book.donePages} 页）
        </label>
      )}
      <p className="muted">
        先抽头中尾三页看阅读顺序，再打全本。EPUB 带封面、目录和著录。全书完成可直接导出；未完成时可勾选部分导出。
      </p>
    </>
  );
}
