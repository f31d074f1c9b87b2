import type { BookPreview, BookReview, PublicBook } from "../../api/types";
import type { EbookStudioProps } from "../../shell/screenProps";
import { reviewKindLabel, type TocEntry, type TocRow } from "./booksLogic";
import { TocEditor } from "./TocEditor";

type OpenPage = EbookStudioProps["onOpen"];

/** The three sampled pages, each with a way to its page in the workspace. */
export function BookSample({ book, preview, onOpen }: { book: PublicBook; preview: BookPreview; onOpen: OpenPage }) {
  return (
    <section className="book-preview">
      <p className="muted">
        抽了已完成页的头、中、尾共 {preview.sampled} 页（{preview.completedPages}/{preview.totalPages}）。
      </p>
      {preview.pages.map((page) => (
        <article key={page.pageNumber} className="book-preview-page">
          <header>
            <strong>第 {page.pageNumber} 页</strong>
            <span className="muted">{page.fileName}</span>
            <button type="button" className="btn" onClick={() => onOpen(page.jobId, book.mode, page.pageIndex)}>
              去这一页
            </button>
          </header>
          <div className="ebook-text" lang="bo">
            {page.text.trim() || "这一页没有进入正文的文字。"}
          </div>
        </article>
      ))}
    </section>
  );
}

/** The pages worth checking before an export. */
export function BookReviewList({ book, review, onOpen }: { book: PublicBook; review: BookReview; onOpen: OpenPage }) {
  return (
    <section className="book-review">
      <h2>导出前校对</h2>
      <p className="muted">
        空页 {review.review.emptyPages.length} · 目录 {review.tocSource === "edited" ? "手工" : "自动"}
      </p>
      {review.review.items.length === 0 ? (
        <p className="muted">没有需要优先核对的页。</p>
      ) : (
        <ol className="book-review-list">
          {review.review.items.map((item) => (
            <li key={`${item.kind}-${item.pageNumber}`}>
              <span className="badge">{reviewKindLabel(item.kind)}</span>
              <span>
                第 {item.pageNumber} 页 · {item.fileName}
              </span>
              <button type="button" className="btn" onClick={() => onOpen(item.jobId, book.mode, item.pageIndex)}>
                去这一页
              </button>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

/** The book's contents as the export sees them: the sample, the review and the table of contents. */
export function BookContents(props: {
  book: PublicBook;
  preview: BookPreview | null;
  review: BookReview | null;
  rows: TocRow[] | null;
  onRows: (rows: TocRow[]) => void;
  tocEntry: TocEntry;
  onTocEntry: (entry: TocEntry) => void;
  busy: boolean;
  onSaveToc: (rows: readonly TocRow[]) => void;
  onRestoreAutoToc: () => void;
  onOpen: OpenPage;
}) {
  const { book, preview, review, rows, onRows, tocEntry, onTocEntry, busy, onSaveToc, onRestoreAutoToc, onOpen } = props;
  return (
    <>
      {preview && <BookSample book={book} preview={preview} onOpen={onOpen} />}
      {review && <BookReviewList book={book} review={review} onOpen={onOpen} />}
      {rows && (
        <TocEditor
          rows={rows}
          onRows={onRows}
          candidates={review?.candidates ?? []}
          edited={review?.tocSource === "edited"}
          entry={tocEntry}
          onEntry={onTocEntry}
          busy={busy}
          onSave={() => onSaveToc(rows)}
          onRestoreAuto={onRestoreAutoToc}
        />
      )}
    </>
  );
}
