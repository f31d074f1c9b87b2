// Opens the built page (web/dist) in Chromium with a fake bridge holding a
// small book store, and checks what only a browser shows of the e-book
// studio and its books library: the studio filling the main area and
// scrolling itself, the page image beside its text in two equal columns, the
// library's two columns, the cover's size and the indentation of contents
// rows. Saves screenshots of both screens under web/test-results/.
//
//   npm run build && node tests/browser/books.browser.mjs

import assert from "node:assert/strict";
import { join } from "node:path";
import { BRIDGE_FROM_ANSWERS, check, finish, JOB_SUMMARY, requireDist, results, START_ANSWERS, startApp } from "./harness.mjs";

requireDist();

// The program's bridge: one finished woodblock job that the studio submits,
// two books, and page images and a cover drawn on a canvas.
const fakeBridge = `(() => {
  const text = "༄༅། །བྱང་ཆུབ་སེམས་དཔའི་སྤྱོད་པ་ལ་འཇུག་པ། ".repeat(8);
  const page = (index, over) => ({ index, state: "done", text: text + index, lines: null, error: null,
    dimensions: { width: 1000, height: 1400 }, ...over });
  const job = { id: "job_s", owner: "local", accountFingerprint: null, name: "spyod-'jug.pdf", kind: "pdf", mode: "books",
    state: "done", createdAt: "2026-12-13T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z", totalPages: 3, donePages: 2,
    pages: [page(1), page(2), page(3, { state: "failed", text: "", error: "OCR 引擎响应超时" })],
    text, error: "1 页识别失败", expiresAt: 0 };
${JOB_SUMMARY}
  const file = (jobId, order, over) => ({ jobId, order, fileName: jobId + ".pdf", mode: "tibetan", status: "done",
    progress: 100, donePages: 4, pageCount: 4, startPage: order * 4 - 3, endPage: order * 4, ...over });
  const books = [
    { id: "book_1", title: "བཀའ་འགྱུར། པོད་དང་པོ།", mode: "tibetan", status: "processing", progress: 66, fileCount: 3,
      pageCount: 12, donePages: 8, createdAt: "2026-12-13T08:00:00Z", updatedAt: "2026-12-13T09:00:00Z",
      author: "སྡེ་དགེ་པར་ཁང་", language: "bo",
      files: [file("job_a", 1), file("job_b", 2), file("job_c", 3, { status: "running", progress: 0, donePages: 0 })] },
    { id: "book_2", title: "དེབ་ཐེར་དམར་པོ།", mode: "books", status: "empty", progress: 0, fileCount: 0, pageCount: 0,
      donePages: 0, createdAt: "2026-12-12T08:00:00Z", updatedAt: "2026-12-12T08:00:00Z", files: [] },
  ];
  function picture(w, h, label) {
    const canvas = document.createElement("canvas");
    canvas.width = w; canvas.height = h;
    const g = canvas.getContext("2d");
    g.fillStyle = "#f4ecd8"; g.fillRect(0, 0, w, h);
    g.fillStyle = "#3b2f24";
    for (let i = 0; i < 6; i++) g.fillRect(w * 0.08, h * (0.1 + i * 0.14), w * 0.84, h * 0.05);
    g.font = Math.round(w / 12) + "px sans-serif"; g.fillText(label, 10, Math.round(w / 12));
    return canvas.toDataURL("image/jpeg", 0.8);
  }
  const answers = {
${START_ANSWERS}
    "shell:dialog.open": () => ["/scans/spyod-'jug.pdf"],
    submit_job: () => summary(job),
    get_job: ({ id }) => { if (id !== job.id) throw "任务不存在"; return job; },
    page_image: ({ index }) => { if (index > 2) throw "页面图片不存在"; return picture(1000, 1400, String(index)); },
    list_jobs: () => [summary(job), summary({ ...job, id: "job_d", name: "gsung-'bum.pdf", mode: "tibetan" })],
    list_books: () => books,
    book_cover: ({ id }) => (id === "book_1" ? picture(600, 800, "cover") : null),
    review_book: ({ id }) => ({ title: "", tocSource: id === "book_1" ? "edited" : "auto", candidates: [],
      toc: id === "book_1" ? [{ title: "འདུལ་བ།", level: 1, pageNumber: 1 }, { title: "ལུང་གཞི།", level: 3, pageNumber: 5 }] : [],
      review: { emptyPages: [7], skippedPages: [], scriptJumps: 0, tables: 0, formulas: 0, figures: 0,
        items: id === "book_1" ? [{ kind: "empty", pageNumber: 7, pageIndex: 3, fileName: "job_b.pdf", jobId: "job_b" }] : [] } }),
    preview_book: () => ({ title: "", sampled: 2, completedPages: 8, totalPages: 12, pages: [
      { pageNumber: 1, pageIndex: 1, fileName: "job_a.pdf", jobId: "job_a", text },
      { pageNumber: 8, pageIndex: 4, fileName: "job_b.pdf", jobId: "job_b", text: "ཀ་ཁ་ག་ང།" } ] }),
  };
${BRIDGE_FROM_ANSWERS}
})();`;

