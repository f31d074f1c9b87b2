// What a person proofreading needs of the proofing screen and the screens around it,
// measured in Chromium with a fake bridge: a woodblock leaf large enough to
// read (letters at least 14 px high at 1440×900, with no sideways scrolling),
// the split between image and text and the folded sidebar, the keyboard
// (focus ring, focus after an action, a focused block shown on the image),
// thumbnails that ask again once a page is rendered, Tibetan as tall in
// fields and buttons as the interface's body text, and the page's own
// dialogs and job states. Prints the letter height of the leaf at 1440×900
// and 900×600, and saves screenshots as web/test-results/proof-*.png.
//
//   npm run build && node tests/browser/proof.browser.mjs

import assert from "node:assert/strict";
import { join } from "node:path";
import { BRIDGE_FROM_ANSWERS, check, finish, JOB_SUMMARY, requireDist, results, startApp } from "./harness.mjs";

requireDist();

// The leaf: 2,000 px wide, its letters 25 px high, as on real leaves of that
// width (letters about 1.25 % of the leaf's width).
const LEAF = { width: 2000, height: 640, letter: 25 };

function fakeBridge(locale) {
  return `(() => {
  const LEAF = ${JSON.stringify(LEAF)};
  const W = 1000, H = 1400;
  const leafLines = Array.from({ length: 7 }, (_, i) => ({ id: "l" + (i + 1), text: "བྱང་ཆུབ་སེམས་དཔའི་སྤྱོད་པ་ལ་འཇུག་པ། ".repeat(3),
    bbox: { x: 120, y: 60 + i * 76, w: 1760, h: 60 } }));
  const bookLines = [
    { id: "b1", tag: "title", text: "བོད་ཀྱི་ལོ་རྒྱུས།", bbox: { x: 100, y: 80, w: 800, h: 90 } },
    { id: "b2", tag: "text", text: "བཀྲ་ཤིས་བདེ་ལེགས། ".repeat(20), bbox: { x: 100, y: 220, w: 800, h: 260 } },
    { id: "b3", tag: "text", text: "ཆོས་ཀྱི་རྒྱལ་པོ། ".repeat(10), bbox: { x: 100, y: 560, w: 800, h: 180 } },
  ];
  const page = (index, over) => ({ index, state: "done", text: "", lines: null, error: null, dimensions: { width: W, height: H }, ...over });
  const leafPage = (index, over) => page(index, { lines: leafLines, text: leafLines.map((l) => l.text).join("\\n"),
    dimensions: { width: LEAF.width, height: LEAF.height }, ...over });
  const base = { owner: "local", accountFingerprint: null, kind: "pdf", error: null, expiresAt: 0, text: "",
    createdAt: "2026-12-13T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z" };
  const jobs = {
    job_leaf: { ...base, id: "job_leaf", name: "dpe-cha.pdf", mode: "tibetan", state: "done", totalPages: 3, donePages: 3,
      pages: [leafPage(1), leafPage(2), leafPage(3)] },
    job_book: { ...base, id: "job_book", name: "deb-ther.pdf", mode: "books", state: "done", totalPages: 1, donePages: 1,
      pages: [page(1, { lines: bookLines, text: bookLines.map((l) => l.text).join("\\n\\n") })] },
    job_run: { ...base, id: "job_run", name: "long-leaves.pdf", mode: "tibetan", state: "running", totalPages: 40, donePages: 2,
      pages: Array.from({ length: 40 }, (_, i) => leafPage(i + 1, i < 2 ? {} : { state: "queued", text: null, lines: null })) },
    job_bad: { ...base, id: "job_bad", name: "notes.docx", kind: "image", mode: "tibetan", state: "failed", totalPages: 1, donePages: 0,
      error: "不支持的文件格式：既不是 PDF 也不是可读的图像", errorKind: "unsupported", pages: [page(1, { state: "queued", text: null, dimensions: null })] },
  };
  window.__kelsaNewest = { tibetan: "job_leaf", books: "job_book" };
  // A submitted job's pages are rendered a moment after the submission.
  let renderedAt = Infinity;
${JOB_SUMMARY}
  let letterFont = null;
  function drawLeaf(g, index) {
    g.fillStyle = "#efe3c4"; g.fillRect(0, 0, LEAF.width, LEAF.height);
    g.strokeStyle = "#5a4630"; g.lineWidth = 6; g.strokeRect(60, 30, LEAF.width - 120, LEAF.height - 60);
    if (letterFont === null) {
      // The size at which the letter ཀ is LEAF.letter px high.
      g.font = '100px "Noto Sans Tibetan"';
      const m = g.measureText("ཀ");
      letterFont = (100 * LEAF.letter / (m.actualBoundingBoxAscent + m.actualBoundingBoxDescent)).toFixed(2) + 'px "Noto Sans Tibetan"';
    }
    g.font = letterFont;
    g.fillStyle = "#2b2118";
    leafLines.forEach((l) => g.fillText(l.text, l.bbox.x, l.bbox.y + 40, l.bbox.w));
    g.font = "40px sans-serif"; g.fillText(String(index), 20, 60);
  }
  function image(id, index) {
    const leaf = jobs[id].mode === "tibetan";
    const canvas = document.createElement("canvas");
    canvas.width = leaf ? LEAF.width : W; canvas.height = leaf ? LEAF.height : H;
    const g = canvas.getContext("2d");
    if (leaf) drawLeaf(g, index);
    else {
      g.fillStyle = "#f4ecd8"; g.fillRect(0, 0, W, H); g.fillStyle = "#3b2f24";
      for (const l of bookLines) g.fillRect(l.bbox.x, l.bbox.y, l.bbox.w, l.bbox.h);
    }
    return canvas.toDataURL("image/jpeg", 0.85);
  }
  let locale = ${JSON.stringify(locale)};
  const books = [];
  const answers = {
    app_info: () => ({ version: "0.1.9", engineDir: "/opt/kelsa/engine", jobsDir: "/data/jobs", booksDir: "/data/books",
      dataDir: "/data", defaultDataDir: "/data", settingsPath: "/data/settings.json", usingCustomDataDir: false,
      maxPages: null, locale, accountFingerprint: null, python: "/usr/bin/python3", modelsDir: null, engineMode: "auto" }),
    engine_ping: () => "pong",
    engine_status: () => ({ local: { available: true } }),
    account_status: () => ({ connected: false, prefix: null, apiUrl: "https://account.example", accountFingerprint: null }),
    check_update: () => ({ current: "0.1.9", latest: "0.1.9", available: false, notes: "" }),
    list_jobs: () => {
      const all = Object.values(jobs);
      const newest = Object.values(window.__kelsaNewest);
      return [...all.filter((j) => newest.includes(j.id)), ...all.filter((j) => !newest.includes(j.id))].map(summary);
    },
    get_job: ({ id }) => {
      const job = jobs[id];
      if (!job) throw "任务不存在";
      // The running job reads one more page at every look.
      if (id === "job_run" && job.donePages < 30) {
        job.pages[job.donePages] = leafPage(job.donePages + 1);
        job.donePages += 1;
      }
      return job;
    },
    page_image: ({ id, index }) => {
      const p = jobs[id]?.pages.find((q) => q.index === index);
      if (!p || p.dimensions === null || (id === "job_new" && Date.now() < renderedAt)) throw "页面图片不存在";
      if (id !== "job_new" && p.state !== "done") throw "页面图片不存在";
      return image(id, index);
    },
    "shell:dialog.open": () => ["/home/tenzin/new-leaves.pdf"],
    submit_job: () => {
      renderedAt = Date.now() + 1500;
      jobs.job_new = { ...base, id: "job_new", name: "new-leaves.pdf", mode: "tibetan", state: "running", totalPages: 3, donePages: 0,
        pages: [1, 2, 3].map((i) => leafPage(i, { state: "queued", text: null, lines: null })) };
      return summary(jobs.job_new);
    },
    save_block: ({ id, page: index, block, text }) => {
      const p = jobs[id].pages.find((q) => q.index === index);
      p.lines = p.lines.map((l) => (l.id === block ? { ...l, text } : l));
      return jobs[id];
    },
    list_books: () => books,
    create_book: ({ title, mode }) => {
      const book = { id: "book_" + (books.length + 1), title, mode, status: "empty", progress: 0, fileCount: 0, pageCount: 0,
        donePages: 0, createdAt: "2026-12-13T08:00:00Z", updatedAt: "2026-12-13T08:00:00Z", files: [] };
      books.unshift(book);
      return book;
    },
    book_cover: () => null,
    review_book: () => ({ title: "", tocSource: "edited", candidates: [], toc: [{ title: "འདུལ་བ།", level: 1, pageNumber: 1 }],
      review: { emptyPages: [], skippedPages: [], scriptJumps: 0, tables: 0, formulas: 0, figures: 0, items: [] } }),
    pecha_font: () => { throw "字体不可用"; },
    set_locale: (args) => { locale = args.locale; return answers.app_info(); },
  };
${BRIDGE_FROM_ANSWERS}
  // Native dialogs would block the page; record any that is asked for.
  window.__nativeDialogs = [];
  window.confirm = (text) => { window.__nativeDialogs.push(text); return true; };
  window.alert = (text) => { window.__nativeDialogs.push(text); };
})();`;
}

