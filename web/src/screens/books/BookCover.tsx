import type { PublicBook } from "../../api/types";

export function BookCover(props: {
  book: PublicBook;
  cover: string | null;
  busy: boolean;
  onChoose: () => void;
  onClear: () => void;
}) {
  const { book, cover, busy, onChoose, onClear } = props;
  return (
    <div className="book-cover">
      {cover ? <img src={cover} alt={`${book.title}封面`} /> : <span className="muted">封面</span>}
      <div className="ebook-actions">
        <button type="button" className="btn" disabled={busy} onClick={onChoose}>
          上传封面
        </button>
        <button type="button" className="btn" disabled={busy || !cover} onClick={onClear}>
          移除
        </button>
      </div>
    </div>
  );
}
