// Walks every screen of the built page (web/dist) in Chromium with a fake
// bridge, in both interface languages and both themes, at the smallest
// window (900×600), the first one (1200×800), a laptop's (1440×900) and a
// full-HD one (1920×1080),
// and fails when anything a person would see is wrong (tests/browser/audit.js):
// content sticking out of its container sideways, Chinese drawn as boxes,
// Tibetan interface text smaller than Noto Serif Tibetan, faint text. Once
// per language and theme it also asks Chromium which font drew each Chinese
// character: the CJK face the stylesheet names, never a fallback picked for
// the surrounding language. Saves a screenshot of each screen as
// web/test-results/layout-<screen>-<language>-<theme>-<size>.png.
//
//   npm run build && node tests/browser/layout.browser.mjs

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { BRIDGE_FROM_ANSWERS, check, finish, JOB_SUMMARY, requireDist, results, startApp } from "./harness.mjs";

requireDist();

const AUDIT = readFileSync(new URL("./audit.js", import.meta.url), "utf8");
// The containers meant to scroll sideways: the history table's card, the
// proofing screen's page image when zoomed and the contents table of a block.
const SIDEWAYS = [".history-table-card", ".proofing-image", ".md-view", ".ocr-doc-table-wrap"];
// The face the stylesheet names for Chinese text.
const CJK_FACE = "Noto Sans CJK SC";

