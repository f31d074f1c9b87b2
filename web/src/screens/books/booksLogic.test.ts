import { describe, expect, it } from "vitest";
import {
  addedTocRow,
  anyActive,
  attachableJobs,
  bookRecordKey,
  catalogArgs,
  exportAllowed,
  exportDialogOptions,
  inUseCount,
  movedJobIds,
  pageRangeText,
  partialSent,
  readPageNumber,
  reviewKindLabel,
  shownBooks,
  tocIndent,
} from "./booksLogic";
import { bookFixture, bookWithFiles, fileFixture, summaryFixture } from "./testBooks";

const shelf = [
  bookFixture({ id: "b1", title: "Kangyur Vol. 1" }),
  bookFixture({ id: "b2", title: "བོད་ཀྱི་ལོ་རྒྱུས", author: "kangyur" }),
  bookFixture({ id: "b3", title: "kangyur vol. 2", archivedAt: "2026-12-13T11:00:00Z" }),
];

describe("the shelf and the search", () => {
  it.each([
    ["", false, ["b1", "b2"]],
    ["   ", false, ["b1", "b2"]],
    ["KANGYUR", false, ["b1"]],
    ["  vol. ", true, ["b3"]],
    ["ལོ་རྒྱུས", false, ["b2"]],
    ["missing", false, []],
  ])("query %j on the %s shelf shows %j (titles only, any case)", (query, archived, ids) => {
    expect(shownBooks(shelf, query, archived).map((b) => b.id)).toEqual(ids);
  });

  it("counts books in use whatever the shelf, and refreshes while any book, archived too, is busy", () => {
    expect(inUseCount(shelf)).toBe(2);
    expect(anyActive(shelf)).toBe(false);
    expect(anyActive([...shelf, bookFixture({ archivedAt: "x", status: "processing" })])).toBe(true);
    expect(anyActive([bookFixture({ status: "queued" })])).toBe(true);
    expect(anyActive([bookFixture({ status: "partial" })])).toBe(false);
  });
});

describe("what the detail follows", () => {
  it("changes with the book's record, also within one second, but not with its jobs' progress", () => {
    const book = bookWithFiles([fileFixture("j1", 1, { status: "running", donePages: 0 }), fileFixture("j2", 2)], {
      status: "processing",
    });
    const key = bookRecordKey(book);
    const progressed = { ...book, donePages: 4, progress: 100, status: "completed" as const };
    progressed.files = book.files.map((f) => ({ ...f, status: "done" as const, donePages: 2, progress: 100 }));
    expect(bookRecordKey(progressed)).toBe(key);
    for (const changed of [
      { ...book, toc: [] },
      { ...book, author: "A" },
      { ...book, cover: "cover.png" },
      { ...book, archivedAt: book.updatedAt },
      { ...book, files: [...book.files].reverse() },
      { ...book, updatedAt: "2026-12-13T10:00:01Z" },
    ]) {
      expect(bookRecordKey(changed)).not.toBe(key);
    }
    expect(bookRecordKey(null)).toBeNull();
  });
});

describe("jobs that may join a book", () => {
  it("offers jobs of the book's entry that are in no book, whatever their state, in list order", () => {
    const books = [
      bookWithFiles([fileFixture("j1", 1)], { id: "b1" }),
      bookWithFiles([fileFixture("j2", 1)], { id: "b2", archivedAt: "x" }),
    ];
    const jobs = [
      summaryFixture("j5", { state: "queued" }),
      summaryFixture("j1"),
      summaryFixture("j4", { mode: "books" }),
      summaryFixture("j2"),
      summaryFixture("j3", { state: "failed" }),
    ];
    expect(attachableJobs(jobs, books, books[0]).map((j) => j.id)).toEqual(["j5", "j3"]);
    expect(attachableJobs(jobs, books, null)).toEqual([]);
  });

  it("leaves out a job whose file cannot be read: no retry can give it pages", () => {
    const book = bookFixture({ id: "b1" });
    const jobs = [
      summaryFixture("j1", { state: "failed", error: "PDF 没有页面或已损坏", errorKind: "damaged" }),
      summaryFixture("j2", { state: "failed", error: "引擎超时", errorKind: "transient" }),
      summaryFixture("j3", { state: "cancelled", error: "无法打开 PDF" }),
    ];
    expect(attachableJobs(jobs, [book], book).map((j) => j.id)).toEqual(["j2", "j3"]);
  });
});