const app = await startApp();
const open = ({ locale = "zh", scheme = "light", width = 1440, height = 900 } = {}) =>
  app.open({ bridge: fakeBridge(locale), viewport: { width, height }, scheme, locale });

const shot = (page, name) => page.screenshot({ path: join(results, `proof-${name}.png`) });

// Opens the newest job of a recognition view and waits for its page image.
async function openJob(page, { view = 0, jobId = null } = {}) {
  if (jobId !== null) await page.evaluate(([v, id]) => (window.__kelsaNewest[v] = id), [view === 0 ? "tibetan" : "books", jobId]);
  await page.locator(".sidebar-link").nth(view === 0 ? 2 : 0).click();
  await page.locator(".sidebar-link").nth(view).click();
  await page.getByRole("button", { name: "打开最近一次" }).click();
  await page.waitForSelector(".proofing");
}

async function imageShown(page) {
  await page.waitForSelector(".proofing-image-wrap img");
  await page.evaluate(() => document.querySelector(".proofing-image-wrap img").decode());
}

// The height of the leaf's letters on screen, and whether the image pane scrolls sideways.
const leafOnScreen = (page) =>
  page.evaluate((letter) => {
    const img = document.querySelector(".proofing-image-wrap img");
    const pane = document.querySelector(".proofing-image");
    return {
      letter: (letter * img.getBoundingClientRect().width) / img.naturalWidth,
      sideways: pane.scrollWidth > pane.clientWidth + 1,
      paneWidth: pane.clientWidth,
    };
  }, LEAF.letter);