// The program's bridge: a woodblock job and a book job with blocks, twenty
// more jobs for the history (one with a long Tibetan name), two books, an
// update on offer and a connected account.
function fakeBridge(locale) {
  return `(() => {
  const W = 1000, H = 1400;
  const lines = [
    { id: "b1", tag: "title", text: "བོད་ཀྱི་ལོ་རྒྱུས།", bbox: { x: 100, y: 80, w: 800, h: 90 } },
    { id: "b2", tag: "text", text: "བཀྲ་ཤིས་བདེ་ལེགས། ".repeat(40), bbox: { x: 100, y: 220, w: 800, h: 260 } },
    { id: "b3", tag: "table", text: "<table><tr><th>མིང་</th><th>ལོ</th></tr><tr><td>བཀྲ་ཤིས</td><td>༢༠</td></tr></table>", bbox: { x: 100, y: 560, w: 800, h: 220 } },
  ];
  const page = (index, over) => ({ index, state: "done", text: "", lines: null, error: null, dimensions: { width: W, height: H }, ...over });
  const pechaText = "༄༅། །བྱང་ཆུབ་སེམས་དཔའི་སྤྱོད་པ་ལ་འཇུག་པ། ".repeat(6);
  const base = { owner: "local", accountFingerprint: null, kind: "pdf", error: null, expiresAt: 0 };
  const jobs = {
    job_w: { ...base, id: "job_w", name: "dpe-cha.pdf", mode: "tibetan", state: "done", createdAt: "2026-12-13T10:00:00Z",
      updatedAt: "2026-12-13T10:00:00Z", totalPages: 3, donePages: 2, text: pechaText,
      pages: [page(1, { text: pechaText }), page(2, { text: "ཀ་ཁ་ག་ང་" }), page(3, { state: "failed", error: "OCR 引擎响应超时" })] },
    job_b: { ...base, id: "job_b", name: "deb-ther.pdf", mode: "books", state: "done", createdAt: "2026-12-13T09:00:00Z",
      updatedAt: "2026-12-13T09:00:00Z", totalPages: 1, donePages: 1, text: "",
      pages: [page(1, { lines, text: lines.map((l) => l.text).join("\\n\\n") })] },
  };
  const states = ["done", "failed", "cancelled", "queued", "done"];
  const more = Array.from({ length: 20 }, (_, i) => {
    const n = 20 - i, state = i === 0 ? "running" : states[i % states.length], total = (n % 7) + 1;
    const done = state === "done" ? total : state === "running" ? 1 : 0;
    return { id: "job_" + n, name: i === 1 ? "བོད་ཀྱི་ལོ་རྒྱུས་དང་རྒྱལ་རབས་ཀྱི་གསལ་བའི་མེ་ལོང་ཞེས་བྱ་བ་བཞུགས་སོ། volume-" + n + ".pdf" : "scan-" + n + ".pdf",
      kind: n % 3 ? "pdf" : "image", mode: n % 4 ? "tibetan" : "books", state, totalPages: total, donePages: done,
      progress: done / total, createdAt: "2026-12-" + String(1 + (n % 12)).padStart(2, "0") + "T08:" + String(n).padStart(2, "0") + ":09Z",
      updatedAt: "2026-12-13T08:00:00Z", error: state === "failed" ? "OCR 引擎响应超时" : null };
  });
${JOB_SUMMARY}
  const file = (jobId, order, over) => ({ jobId, order, fileName: jobId + ".pdf", mode: "tibetan", status: "done",
    progress: 100, donePages: 4, pageCount: 4, startPage: order * 4 - 3, endPage: order * 4, ...over });
  const books = [
    { id: "book_1", title: "བཀའ་འགྱུར། པོད་དང་པོ།", mode: "tibetan", status: "processing", progress: 66, fileCount: 3,
      pageCount: 12, donePages: 8, createdAt: "2026-12-13T08:00:00Z", updatedAt: "2026-12-13T09:00:00Z",
      author: "སྡེ་དགེ་པར་ཁང་", publisher: "སྡེ་དགེ་པར་ཁང་ཆེན་མོ།", publishedAt: "1733", language: "bo",
      files: [file("job_a", 1), file("job_b2", 2), file("job_c", 3, { status: "running", progress: 0, donePages: 0 })] },
    { id: "book_2", title: "དེབ་ཐེར་དམར་པོ།", mode: "books", status: "empty", progress: 0, fileCount: 0, pageCount: 0,
      donePages: 0, createdAt: "2026-12-12T08:00:00Z", updatedAt: "2026-12-12T08:00:00Z", files: [] },
  ];
  function picture(w, h) {
    const canvas = document.createElement("canvas");
    canvas.width = w; canvas.height = h;
    const g = canvas.getContext("2d");
    g.fillStyle = "#f4ecd8"; g.fillRect(0, 0, w, h);
    g.fillStyle = "#3b2f24";
    for (let i = 0; i < 6; i++) g.fillRect(w * 0.08, h * (0.1 + i * 0.14), w * 0.84, h * 0.05);
    return canvas.toDataURL("image/jpeg", 0.8);
  }
  const key = "kelsa_ocr_desk_AbCdEfGh0123456789abcdefghijklmnop";
  const answers = {
    app_info: () => ({ version: "0.1.9", engineDir: "/opt/kelsa-ocr/engine", jobsDir: "/home/tenzin/kelsa-data/jobs",
      booksDir: "/home/tenzin/kelsa-data/books", dataDir: "/home/tenzin/kelsa-data",
      defaultDataDir: "/home/tenzin/.local/share/app.kelsa.ocr", settingsPath: "/home/tenzin/.local/share/app.kelsa.ocr/settings.json",
      usingCustomDataDir: true, maxPages: 300, locale: ${JSON.stringify(locale)}, accountFingerprint: null,
      python: "/usr/bin/python3", modelsDir: "/usr/share/tesseract-ocr/5/tessdata", engineMode: "local" }),
    engine_ping: () => "pong",
    engine_status: () => ({ local: { available: true, model: "tesseract 5.3.0 bod" } }),
    account_status: () => ({ connected: true, prefix: key.slice(0, 23), apiUrl: "https://account.kelsa-ocr.app/ocr",
      accountFingerprint: "0123456789abcdef0123456789abcdef" }),
    check_update: () => ({ current: "0.1.9", latest: "0.2.0", available: true, notes: "导出更快，修复了书库排序。" }),
    list_jobs: () => [...Object.values(jobs).map(summary), ...more],
    get_job: ({ id }) => { if (!jobs[id]) throw "任务不存在"; return jobs[id]; },
    page_image: ({ id, index }) => { if (!jobs[id]?.pages.some((p) => p.index === index && p.state === "done")) throw "页面图片不存在"; return picture(W, H); },
    pecha_font: () => { throw "字体不可用"; },
    list_books: () => books,
    book_cover: ({ id }) => (id === "book_1" ? picture(600, 800) : null),
    review_book: ({ id }) => ({ title: "", tocSource: "edited", candidates: [{ title: "ལུང་གཞི།", level: 1, pageNumber: 5 }],
      toc: [{ title: "འདུལ་བ།", level: 1, pageNumber: 1 }, { title: "ལུང་གཞི་ལས་བྱུང་བའི་གཏམ་རྒྱུད་ཆེན་པོ།", level: 3, pageNumber: 5 }],
      review: { emptyPages: [7], skippedPages: [], scriptJumps: 0, tables: 0, formulas: 0, figures: 0,
        items: [{ kind: "empty", pageNumber: 7, pageIndex: 3, fileName: "job_b2.pdf", jobId: "job_b2" }] } }),
  };
${BRIDGE_FROM_ANSWERS}
})();`;
}

