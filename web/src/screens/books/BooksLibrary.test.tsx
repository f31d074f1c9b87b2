import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { BookReview, JobSummary, PublicBook, TocNode } from "../../api/types";
import { LIBRARY_UNSAVED_CONFIRM } from "../../components/unsavedGuard";
import { BooksLibrary } from "./BooksLibrary";
import { bookFixture, bookWithFiles, fileFixture, summaryFixture } from "./testBooks";

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

function reviewFixture(over: Partial<BookReview> = {}, items: BookReview["review"]["items"] = []): BookReview {
  return {
    title: "ཆོས་འབྱུང",
    toc: [],
    tocSource: "auto",
    candidates: [],
    review: {
      emptyPages: items.map((item) => item.pageNumber),
      skippedPages: [],
      scriptJumps: 0,
      tables: 0,
      formulas: 0,
      figures: 0,
      items,
    },
    ...over,
  };
}

let bridge: FakeBridge;
let books: PublicBook[];
let jobs: JobSummary[];
let toast: ReturnType<typeof vi.fn<(text: string) => void>>;
let open: ReturnType<typeof vi.fn<(jobId: string, view: string, page?: number | null) => void>>;
let dirty: ReturnType<typeof vi.fn<(unsaved: boolean) => void>>;

/** Draws the library over the current `books` and `jobs` and lets the first load arrive. */
async function mount() {
  const view = render(<BooksLibrary onToast={toast} onOpen={open} onDirtyChange={dirty} />);
  await tick();
  return view;
}