// WCAG contrast of two CSS colours.
const CONTRAST = `(a, b) => {
  const rgb = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
  const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}`;

try {
  const figures = [];
  for (const [width, height] of [[1440, 900], [900, 600]]) {
    for (const [locale, scheme] of [["zh", "light"], ["zh", "dark"], ["bo", "light"], ["bo", "dark"]]) {
      const where = `${width}×${height} ${locale} ${scheme}`;
      await check(`1 a 2,000 px leaf at ${where}: opened fitted, letters ≥ 14 px at 1440×900, no sideways scrolling`, async () => {
        const { context, page } = await open({ width, height, locale, scheme });
        await openJob(page);
        await imageShown(page);
        const seen = await leafOnScreen(page);
        if (locale === "zh" && scheme === "light") {
          figures.push(`${width}×${height}: letters ${seen.letter.toFixed(1)} px (image pane ${seen.paneWidth} px)`);
        }
        assert.equal(seen.sideways, false, "the image pane scrolls sideways");
        if (width === 1440) assert.ok(seen.letter >= 14, `letters ${seen.letter.toFixed(1)} px high`);
        await shot(page, `leaf-${locale}-${scheme}-${width}x${height}`);
        await context.close();
      });
    }
  }

  await check("1 fit width fills the pane; the split is dragged and remembered; the sidebar folds and stays folded", async () => {
    const { context, page } = await open();
    await openJob(page);
    await imageShown(page);
    const imageWidth = () => page.evaluate(() => document.querySelector(".proofing-image-wrap img").getBoundingClientRect().width);
    const paneContent = () =>
      page.evaluate(() => {
        const pane = document.querySelector(".proofing-image");
        const style = getComputedStyle(pane);
        return pane.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      });
    await page.getByRole("button", { name: "缩小" }).click();
    await page.getByRole("button", { name: "缩小" }).click();
    await page.getByRole("button", { name: "适应宽度" }).click();
    assert.ok(Math.abs((await imageWidth()) - (await paneContent())) <= 1, "fit width fills the pane");

    const separator = page.getByRole("separator");
    const before = await page.evaluate(() => document.querySelector(".proofing-image").getBoundingClientRect().toJSON());
    const handle = await separator.boundingBox();
    const vertical = before.width > before.height * 2 ? 0 : 1; // a wide leaf lies above its text
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2 - 80 * vertical, handle.y + handle.height / 2 + 80 * (1 - vertical), { steps: 5 });
    await page.mouse.up();
    const dragged = await page.evaluate(() => document.querySelector(".proofing-image").getBoundingClientRect().toJSON());
    const size = (box) => (vertical ? box.width : box.height);
    assert.ok(Math.abs(size(dragged) - size(before)) > 60, `pane ${size(before)} -> ${size(dragged)}`);

    await page.getByRole("button", { name: "收起侧栏" }).click();
    const folded = await page.evaluate(() => document.querySelector(".sidebar").getBoundingClientRect().width);
    assert.ok(folded <= 64, `folded sidebar ${folded} px`);
    // Another screen and back: the workspace is drawn anew with its job.
    await page.locator(".sidebar-link").nth(3).click();
    await page.locator(".sidebar-link").nth(0).click();
    await imageShown(page);
    const again = await page.evaluate(() => ({
      pane: document.querySelector(".proofing-image").getBoundingClientRect().toJSON(),
      sidebar: document.querySelector(".sidebar").getBoundingClientRect().width,
    }));
    assert.equal(again.sidebar, folded);
    assert.ok(Math.abs(size(again.pane) - size(dragged)) <= 2, `remembered split ${size(again.pane)} against ${size(dragged)}`);
    await shot(page, "leaf-folded");
    await page.getByRole("button", { name: "展开侧栏" }).click();
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    await check(`5 the sidebar's focus ring stands out 3:1 (${scheme})`, async () => {
      const { context, page } = await open({ scheme });
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      const ratio = await page.evaluate((contrast) => {
        const link = document.activeElement;
        if (!link.classList.contains("sidebar-link")) throw new Error("Tab did not reach the sidebar: " + link.outerHTML.slice(0, 80));
        const ring = getComputedStyle(link).outlineColor;
        const ground = getComputedStyle(document.querySelector(".sidebar")).backgroundColor;
        return eval(contrast)(ring, ground);
      }, CONTRAST);
      assert.ok(ratio >= 3, `focus ring ${ratio.toFixed(2)}:1`);
      await context.close();
    });
  }

  await check("5 keyboard: a focused block shows on the image; Ctrl+Enter keeps the focus on the next block", async () => {
    const { context, page } = await open();
    await openJob(page, { view: 1 });
    await imageShown(page);
    await page.locator('button[data-block="b2"]').focus();
    await page.waitForSelector('.proofing-outline.is-active[data-block="b2"]', { timeout: 2000 });
    await page.keyboard.press("Enter");
    const area = page.getByRole("textbox", { name: "第 1 页第 2 块" });
    await area.press("End");
    await area.type("ཀ");
    await area.press("Control+Enter");
    await page.waitForFunction(() => !document.querySelector(".block-edit"));
    await page.waitForFunction(() => document.activeElement?.dataset?.block === "b3", null, { timeout: 2000 });
    await shot(page, "block-focus");
    await context.close();
  });

  await check("5 6 a submission keeps the focus in the proofing screen; its thumbnails ask again once rendered and fit the leaf", async () => {
    const { context, page } = await open();
    await page.getByRole("button", { name: "选择文件" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector(".proofing");
    await page.waitForFunction(() => document.activeElement !== document.body && !!document.activeElement?.closest(".proofing"), null, {
      timeout: 2000,
    });
    await page.waitForSelector(".proofing-image-wrap img", { timeout: 5000 });
    await page.waitForFunction(() => document.querySelectorAll(".proofing-thumb img").length >= 2, null, { timeout: 5000 });
    const fit = await page.evaluate(() => getComputedStyle(document.querySelector(".proofing-thumb img")).objectFit);
    assert.equal(fit, "contain");
    await shot(page, "submitted");
    await context.close();
  });

  await check("5 creating a book keeps the focus on the new book", async () => {
    const { context, page } = await open();
    await page.locator(".sidebar-link").nth(2).click();
    await page.getByRole("tab", { name: "多册书库" }).click();
    await page.getByRole("textbox", { name: "新书名" }).fill("བཀའ་འགྱུར།");
    await page.getByRole("button", { name: "新建" }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("已创建").waitFor();
    await page.waitForFunction(() => document.activeElement !== document.body && !!document.activeElement?.closest(".book-detail"), null, {
      timeout: 2000,
    });
    await context.close();
  });

  await check("7 Tibetan in fields, the engine status and the settings buttons: as tall as the body text, no faux bold", async () => {
    const { context, page } = await open({ locale: "bo" });
    // Ink height of Tibetan in an element's own font, against the body text's.
    const measure = (selector) =>
      page.evaluate((s) => {
        const canvas = document.createElement("canvas").getContext("2d");
        const ink = (el) => {
          const style = getComputedStyle(el);
          canvas.font = `${style.fontStyle} 400 ${style.fontSize} ${style.fontFamily}`;
          const m = canvas.measureText("བོད་ཀྱི་ཡིག");
          return m.actualBoundingBoxAscent + m.actualBoundingBoxDescent;
        };
        const body = ink(document.querySelector(".locale-root"));
        return [...document.querySelectorAll(s)].map((el) => {
          const style = getComputedStyle(el);
          const faux = Number(style.fontWeight) > 400 && style.fontSynthesisWeight !== "none";
          return { what: el.outerHTML.slice(0, 60), ratio: ink(el) / body, faux };
        });
      }, selector);
    const expectReadable = (seen, where) => {
      assert.ok(seen.length > 0, `nothing found: ${where}`);
      for (const s of seen) {
        assert.ok(s.ratio >= 0.99, `${where}: ${s.what} at ${s.ratio.toFixed(2)} of the body text`);
        assert.ok(!s.faux, `${where}: ${s.what} in faux bold`);
      }
    };
    expectReadable(await measure(".connection-status span[aria-live]"), "engine status");
    await page.locator(".sidebar-footer .sidebar-link").click();
    await page.waitForSelector(".settings-card");
    expectReadable(await measure(".settings-page .btn:not(:disabled)"), "settings buttons");
    await shot(page, "settings-bo");
    await page.locator(".sidebar-link").nth(2).click();
    await page.getByRole("tab", { name: "多册书库" }).click();
    await page.getByRole("textbox", { name: "新书名" }).fill("བཀའ་འགྱུར།");
    await page.getByRole("button", { name: "新建" }).click();
    await page.waitForSelector(".book-detail input");
    await page.locator(".book-detail input").first().fill("བཀའ་འགྱུར། པོད་དང་པོ།");
    expectReadable(await measure(".book-detail input, .book-create input"), "book fields");
    await shot(page, "book-fields-bo");
    await context.close();
  });

  for (const [locale, scheme] of [["zh", "light"], ["bo", "dark"]]) {
    await check(`8 (${locale}) leaving unsaved edits asks in the page's own dialog, in the interface language`, async () => {
      const { context, page } = await open({ locale, scheme });
      await openJob(page, { view: 1 });
      await page.locator('button[data-block="b1"]').click();
      await page.locator(".sidebar-link").nth(3).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 2000 });
      const buttons = await dialog.getByRole("button").allTextContents();
      assert.deepEqual(buttons, locale === "zh" ? ["取消", "确定"] : ["ཕྱིར་འཐེན།", "གཏན་འཁེལ།"]);
      await shot(page, `dialog-${locale}-${scheme}`);
      await dialog.getByRole("button").first().click();
      await page.waitForSelector(".block-edit");
      assert.deepEqual(await page.evaluate(() => window.__nativeDialogs), []);
      await context.close();
    });
  }

  await check("8 a job failed as an unsupported file offers only what helps", async () => {
    const { context, page } = await open();
    await openJob(page, { jobId: "job_bad" });
    await page.getByText("不支持的文件格式", { exact: false }).first().waitFor();
    for (const name of ["重试", "重试本页", "重试加载"]) assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
    assert.ok((await page.getByRole("button", { name: "识别新文件" }).count()) > 0);
    await shot(page, "unsupported");
    await context.close();
  });

  await check("8 a running job shows n/N 页 and, after a few pages, the time left", async () => {
    const { context, page } = await open();
    await openJob(page, { jobId: "job_run" });
    await page.locator(".proofing-progress").getByText(/^\d+\/40 页/).waitFor({ timeout: 3000 });
    await page.locator(".proofing-progress").getByText(/剩余/).waitFor({ timeout: 12000 });
    await shot(page, "running");
    await context.close();
  });

  await check("8 History's row actions are within reach at 900×600", async () => {
    const { context, page } = await open({ width: 900, height: 600 });
    await page.locator(".sidebar-link").nth(3).click();
    await page.waitForSelector(".history-table");
    const outside = await page.evaluate(() =>
      [...document.querySelectorAll(".history-actions button")]
        .filter((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.right > window.innerWidth || !(hit === b || b.contains(hit));
        })
        .map((b) => b.textContent),
    );
    assert.deepEqual(outside, []);
    await shot(page, "history-900");
    await context.close();
  });

  console.log(`\nletter height of a 2,000 px leaf:\n  ${figures.join("\n  ")}`);
} finally {
  await app.close();
}

finish();
