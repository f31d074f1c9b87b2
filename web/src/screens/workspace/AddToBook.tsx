import type { PublicBook } from "../../api/types";

/** The proofing screen's choice of a book for the job to join. */
export function AddToBook({ books, onAttach }: { books: readonly PublicBook[]; onAttach(bookId: string): void }) {
  return (
    <div className="proofing-book">
      <label className="sr-only" htmlFor="proofing-book-select">
        加入书库
      </label>
      <select
        id="proofing-book-select"
        className="btn"
        value=""
        onChange={(event) => {
          if (event.target.value) onAttach(event.target.value);
        }}
      >
        <option value="">加入书库…</option>
        {books.map((book) => (
          <option key={book.id} value={book.id}>
            {book.title}
          </option>
        ))}
      </select>
    </div>
  );
}