const app = await startApp();

async function open(scheme) {
  const opened = await app.open({ bridge: fakeBridge, viewport: { width: 1400, height: 900 }, scheme });
  await opened.page.getByRole("button", { name: "电子书" }).click();
  return opened;
}

const box = (page, selector) => page.evaluate((s) => document.querySelector(s).getBoundingClientRect().toJSON(), selector);

try {
  const { context, page, errors } = await open("light");

  await check("studio: a PDF put in shows its page image beside its text", async () => {
    await page.getByRole("button", { name: "选择文件" }).click();
    await page.waitForSelector(".ebook-scan img");
    await page.evaluate(() => document.querySelector(".ebook-scan img").decode());
    const [main, shell, studio, scan, text] = await Promise.all(
      [".main", ".ebook-shell", ".ebook-studio", ".ebook-scan", ".ebook-split .ebook-text"].map((s) => box(page, s)),
    );
    assert.equal(Math.round(shell.height), Math.round(main.height), "the frame fills the main area");
    assert.ok(studio.bottom <= main.bottom + 1, "the studio scrolls inside the frame");
    assert.ok(Math.abs(scan.width - text.width) <= 1, `equal columns ${scan.width} ${text.width}`);
    const image = await box(page, ".ebook-scan img");
    assert.ok(Math.abs(image.width - scan.width) <= 1, "the image takes the pane's width");
    const mainScrolls = await page.evaluate(() => document.querySelector(".main").scrollHeight > document.querySelector(".main").clientHeight);
    assert.equal(mainScrolls, false, "only the studio scrolls");
    await page.getByRole("button", { name: "第 3 页" }).first().waitFor();
    await page.screenshot({ path: join(results, "ebook-studio.png") });
    await page.evaluate(() => document.querySelector(".ebook-studio").scrollTo(0, 10_000));
    await page.screenshot({ path: join(results, "ebook-studio-export.png") });
  });

  await check("library: list beside the detail, cover and contents as laid out", async () => {
    await page.getByRole("tab", { name: "多册书库" }).click();
    await page.getByRole("button", { name: /བཀའ་འགྱུར/ }).click();
    await page.waitForSelector(".book-cover img");
    await page.evaluate(() => document.querySelector(".book-cover img").decode());
    await page.getByRole("button", { name: "抽 3 页预览" }).click();
    await page.waitForSelector(".book-preview-page");
    const [list, detail, cover] = await Promise.all([".book-list", ".book-detail", ".book-cover img"].map((s) => box(page, s)));
    assert.ok(list.width >= 200 && list.width <= 280, `list width ${list.width}`);
    assert.ok(list.right <= detail.left, "list and detail side by side");
    assert.deepEqual([Math.round(cover.width), Math.round(cover.height)], [120, 160]);
    const indents = await page.evaluate(() =>
      [...document.querySelectorAll(".book-toc-list li")].map((li) => getComputedStyle(li).paddingLeft),
    );
    assert.deepEqual(indents, ["0px", "32px"]);
    // The studio's notice of the submission is gone before the pictures.
    await page.waitForSelector(".toast", { state: "detached" });
    await page.screenshot({ path: join(results, "books-library.png") });
    await page.evaluate(() => document.querySelector(".books-page").scrollTo(0, 10_000));
    await page.screenshot({ path: join(results, "books-library-files.png") });
  });

  await check("library: a window of 820 px or less stacks the list and the detail", async () => {
    await page.setViewportSize({ width: 820, height: 800 });
    const [list, detail] = await Promise.all([".book-list", ".book-detail"].map((s) => box(page, s)));
    assert.ok(detail.top >= list.bottom, "one column");
    await page.setViewportSize({ width: 1400, height: 900 });
  });

  await check("no page errors", async () => {
    assert.deepEqual(errors, []);
  });
  await context.close();

  const dark = await open("dark");
  await check("both screens in the dark scheme", async () => {
    await dark.page.getByRole("button", { name: "选择文件" }).click();
    await dark.page.waitForSelector(".ebook-scan img");
    await dark.page.screenshot({ path: join(results, "ebook-studio-dark.png") });
    await dark.page.getByRole("tab", { name: "多册书库" }).click();
    await dark.page.getByRole("button", { name: /བཀའ་འགྱུར/ }).click();
    await dark.page.waitForSelector(".book-cover img");
    await dark.page.screenshot({ path: join(results, "books-library-dark.png") });
    assert.deepEqual(dark.errors, []);
  });
  await dark.context.close();
} finally {
  await app.close();
}

finish();