describe("exporting", () => {
  const done = bookWithFiles([fileFixture("j1", 1)]);
  const half = bookWithFiles([fileFixture("j1", 1), fileFixture("j2", 2, { status: "running", donePages: 0 })], {
    status: "processing",
  });
  const none = bookWithFiles([fileFixture("j1", 1, { status: "queued", donePages: 0 })], { status: "queued" });

  it.each([
    ["completed", done, false, true],
    ["completed and archived", { ...done, archivedAt: "x" }, false, false],
    ["empty", bookFixture(), true, false],
    ["unfinished without the tick", half, false, false],
    ["unfinished with the tick", half, true, true],
    ["unfinished with no done page", none, true, false],
  ])("a %s book: allowed %#", (_name, book, partial, allowed) => {
    expect(exportAllowed(book, partial)).toBe(allowed);
  });

  it("sends partial only for an unfinished book with the tick", () => {
    expect(partialSent(done, true)).toBe(false);
    expect(partialSent(half, true)).toBe(true);
    expect(partialSent(half, false)).toBe(false);
  });

  it("proposes the title exactly as stored with the format's extension", () => {
    expect(exportDialogOptions("a/b", "epub")).toEqual({
      defaultPath: "a/b.epub",
      filters: [{ name: "电子书（.epub）", extensions: ["epub"] }],
    });
    expect(exportDialogOptions("ཀ", "pdf-reflow").defaultPath).toBe("ཀ.pdf");
  });
});

describe("catalogue, files and contents", () => {
  it("sends trimmed texts, blanks as empty, and leaves the script out when none is chosen", () => {
    expect(catalogArgs({ author: "  བསོད་ནམས ", publisher: " ", published: "1990", language: "" })).toEqual({
      author: "བསོད་ནམས",
      publisher: "",
      publishedAt: "1990",
    });
    expect(catalogArgs({ author: "", publisher: "", published: "", language: "und" }).language).toBe("und");
  });

  it("writes a file's page range only when both ends are known", () => {
    expect(pageRangeText({ startPage: 3, endPage: 7 })).toBe("第 3\u20137 页 · ");
    expect(pageRangeText({ startPage: 3 })).toBe("");
    expect(pageRangeText({})).toBe("");
  });

  it("swaps a file with its neighbour and refuses to move past either end", () => {
    const files = ["a", "b", "c"].map((id, i) => fileFixture(id, i + 1));
    expect(movedJobIds(files, 1, -1)).toEqual(["b", "a", "c"]);
    expect(movedJobIds(files, 1, 1)).toEqual(["a", "c", "b"]);
    expect(movedJobIds(files, 0, -1)).toBeNull();
    expect(movedJobIds(files, 2, 1)).toBeNull();
  });

  it.each([
    ["12", 12],
    ["-2", -2],
    ["2.5", 2.5],
    ["0", null],
    ["", null],
    ["x", null],
  ])("reads the page field %j as %j", (value, page) => {
    expect(readPageNumber(value)).toBe(page);
  });

  it("adds an entry with a trimmed title and page 1 for an empty page field; indents by level", () => {
    expect(addedTocRow("  ལེའུ་དང་པོ ", "", 2).node).toEqual({ title: "ལེའུ་དང་པོ", level: 2, pageNumber: 1 });
    expect(addedTocRow("a", "7", 1).node.pageNumber).toBe(7);
    expect(tocIndent(3)).toBe(32);
    expect(tocIndent(1)).toBe(0);
  });

  it("labels review kinds, unknown ones by their own name", () => {
    expect(reviewKindLabel("empty")).toBe("空页");
    expect(reviewKindLabel("jump")).toBe("文种跳变");
    expect(reviewKindLabel("constructor")).toBe("constructor");
    expect(reviewKindLabel("glyph")).toBe("glyph");
  });
});
