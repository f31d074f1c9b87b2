import type { PublicBook } from "../../api/types";

/** The bench's choice of a book for the job to join. */
export function AddToBook({ books, onAttach }: { books: readonly PublicBook[]; onAttach(bookId: string): void }) {
  return (
    <div className="bench-book">
      <label className="sr-only" htmlFor="bench-book-select">
        加入书库
      </label>
      <select
        id="bench-book-select"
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