// Each screen: how to reach it from the page just opened (sidebar entries by
// position, so that both languages reach them the same way) and what shows
// that it is drawn.
const sidebar = (page, index) => page.locator(".sidebar-link").nth(index).click();
const SCREENS = [
  ["workspace", async (page) => page.waitForSelector(".dropzone")],
  ["proofing", async (page) => {
    await page.getByRole("button", { name: "打开最近一次" }).click();
    await page.waitForSelector(".proofing-image-wrap img");
  }],
  ["blocks", async (page) => {
    await sidebar(page, 1);
    await page.getByRole("button", { name: "打开最近一次" }).click();
    await page.waitForSelector(".proofing-image-wrap img");
  }],
  ["ebook", async (page) => {
    await sidebar(page, 2);
    await page.waitForSelector(".ebook-shell");
  }],
  ["library", async (page) => {
    await page.getByRole("tab", { name: "多册书库" }).click();
    await page.locator(".book-item").first().click();
    await page.waitForSelector(".book-detail .book-toc-list");
  }],
  ["history", async (page) => {
    await sidebar(page, 3);
    await page.waitForSelector(".history-table");
  }],
  ["account", async (page) => {
    await sidebar(page, 4);
    await page.waitForSelector(".account-page");
  }],
  ["guide", async (page) => {
    await sidebar(page, 5);
    await page.waitForSelector(".guide-steps");
  }],
  ["settings", async (page) => {
    await sidebar(page, 6);
    await page.waitForSelector(".settings-details-card code");
  }],
];
const SIZES = [
  [900, 600],
  [1200, 800],
  [1440, 900],
  [1920, 1080],
];

// KELSA_LAYOUT_ONLY="library bo dark" (a regular expression) walks only the
// screens whose "<screen> <language> <theme>" it matches, for quick rounds.
const only = process.env.KELSA_LAYOUT_ONLY ? new RegExp(process.env.KELSA_LAYOUT_ONLY) : null;

const app = await startApp();

// The CJK characters of each element's own text that Chromium drew in a
// face other than the one the stylesheet names.
async function cjkFaces(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const marked = await page.evaluate(() => {
    const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/g;
    const found = [];
    for (const el of document.querySelectorAll("body *")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join("");
      const count = own.match(CJK)?.length ?? 0;
      if (count > 0 && el.getClientRects().length > 0) {
        el.setAttribute("data-cjk-audit", String(found.length));
        found.push({ count, text: own.trim().slice(0, 20) });
      }
    }
    return found;
  });
  const problems = [];
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "[data-cjk-audit]" });
  for (const nodeId of nodeIds) {
    const { attributes } = await cdp.send("DOM.getAttributes", { nodeId });
    const index = Number(attributes[attributes.indexOf("data-cjk-audit") + 1]);
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    const inFace = fonts.filter((f) => f.familyName === CJK_FACE).reduce((sum, f) => sum + f.glyphCount, 0);
    if (inFace < marked[index].count) {
      problems.push(`"${marked[index].text}": ${marked[index].count - inFace} CJK character(s) not in ${CJK_FACE} (${fonts.map((f) => `${f.familyName} ×${f.glyphCount}`).join(", ")})`);
    }
  }
  await page.evaluate(() => document.querySelectorAll("[data-cjk-audit]").forEach((el) => el.removeAttribute("data-cjk-audit")));
  await cdp.detach();
  return problems;
}