async function select(title: string) {
  fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${title}`) }));
  await tick();
}

const detail = () => document.querySelector(".book-detail") as HTMLElement;
const notices = () => toast.mock.calls.map((call) => call[0]);

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  books = [];
  jobs = [];
  bridge.on("list_books", () => structuredClone(books));
  bridge.on("list_jobs", () => structuredClone(jobs));
  bridge.reply("book_cover", null);
  bridge.reply("review_book", reviewFixture());
  toast = vi.fn();
  open = vi.fn();
  dirty = vi.fn();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("loading and the shelf", () => {
  it("an empty store shows the empty panel, no list, no detail and runs no timer", async () => {
    await mount();
    expect(bridge.callsOf("list_books")).toEqual([{ includeArchived: true }]);
    expect(screen.getByText("还没有书")).toBeInTheDocument();
    expect(screen.getByText(/建一本书，把同一部经/)).toBeInTheDocument();
    expect(document.querySelector(".book-list, .book-detail")).toBeNull();
    await tick(6000);
    expect(bridge.count("list_books")).toBe(1);
  });

  it("the archived shelf without archived books says so and the count still counts books in use", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" }), bookFixture({ id: "b2", title: "ཁ" })];
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "查看归档" }));
    expect(screen.getByText("没有归档的书")).toBeInTheDocument();
    expect(screen.getByText("2 本")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "查看在架" })).toHaveAttribute("aria-selected", "true");
  });

  it("a failed load shows its text, keeps the list, and the retry brings the store back", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    await mount();
    // A successful action loads again; that load fails.
    bridge.reply("create_book", bookFixture({ id: "b2", title: "ཁ" }));
    bridge.fail("list_jobs", "存储错误：Permission denied (os error 13)");
    books = [];
    fireEvent.change(screen.getByLabelText("新书名"), { target: { value: "ཁ" } });
    fireEvent.click(screen.getByRole("button", { name: "新建" }));
    await tick();
    expect(screen.getByText("存储错误：Permission denied (os error 13)")).toHaveClass("fail-text");
    expect(screen.getByText(/无法读取书库：/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^ཀ/ })).toBeInTheDocument();
    expect(screen.queryByText("还没有书")).toBeNull();
    bridge.on("list_jobs", () => structuredClone(jobs));
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await tick();
    expect(screen.queryByText(/无法读取书库/)).toBeNull();
    expect(screen.getByText("还没有书")).toBeInTheDocument();
  });

  it("an older load answering last does not take back what a newer one brought", async () => {
    let answerFirst: (value: PublicBook[]) => void = () => {};
    bridge.on("list_books", () => new Promise<PublicBook[]>((resolve) => (answerFirst = resolve)));
    render(<BooksLibrary onToast={toast} onOpen={open} onDirtyChange={dirty} />);
    await tick();
    const first = answerFirst;
    bridge.on("list_books", () => structuredClone(books));
    bridge.reply("create_book", bookFixture({ id: "b2", title: "ཁ" }));
    books = [bookFixture({ id: "b2", title: "ཁ" })];
    fireEvent.change(screen.getByLabelText("新书名"), { target: { value: "ཁ" } });
    fireEvent.click(screen.getByRole("button", { name: "新建" }));
    await tick();
    expect(screen.getByRole("button", { name: /^ཁ/ })).toBeInTheDocument();
    first([]);
    await tick();
    expect(screen.getByRole("button", { name: /^ཁ/ })).toBeInTheDocument();
    expect(screen.queryByText("还没有书")).toBeNull();
  });

  it("reloads every 2 s while any book, even an archived one, is being recognised", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ", status: "processing", archivedAt: "x" })];
    await mount();
    await tick(2000);
    expect(bridge.count("list_books")).toBe(2);
    books = [bookFixture({ id: "b1", title: "ཀ", status: "completed", archivedAt: "x" })];
    await tick(2000);
    expect(bridge.count("list_books")).toBe(3);
    await tick(6000);
    expect(bridge.count("list_books")).toBe(3);
  });
});

describe("creating and selecting", () => {
  it("creates with the trimmed title and entry, selects the new book and reloads", async () => {
    await mount();
    const create = screen.getByRole("button", { name: "新建" });
    fireEvent.change(screen.getByLabelText("新书名"), { target: { value: "   " } });
    expect(create).toBeDisabled();
    bridge.on("create_book", ({ title, mode }) => {
      const book = bookFixture({ id: "book_new", title: title as string, mode: mode as "books" });
      books = [book];
      return book;
    });
    fireEvent.change(screen.getByLabelText("识别入口"), { target: { value: "books" } });
    fireEvent.change(screen.getByLabelText("新书名"), { target: { value: "  དེབ་ཐེར  " } });
    fireEvent.submit(screen.getByLabelText("新书名").closest("form")!);
    await tick();
    expect(bridge.callsOf("create_book")).toEqual([{ title: "དེབ་ཐེར", mode: "books" }]);
    expect(notices()).toEqual(["已创建"]);
    expect(screen.getByLabelText("新书名")).toHaveValue("");
    expect(within(detail()).getByLabelText("书名")).toHaveValue("དེབ་ཐེར");
    expect(bridge.count("list_books")).toBe(2);
  });

  it("fetches cover and review once per record change, keeps typed catalogue fields across timed loads", async () => {
    const file = fileFixture("j1", 1, { status: "running", donePages: 1 });
    books = [bookWithFiles([file], { id: "b1", title: "ཀ", status: "processing", author: "A" })];
    bridge.reply("book_cover", "data:image/png;base64,AAAA");
    await mount();
    await select("ཀ");
    expect(bridge.count("book_cover")).toBe(1);
    expect(bridge.count("review_book")).toBe(1);
    expect(screen.getByRole("img", { name: "ཀ封面" })).toHaveAttribute("src", "data:image/png;base64,AAAA");
    const author = within(detail()).getByLabelText("作者");
    expect(author).toHaveValue("A");
    fireEvent.change(author, { target: { value: "B" } });
    await tick(2000);
    expect(bridge.count("list_books")).toBe(2);
    expect(author).toHaveValue("B");
    expect(bridge.count("review_book")).toBe(1);

    books = [{ ...books[0], updatedAt: "2026-12-13T12:00:00Z", publisher: "P" }];
    await tick(2000);
    expect(bridge.count("review_book")).toBe(2);
    expect(within(detail()).getByLabelText("作者")).toHaveValue("A");
    expect(within(detail()).getByLabelText("出版社")).toHaveValue("P");
  });

  it("drops a review that answers for a book no longer selected", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" }), bookFixture({ id: "b2", title: "ཁ" })];
    const reviews = bridge.defer("review_book");
    await mount();
    await select("ཀ");
    await select("ཁ");
    await act(async () => reviews.resolve(reviewFixture({ toc: [{ title: "stale", level: 1, pageNumber: 1 }] })));
    expect(screen.queryByText("目录")).toBeNull();
    await act(async () => reviews.resolve(reviewFixture({ toc: [{ title: "fresh", level: 1, pageNumber: 1 }] })));
    expect(screen.getByDisplayValue("fresh")).toBeInTheDocument();
    expect(screen.queryByDisplayValue("stale")).toBeNull();
  });

  it("switching books drops the previous book's contents before the new review arrives", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" }), bookFixture({ id: "b2", title: "ཁ" })];
    bridge.reply("review_book", reviewFixture({ toc: [{ title: "ཀ་ཡི་དཀར་ཆག", level: 1, pageNumber: 1 }] }));
    await mount();
    await select("ཀ");
    expect(screen.getByDisplayValue("ཀ་ཡི་དཀར་ཆག")).toBeInTheDocument();
    bridge.defer("review_book");
    await select("ཁ");
    expect(screen.queryByDisplayValue("ཀ་ཡི་དཀར་ཆག")).toBeNull();
    expect(screen.queryByRole("button", { name: "保存目录" })).toBeNull();
  });

  it("renames on leaving the title field, and sends nothing for a blank or unchanged title", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.reply("rename_book", bookFixture());
    await mount();
    await select("ཀ");
    const field = within(detail()).getByLabelText("书名");
    for (const typed of ["  ", " ཀ "]) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.blur(field);
    }
    await tick();
    expect(bridge.count("rename_book")).toBe(0);
    fireEvent.change(field, { target: { value: " ཀ་ཁ " } });
    fireEvent.blur(field);
    await tick();
    expect(bridge.callsOf("rename_book")).toEqual([{ id: "b1", title: "ཀ་ཁ" }]);
    expect(notices()).toEqual(["已改名"]);
  });
});

describe("catalogue and cover", () => {
  it("saves trimmed fields and leaves the script out for 按正文识别; a refusal is the notice", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ", language: "bo" })];
    bridge.reply("update_book_catalog", books[0]);
    await mount();
    await select("ཀ");
    expect(within(detail()).getByLabelText("文种")).toHaveValue("bo");
    fireEvent.change(within(detail()).getByLabelText("作者"), { target: { value: "  ཚེ་རིང  " } });
    fireEvent.change(within(detail()).getByLabelText("文种"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "保存著录" }));
    await tick();
    expect(bridge.callsOf("update_book_catalog")).toEqual([
      { args: { id: "b1", author: "ཚེ་རིང", publisher: "", publishedAt: "" } },
    ]);
    expect(notices()).toEqual(["著录已保存"]);
    bridge.fail("update_book_catalog", "作者不能超过 120 个字符");
    const loads = bridge.count("list_books");
    fireEvent.click(screen.getByRole("button", { name: "保存著录" }));
    await tick();
    expect(notices().at(-1)).toBe("作者不能超过 120 个字符");
    expect(bridge.count("list_books")).toBe(loads);
  });

  it("chooses a cover with the cover filter, ignores a cancelled dialog, and removes it", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.reply("set_book_cover", books[0]).reply("clear_book_cover", books[0]);
    await mount();
    await select("ཀ");
    expect(screen.getByRole("button", { name: "移除" })).toBeDisabled();
    bridge.reply("shell:dialog.open", null);
    fireEvent.click(screen.getByRole("button", { name: "上传封面" }));
    await tick();
    expect(bridge.callsOf("shell:dialog.open")).toEqual([
      { multiple: false, filters: [{ name: "封面", extensions: ["jpg", "jpeg", "png"] }] },
    ]);
    expect(bridge.count("set_book_cover")).toBe(0);
    bridge.reply("shell:dialog.open", "/img/cover.PNG");
    fireEvent.click(screen.getByRole("button", { name: "上传封面" }));
    await tick();
    expect(bridge.callsOf("set_book_cover")).toEqual([{ id: "b1", path: "/img/cover.PNG" }]);
    expect(notices()).toEqual(["封面已更新"]);
  });
});

describe("table of contents", () => {
  const saved: TocNode[] = [
    { title: "ལེའུ་དང་པོ", level: 1, pageNumber: 1 },
    { title: "དུམ་བུ", level: 3, pageNumber: 4 },
  ];

  async function openToc(review: BookReview) {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.reply("review_book", review);
    bridge.reply("save_book_toc", books[0]);
    await mount();
    await select("ཀ");
  }

  it("edits rows locally and saves them as they stand", async () => {
    await openToc(reviewFixture({ toc: saved, tocSource: "edited" }));
    const list = document.querySelector(".book-toc-list") as HTMLElement;
    const rows = within(list).getAllByRole("listitem");
    expect(rows[1]).toHaveStyle({ paddingLeft: "32px" });
    fireEvent.change(screen.getByLabelText("第 1 条标题"), { target: { value: " ལེའུ ༡ " } });
    fireEvent.change(screen.getByLabelText("第 2 条页码"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("第 1 条层级"), { target: { value: "2" } });
    // The add row: an empty page field adds page 1; page and level stay after adding.
    fireEvent.change(screen.getByPlaceholderText("新条目标题"), { target: { value: "  མཇུག " } });
    fireEvent.change(screen.getByLabelText("新条目页码"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("新条目层级"), { target: { value: "2" } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    expect(screen.getByPlaceholderText("新条目标题")).toHaveValue("");
    expect(screen.getByRole("button", { name: "添加" })).toBeDisabled();
    expect(screen.getByLabelText("新条目层级")).toHaveValue("2");
    fireEvent.click(screen.getByRole("button", { name: "保存目录" }));
    await tick();
    expect(bridge.callsOf("save_book_toc")).toEqual([
      {
        id: "b1",
        toc: [
          { title: " ལེའུ ༡ ", level: 2, pageNumber: 1 },
          { title: "དུམ་བུ", level: 3, pageNumber: 4 },
          { title: "མཇུག", level: 2, pageNumber: 1 },
        ],
      },
    ]);
    expect(notices()).toEqual(["目录已保存"]);
  });

  it("deletes a row, fills the candidates, keeps refused rows and goes back to the automatic table", async () => {
    const candidates = [{ title: "སྔོན་གླེང", level: 9, pageNumber: 2 }];
    await openToc(reviewFixture({ toc: saved, tocSource: "edited", candidates }));
    fireEvent.click(within(document.querySelector(".book-toc-list") as HTMLElement).getAllByRole("button", { name: "删除" })[0]);
    expect(screen.queryByDisplayValue("ལེའུ་དང་པོ")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "填入标题候选" }));
    expect(screen.getByLabelText("第 1 条标题")).toHaveValue("སྔོན་གླེང");
    expect(screen.getByLabelText("第 1 条层级")).toHaveValue("9");
    bridge.fail("save_book_toc", "目录层级或页码无效");
    fireEvent.click(screen.getByRole("button", { name: "保存目录" }));
    await tick();
    expect(notices()).toEqual(["目录层级或页码无效"]);
    expect(screen.getByLabelText("第 1 条标题")).toHaveValue("སྔོན་གླེང");

    bridge.reply("save_book_toc", books[0]);
    bridge.reply("review_book", reviewFixture({ toc: candidates, tocSource: "auto", candidates }));
    books = [{ ...books[0], updatedAt: "2026-12-13T12:00:00Z" }];
    fireEvent.click(screen.getByRole("button", { name: "恢复自动" }));
    await tick();
    expect(bridge.callsOf("save_book_toc").at(-1)).toEqual({ id: "b1", toc: null });
    expect(notices().at(-1)).toBe("已恢复自动目录");
    expect(screen.getByText("空页 0 · 目录 自动")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "恢复自动" })).toBeNull();
  });

  it("a save within the same second as the last change still brings the saved table back", async () => {
    await openToc(reviewFixture({ toc: saved, tocSource: "auto" }));
    expect(screen.queryByRole("button", { name: "恢复自动" })).toBeNull();
    bridge.on("save_book_toc", ({ toc }) => {
      books = [{ ...books[0], toc: toc as TocNode[] }];
      return books[0];
    });
    bridge.reply("review_book", reviewFixture({ toc: saved, tocSource: "edited" }));
    fireEvent.click(screen.getByRole("button", { name: "保存目录" }));
    await tick();
    expect(bridge.count("review_book")).toBe(2);
    expect(screen.getByText("空页 0 · 目录 手工")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "恢复自动" })).toBeInTheDocument();
  });

  it("a failed review shows neither the review nor the contents", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.fail("review_book", "书籍不存在");
    bridge.fail("book_cover", "封面不存在");
    await mount();
    await select("ཀ");
    expect(screen.queryByText("导出前校对")).toBeNull();
    expect(screen.queryByText("保存目录")).toBeNull();
    expect(within(detail()).getByText("封面")).toBeInTheDocument();
    expect(notices()).toEqual([]);
  });
});

describe("files of a book", () => {
  it("moves, opens and takes out files; a missing file reads 缺失 and cannot be proofread", async () => {
    const files = [
      fileFixture("j1", 1),
      fileFixture("j2", 2),
      fileFixture("j3", 3, { status: "missing", fileName: "文件不可用", startPage: undefined, endPage: undefined }),
    ];
    books = [bookWithFiles(files, { id: "b1", title: "ཀ", status: "partial" })];
    bridge.reply("reorder_book", books[0]).reply("detach_book_job", books[0]);
    await mount();
    await select("ཀ");
    const rows = within(document.querySelector(".book-files") as HTMLElement).getAllByRole("listitem");
    expect(rows[0]).toHaveTextContent("1. j1.pdf第 1–2 页 · 已完成");
    expect(rows[2]).toHaveTextContent("3. 文件不可用缺失");
    expect(within(rows[2]).queryByRole("button", { name: "去校对" })).toBeNull();
    expect(within(rows[0]).getByRole("button", { name: "上移" })).toBeDisabled();
    expect(within(rows[2]).getByRole("button", { name: "下移" })).toBeDisabled();
    fireEvent.click(within(rows[1]).getByRole("button", { name: "上移" }));
    await tick();
    expect(bridge.callsOf("reorder_book")).toEqual([{ id: "b1", jobIds: ["j2", "j1", "j3"] }]);
    fireEvent.click(within(rows[1]).getByRole("button", { name: "去校对" }));
    expect(open).toHaveBeenCalledWith("j2", "tibetan");
    fireEvent.click(within(rows[2]).getByRole("button", { name: "移出" }));
    await tick();
    expect(bridge.callsOf("detach_book_job")).toEqual([{ id: "b1", jobId: "j3" }]);
    expect(notices()).toEqual(["已移出"]);
  });

  it("offers only unbound jobs of the book's entry; a refused one stays chosen", async () => {
    books = [
      bookFixture({ id: "b1", title: "ཀ" }),
      bookWithFiles([fileFixture("j1", 1)], { id: "b2", title: "ཁ", archivedAt: "x" }),
    ];
    jobs = [summaryFixture("j3", { state: "queued" }), summaryFixture("j1"), summaryFixture("j2", { mode: "books" })];
    await mount();
    await select("ཀ");
    expect(screen.getByText("这本书还没有文件")).toBeInTheDocument();
    const choice = within(detail()).getByLabelText("加入文件") as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual(["选择已有任务…", "j3.pdf"]);
    bridge.fail("attach_jobs", "该文件已在其他书中");
    fireEvent.change(choice, { target: { value: "j3" } });
    await tick();
    expect(bridge.callsOf("attach_jobs")).toEqual([{ id: "b1", jobIds: ["j3"] }]);
    expect(notices()).toEqual(["该文件已在其他书中"]);
    expect(choice).toHaveValue("j3");

    bridge.on("attach_jobs", () => {
      books = [bookWithFiles([fileFixture("j3", 1, { status: "queued", donePages: 0 })], { id: "b1", title: "ཀ", status: "queued" }), books[1]];
      return books[0];
    });
    fireEvent.change(choice, { target: { value: "" } });
    fireEvent.change(choice, { target: { value: "j3" } });
    await tick();
    expect(notices().at(-1)).toBe("已加入");
    expect(within(detail()).queryByLabelText("加入文件")).toBeNull();
  });
});

describe("sampling and exporting", () => {
  it("samples three pages and opens one of them at its page", async () => {
    books = [bookWithFiles([fileFixture("j1", 1)], { id: "b1", title: "ཀ" })];
    bridge.reply("preview_book", {
      title: "ཀ",
      sampled: 2,
      completedPages: 2,
      totalPages: 5,
      pages: [
        { pageNumber: 1, pageIndex: 1, fileName: "j1.pdf", jobId: "j1", text: "  ཀ་ཁ  " },
        { pageNumber: 5, pageIndex: 3, fileName: "j2.pdf", jobId: "j2", text: " " },
      ],
    });
    await mount();
    await select("ཀ");
    fireEvent.click(screen.getByRole("button", { name: "抽 3 页预览" }));
    await tick();
    expect(screen.getByText("抽了已完成页的头、中、尾共 2 页（2/5）。")).toBeInTheDocument();
    expect(screen.getByText("这一页没有进入正文的文字。")).toBeInTheDocument();
    const pages = document.querySelectorAll(".book-preview-page");
    fireEvent.click(within(pages[1] as HTMLElement).getByRole("button", { name: "去这一页" }));
    expect(open).toHaveBeenCalledWith("j2", "tibetan", 3);
    expect(notices()).toEqual([]);
  });

  it("exports through the save dialog with the stored title; a cancelled dialog sends nothing", async () => {
    books = [bookWithFiles([fileFixture("j1", 1)], { id: "b1", title: "a/b" })];
    await mount();
    await select("a/b");
    bridge.reply("shell:dialog.save", null);
    fireEvent.click(screen.getByRole("button", { name: "导出整书" }));
    await tick();
    expect(bridge.callsOf("shell:dialog.save")).toEqual([
      { defaultPath: "a/b.epub", filters: [{ name: "电子书（.epub）", extensions: ["epub"] }] },
    ]);
    expect(bridge.count("export_book")).toBe(0);
    fireEvent.change(screen.getByLabelText("导出格式"), { target: { value: "pdf-layered" } });
    bridge.reply("shell:dialog.save", "/out/b.pdf");
    bridge.reply("export_book", { path: "/out/b.pdf", filename: "b.pdf", bytes: 100 });
    fireEvent.click(screen.getByRole("button", { name: "导出整书" }));
    await tick();
    expect(bridge.callsOf("export_book")).toEqual([
      { args: { id: "b1", format: "pdf-layered", path: "/out/b.pdf", partial: false } },
    ]);
    expect(notices()).toEqual(["已导出 b.pdf"]);
  });

  it("a partial export needs the tick; the tick is never sent for a completed book", async () => {
    const unfinished = bookWithFiles(
      [fileFixture("j1", 1), fileFixture("j2", 2, { status: "missing", donePages: 0, pageCount: 0 })],
      { id: "b1", title: "ཀ", status: "partial" },
    );
    const started = bookWithFiles([fileFixture("j3", 1, { status: "running", donePages: 0 })], {
      id: "b2", title: "ཁ", status: "processing",
    });
    const done = bookWithFiles([fileFixture("j4", 1)], { id: "b3", title: "ག" });
    books = [unfinished, started, done];
    bridge.reply("shell:dialog.save", "/out/x.epub");
    bridge.fail("export_book", "书中有文件已丢失，无法导出");
    await mount();
    await select("ཀ");
    const exportButton = screen.getByRole("button", { name: "导出整书" });
    expect(exportButton).toBeDisabled();
    fireEvent.click(screen.getByLabelText("含缺页导出已完成部分（2 页）"));
    expect(exportButton).toBeEnabled();
    fireEvent.click(exportButton);
    await tick();
    expect(bridge.callsOf("export_book").at(-1)).toMatchObject({ args: { partial: true } });
    expect(notices()).toEqual(["书中有文件已丢失，无法导出"]);

    await select("ཁ");
    expect(screen.getByLabelText(/含缺页导出已完成部分/)).toBeDisabled();
    expect(screen.getByRole("button", { name: "导出整书" })).toBeDisabled();

    await select("ག");
    expect(screen.queryByLabelText(/含缺页导出已完成部分/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "导出整书" }));
    await tick();
    expect(bridge.callsOf("export_book").at(-1)).toMatchObject({ args: { id: "b3", partial: false } });
  });
});

describe("archiving and deleting", () => {
  it("archiving the selected book keeps its detail with 取消归档 and no export", async () => {
    books = [bookWithFiles([fileFixture("j1", 1)], { id: "b1", title: "ཀ" })];
    bridge.on("archive_book", ({ archived }) => {
      books = [{ ...books[0], archivedAt: archived ? "2026-12-13T12:00:00Z" : undefined, updatedAt: "2026-12-13T12:00:00Z" }];
      return books[0];
    });
    await mount();
    await select("ཀ");
    fireEvent.click(screen.getByRole("button", { name: "归档" }));
    await tick();
    expect(bridge.callsOf("archive_book")).toEqual([{ id: "b1", archived: true }]);
    expect(notices()).toEqual(["已归档"]);
    expect(document.querySelector(".book-list")).toBeNull();
    expect(screen.getByText("还没有书")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "取消归档" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "导出整书" })).toBeDisabled();
    expect(screen.getByText("0 本")).toBeInTheDocument();
  });

  it("deletes only after confirmation and clears the selection", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.on("delete_book", () => {
      books = [];
      return null;
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await mount();
    await select("ཀ");
    fireEvent.click(screen.getByRole("button", { name: "删除书" }));
    await tick();
    expect(confirm).toHaveBeenCalledWith("删除书「ཀ」？识别任务会保留。");
    expect(bridge.count("delete_book")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "删除书" }));
    await tick();
    expect(bridge.callsOf("delete_book")).toEqual([{ id: "b1" }]);
    expect(notices()).toEqual(["已删除书"]);
    expect(detail()).toBeNull();
  });
});

describe("unsaved edits", () => {
  const saved: TocNode[] = [{ title: "ལེའུ་དང་པོ", level: 1, pageNumber: 1 }];

  // Each editor with its own save: what an edit is, and how it is saved.
  const editors = [
    {
      name: "a contents row added",
      edit: () => {
        fireEvent.change(screen.getByPlaceholderText("新条目标题"), { target: { value: "མཇུག" } });
        fireEvent.click(screen.getByRole("button", { name: "添加" }));
      },
      save: () => fireEvent.click(screen.getByRole("button", { name: "保存目录" })),
    },
    {
      name: "a catalogue field",
      edit: () => fireEvent.change(within(detail()).getByLabelText("作者"), { target: { value: "ཚེ་རིང" } }),
      save: () => fireEvent.click(screen.getByRole("button", { name: "保存著录" })),
    },
    {
      name: "the book's title",
      edit: () => fireEvent.change(within(detail()).getByLabelText("书名"), { target: { value: "ཀ་ཁ" } }),
      save: () => fireEvent.blur(within(detail()).getByLabelText("书名")),
    },
  ];

  it.each(editors)("$name is reported unsaved until it is saved", async ({ edit, save }) => {
    books = [bookFixture({ id: "b1", title: "ཀ" })];
    bridge.reply("review_book", reviewFixture({ toc: saved }));
    for (const command of ["save_book_toc", "update_book_catalog", "rename_book"]) bridge.reply(command, books[0]);
    await mount();
    await select("ཀ");
    expect(dirty).not.toHaveBeenCalledWith(true);
    edit();
    await tick();
    expect(dirty).toHaveBeenLastCalledWith(true);
    save();
    await tick();
    expect(dirty).toHaveBeenLastCalledWith(false);
  });

  it("asks before another book replaces unsaved edits; declining keeps them", async () => {
    books = [bookFixture({ id: "b1", title: "ཀ" }), bookFixture({ id: "b2", title: "ཁ" })];
    bridge.reply("review_book", reviewFixture({ toc: saved }));
    await mount();
    await select("ཀ");
    fireEvent.change(screen.getByPlaceholderText("新条目标题"), { target: { value: "མཇུག" } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await select("ཁ");
    expect(confirm).toHaveBeenCalledWith(LIBRARY_UNSAVED_CONFIRM);
    expect(within(detail()).getByLabelText("书名")).toHaveValue("ཀ");
    expect(screen.getByLabelText("第 2 条标题")).toHaveValue("མཇུག");

    confirm.mockReturnValue(true);
    await select("ཁ");
    expect(within(detail()).getByLabelText("书名")).toHaveValue("ཁ");
    expect(screen.queryByLabelText("第 2 条标题")).toBeNull();
    expect(dirty).toHaveBeenLastCalledWith(false);
  });
});
