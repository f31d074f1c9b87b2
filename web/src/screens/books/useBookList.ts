import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { listBooks, listJobs } from "../../api/commands";
import type { JobSummary, PublicBook } from "../../api/types";
import { useMountedRef } from "../../components/screenHooks";
import { REFRESH_PERIOD_MS, anyActive, shownBooks } from "./booksLogic";

/**
 * The library's list panel: the books and jobs as last loaded (again every
 * few seconds while a book's jobs run), the search, the archived ones shown
 * or not, and the selected book.
 */
export function useBookList() {
  const [books, setBooks] = useState<PublicBook[]>([]);
  const [jobs, setJobs] = useState<JobSummary[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);

  const mounted = useMountedRef();

  // Loads overlap (the first one, the 2 s refresh, the one after an action):
  // only the answer of the latest may land, or an older list could take back
  // a book just created or a job just added.
  const latestLoad = useRef(0);
  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    const isLatest = () => mounted.current && ticket === latestLoad.current;
    try {
      const [bookList, jobList] = await Promise.all([listBooks(true), listJobs()]);
      if (!isLatest()) return;
      setBooks(bookList);
      setJobs(jobList);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, [mounted]);

  useEffect(() => {
    void load();
  }, [load]);

  const active = anyActive(books);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void load(), REFRESH_PERIOD_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  return {
    books,
    jobs,
    load,
    loadError,
    query,
    setQuery,
    showArchived,
    setShowArchived,
    shown: shownBooks(books, query, showArchived),
    selectedId,
    setSelectedId,
    selected: books.find((book) => book.id === selectedId) ?? null,
  };
}

export type BookListState = ReturnType<typeof useBookList>;