// One page per language and theme walks every screen; each screen is
// audited at every size (the window resized, the page kept).
try {
  for (const locale of ["zh", "bo"]) {
    for (const scheme of ["light", "dark"]) {
      const { context, page, errors } = await app.open({
        bridge: fakeBridge(locale),
        viewport: { width: SIZES[0][0], height: SIZES[0][1] },
        scheme,
        locale,
      });
      if (only && !SCREENS.some(([screen]) => only.test(`${screen} ${locale} ${scheme}`))) continue;
      for (const [screen, reach] of SCREENS) {
        let reached = true;
        await check(`${screen} ${locale} ${scheme}: drawn`, async () => {
          try {
            await reach(page);
          } catch (error) {
            reached = false;
            throw error;
          }
        });
        if (!reached || (only && !only.test(`${screen} ${locale} ${scheme}`))) continue;
        for (const [width, height] of SIZES) {
          await check(`${screen} ${locale} ${scheme} ${width}×${height}: nothing sideways, no missing glyph, Tibetan full size, readable contrast`, async () => {
            await page.setViewportSize({ width, height });
            await page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
            await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
            await page.screenshot({ path: join(results, `layout-${screen}-${locale}-${scheme}-${width}x${height}.png`) });
            const problems = await page.evaluate(`(${AUDIT})(${JSON.stringify({ sideways: SIDEWAYS })})`);
            if (width === 1200) problems.push(...(await cjkFaces(page)));
            assert.deepEqual(problems, []);
          });
        }
      }
      await check(`${locale} ${scheme}: no page errors`, async () => assert.deepEqual(errors, []));
      await context.close();
    }
  }

  await check("history at 900×600: the columns keep their widths and the table scrolls inside its card", async () => {
    const { context, page } = await app.open({ bridge: fakeBridge("zh"), viewport: { width: 900, height: 600 }, scheme: "light" });
    await SCREENS.find(([name]) => name === "history")[1](page);
    const seen = await page.evaluate(() => ({
      widths: [...document.querySelectorAll(".history-table th")].slice(1).map((th) => Math.round(th.getBoundingClientRect().width)),
      lines: [...document.querySelectorAll(".history-table tbody tr:first-child td")].map((td) =>
        Math.round(td.getBoundingClientRect().height)),
      scrolls: (() => { const card = document.querySelector(".history-table-card"); return card.scrollWidth > card.clientWidth; })(),
    }));
    assert.deepEqual(seen.widths, [96, 64, 84, 120, 165, 200]);
    assert.equal(new Set(seen.lines).size, 1, `cells of one row ${seen.lines.join(", ")} px high`);
    assert.equal(seen.scrolls, true);
    await context.close();
  });

  await check("fields and choices styled as buttons are as tall as the buttons beside them", async () => {
    const { context, page } = await app.open({ bridge: fakeBridge("zh"), viewport: { width: 1200, height: 800 }, scheme: "light" });
    const heights = {};
    for (const name of ["ebook", "library", "history"]) {
      await SCREENS.find(([screen]) => screen === name)[1](page);
      heights[name] = await page.evaluate(() =>
        [...document.querySelectorAll("button.btn, select.btn, input.btn")]
          .filter((el) => el.getClientRects().length > 0)
          .map((el) => `${el.tagName.toLowerCase()} ${Math.round(el.getBoundingClientRect().height)}`),
      );
    }
    for (const [name, list] of Object.entries(heights)) {
      assert.equal(new Set(list.map((entry) => entry.split(" ")[1])).size, 1, `${name}: ${list.join(", ")}`);
    }
    await context.close();
  });

  await check("the toast lets clicks through to the action row under it", async () => {
    const { context, page } = await app.open({ bridge: fakeBridge("zh"), viewport: { width: 900, height: 600 }, scheme: "light" });
    await SCREENS.find(([name]) => name === "settings")[1](page);
    await page.getByRole("button", { name: "检查更新" }).click();
    await page.waitForSelector(".toast");
    const under = await page.evaluate(() => {
      const box = document.querySelector(".toast").getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest(".toast") === null;
    });
    assert.equal(under, true);
    await context.close();
  });
} finally {
  await app.close();
}

finish();
