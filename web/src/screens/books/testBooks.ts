// Books and job summaries for the library's tests.
import type { BookFile, JobSummary, PublicBook } from "../../api/types";

export function bookFixture(over: Partial<PublicBook> = {}): PublicBook {
  return {
    id: "book_1",
    title: "ཆོས་འབྱུང",
    mode: "tibetan",
    status: "empty",
    progress: 0,
    fileCount: 0,
    pageCount: 0,
    donePages: 0,
    createdAt: "2026-12-13T10:00:00Z",
    updatedAt: "2026-12-13T10:00:00Z",
    files: [],
    ...over,
  };
}

export function fileFixture(jobId: string, order: number, over: Partial<BookFile> = {}): BookFile {
  return {
    jobId,
    order,
    fileName: `${jobId}.pdf`,
    mode: "tibetan",
    status: "done",
    progress: 100,
    donePages: 2,
    pageCount: 2,
    startPage: order * 2 - 1,
    endPage: order * 2,
    ...over,
  };
}

/** A book holding the given files, its counters summed as the program does. */
export function bookWithFiles(files: BookFile[], over: Partial<PublicBook> = {}): PublicBook {
  const pageCount = files.reduce((n, f) => n + f.pageCount, 0);
  const donePages = files.reduce((n, f) => n + f.donePages, 0);
  return bookFixture({
    status: "completed",
    fileCount: files.length,
    pageCount,
    donePages,
    progress: pageCount > 0 ? Math.floor((donePages * 100) / pageCount) : 0,
    files,
    ...over,
  });
}

export function summaryFixture(id: string, over: Partial<JobSummary> = {}): JobSummary {
  return {
    id,
    name: `${id}.pdf`,
    kind: "pdf",
    mode: "tibetan",
    state: "done",
    totalPages: 2,
    donePages: 2,
    progress: 1,
    createdAt: "2026-12-13T10:00:00Z",
    updatedAt: "2026-12-13T10:00:00Z",
    error: null,
    ...over,
  };
}
