// Opens the built page (web/dist) in Chromium with a fake bridge holding two
// recognised jobs, and checks what only a browser shows of the proofing screen:
// the three columns filling the main area, block outlines lying over their
// place on the page image, the scroll synchronisation between image and text,
// the autosave reaching the bridge, and tables drawn as cells. Saves
// screenshots of the proofing screen under web/test-results/.
//
//   npm run build && node tests/browser/proofing.browser.mjs

import assert from "node:assert/strict";
import { join } from "node:path";
import { BRIDGE_FROM_ANSWERS, check, finish, JOB_SUMMARY, requireDist, results, START_ANSWERS, startApp } from "./harness.mjs";

requireDist();

// The program's bridge, with a woodblock job and a book job. Page images are
// drawn on a canvas: a light page with dark bars where the blocks are.
const fakeBridge = `(() => {
  const W = 1000, H = 1400;
  const lines = [
    { id: "b1", tag: "title", text: "བོད་ཀྱི་ལོ་རྒྱུས།", bbox: { x: 100, y: 80, w: 800, h: 90 } },
    { id: "b2", tag: "text", text: "བཀྲ་ཤིས་བདེ་ལེགས། ".repeat(60), bbox: { x: 100, y: 220, w: 800, h: 260 } },
    { id: "b3", tag: "table", text: "<table><tr><th>མིང་</th><th>ལོ</th></tr><tr><td>བཀྲ་ཤིས</td><td>༢༠</td></tr></table>", bbox: { x: 100, y: 560, w: 800, h: 220 } },
    { id: "b4", tag: "figure", text: "", bbox: { x: 300, y: 840, w: 400, h: 240 } },
    { id: "b5", tag: "text", text: "ཆོས་ཀྱི་རྒྱལ་པོ། ".repeat(10), bbox: { x: 100, y: 1160, w: 800, h: 180 } },
  ];
  const page = (index, over) => ({ index, state: "done", text: "", lines: null, error: null, dimensions: { width: W, height: H }, ...over });
  const pechaText = "༄༅། །བྱང་ཆུབ་སེམས་དཔའི་སྤྱོད་པ་ལ་འཇུག་པ། ".repeat(6);
  const jobs = {
    job_w: { id: "job_w", owner: "local", accountFingerprint: null, name: "dpe-cha.pdf", kind: "pdf", mode: "tibetan",
      state: "done", createdAt: "2026-12-13T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z", totalPages: 3, donePages: 2,
      pages: [page(1, { text: pechaText }), page(2, { text: "ཀ་ཁ་ག་ང་" }), page(3, { state: "failed", error: "OCR 引擎响应超时" })],
      text: pechaText, error: null, expiresAt: 0 },
    job_b: { id: "job_b", owner: "local", accountFingerprint: null, name: "deb-ther.pdf", kind: "pdf", mode: "books",
      state: "done", createdAt: "2026-12-13T09:00:00Z", updatedAt: "2026-12-13T09:00:00Z", totalPages: 1, donePages: 1,
      pages: [page(1, { lines, text: lines.map((l) => l.text).join("\\n\\n") })], text: "", error: null, expiresAt: 0 },
  };
${JOB_SUMMARY}
  function image(jobId, index) {
    const canvas = document.createElement("canvas");
    canvas.width = W; canvas.height = H;
    const g = canvas.getContext("2d");
    g.fillStyle = "#f4ecd8"; g.fillRect(0, 0, W, H);
    g.fillStyle = "#3b2f24";
    const boxes = jobId === "job_b" ? lines.map((l) => l.bbox) : [0, 1, 2, 3, 4, 5].map((i) => ({ x: 80, y: 120 + i * 200, w: 840, h: 60 }));
    for (const b of boxes) g.fillRect(b.x, b.y, b.w, b.h);
    g.font = "48px sans-serif"; g.fillText(String(index), 20, 60);
    return canvas.toDataURL("image/jpeg", 0.8);
  }
  const answers = {
${START_ANSWERS}
    list_jobs: () => Object.values(jobs).map(summary),
    list_books: () => [{ id: "book_1", title: "བོད་ཀྱི་དཔེ་ཚོགས", mode: "tibetan", status: "empty", progress: 0, fileCount: 0,
      pageCount: 0, donePages: 0, createdAt: "2026-12-13T08:00:00Z", updatedAt: "2026-12-13T08:00:00Z", files: [] }],
    get_job: ({ id }) => { if (!jobs[id]) throw "任务不存在"; return jobs[id]; },
    page_image: ({ id, index }) => { if (!jobs[id]?.pages.some((p) => p.index === index && p.state === "done")) throw "页面图片不存在"; return image(id, index); },
    save_page_text: ({ id, page: index, text }) => { jobs[id].pages.find((p) => p.index === index).text = text; return jobs[id]; },
    save_block: ({ id, page: index, block, text }) => {
      jobs[id].pages.find((p) => p.index === index).lines.find((l) => l.id === block).text = text;
      return jobs[id];
    },
    pecha_font: () => { throw "字体不可用"; },
  };
${BRIDGE_FROM_ANSWERS}
})();`;

const app = await startApp();

const open = (scheme) => app.open({ bridge: fakeBridge, viewport: { width: 1400, height: 900 }, scheme });

async function openNewest(page) {
  await page.getByRole("button", { name: "打开最近一次" }).click();
  await page.waitForSelector(".proofing-image-wrap img");
  await page.evaluate(() => document.querySelector(".proofing-image-wrap img").decode());
}

try {
  const { context, page, errors } = await open("light");

  await check("woodblock job: the proofing screen fills the main area in three columns", async () => {
    await openNewest(page);
    const boxes = await page.evaluate(() => {
      const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
      return { main: box(".main"), proofing: box(".proofing"), thumbs: box(".proofing-thumbs"), image: box(".proofing-image"), result: box(".proofing-result") };
    });
    assert.equal(Math.round(boxes.proofing.height), Math.round(boxes.main.height));
    assert.equal(boxes.thumbs.width, 88);
    assert.ok(boxes.thumbs.right <= boxes.image.left + 1 && boxes.image.right <= boxes.result.left + 1, "columns side by side");
    assert.ok(boxes.result.width >= 280);
    assert.ok(boxes.result.right <= boxes.main.right + 1);
    await page.screenshot({ path: join(results, "proofing-woodblock.png") });
  });

  await check("woodblock job: an edit is saved 800 ms after the last keystroke", async () => {
    const area = page.getByRole("textbox", { name: "第 1 页识别文本" });
    await area.click();
    await area.press("End");
    await area.type("ཀཁ");
    await page.getByText("未保存").waitFor();
    await page.waitForFunction(() => window.__KELSA_CALLS__.some((c) => c.name === "save_page_text"), null, { timeout: 3000 });
    const saves = await page.evaluate(() => window.__KELSA_CALLS__.filter((c) => c.name === "save_page_text").map((c) => c.args));
    assert.equal(saves.length, 1);
    assert.ok(saves[0].text.endsWith("ཀཁ"));
    await page.getByText("本页文本").waitFor();
  });

  await check("woodblock job: the pecha tab and the failed page", async () => {
    await page.getByRole("tab", { name: "Pecha" }).click();
    // The screenshot shows the faces with their lines (this fake lends no font).
    await page.getByText("藏文字体加载失败：字体不可用").waitFor();
    await page.waitForFunction(() => document.querySelector("figure.pecha-face .pecha-face-lines")?.childElementCount > 0);
    await page.screenshot({ path: join(results, "proofing-pecha.png") });
    await page.getByRole("tab", { name: "对照" }).click();
    await page.getByRole("button", { name: "第 3 页" }).click();
    await page.getByText("OCR 引擎响应超时", { exact: true }).first().waitFor();
    await page.screenshot({ path: join(results, "proofing-failed-page.png") });
  });

  await check("book job: outlines lie over their blocks and follow the zoom", async () => {
    await page.getByRole("button", { name: "藏文书籍（混合排版）" }).click();
    await openNewest(page);
    const measure = () =>
      page.evaluate(() => {
        const img = document.querySelector(".proofing-image-wrap img").getBoundingClientRect();
        return [...document.querySelectorAll(".proofing-outline")].map((o) => {
          const r = o.getBoundingClientRect();
          return [(r.left - img.left) / img.width, (r.top - img.top) / img.height, r.width / img.width, r.height / img.height];
        });
      });
    const expected = [
      [0.1, 80 / 1400, 0.8, 90 / 1400],
      [0.1, 220 / 1400, 0.8, 260 / 1400],
      [0.1, 560 / 1400, 0.8, 220 / 1400],
      [0.3, 840 / 1400, 0.4, 240 / 1400],
      [0.1, 1160 / 1400, 0.8, 180 / 1400],
    ];
    for (const zoom of ["base", "放大"]) {
      if (zoom !== "base") await page.getByRole("button", { name: zoom }).click();
      const seen = await measure();
      assert.equal(seen.length, 5);
      seen.forEach((box, i) => box.forEach((v, k) => assert.ok(Math.abs(v - expected[i][k]) < 0.01, `outline ${i} ${k}: ${v}`)));
    }
    await page.getByRole("button", { name: "缩小" }).click();
    await page.screenshot({ path: join(results, "proofing-book.png") });
  });

  await check("book job: scrolling the image makes the block in view active and brings its text into view", async () => {
    for (let i = 0; i < 15; i++) await page.getByRole("button", { name: "放大" }).click();
    // The block whose outline's middle is nearest the middle of the visible band.
    const expected = await page.evaluate(() => {
      const pane = document.querySelector(".proofing-image");
      pane.scrollTop = pane.scrollHeight;
      pane.dispatchEvent(new Event("scroll"));
      const top = pane.getBoundingClientRect().top;
      const middle = pane.clientHeight / 2;
      let best = null;
      for (const o of document.querySelectorAll(".proofing-outline")) {
        const r = o.getBoundingClientRect();
        const distance = Math.abs(r.top - top + r.height / 2 - middle);
        if (!best || distance < best.distance) best = { id: o.dataset.block, distance };
      }
      return best.id;
    });
    assert.ok(["b4", "b5"].includes(expected), `nearest ${expected}`);
    await page.waitForSelector(`.proofing-outline.is-active[data-block="${expected}"]`);
    const seen = await page.evaluate(() => {
      const pane = document.querySelector(".proofing-result").getBoundingClientRect();
      const item = document.querySelector(".block-item.is-active");
      const box = item?.getBoundingClientRect();
      return { id: item?.dataset.block, inView: !!box && box.top >= pane.top && box.bottom <= pane.bottom };
    });
    assert.deepEqual(seen, { id: expected, inView: true });
    await page.screenshot({ path: join(results, "proofing-book-synced.png") });
    // And the other way: scrolling the text moves the image to the block nearest the text band's middle.
    const back = await page.evaluate(() => {
      const pane = document.querySelector(".proofing-result");
      pane.scrollTop = 0;
      pane.dispatchEvent(new Event("scroll"));
      const top = pane.getBoundingClientRect().top;
      const middle = pane.clientHeight / 2;
      let best = null;
      for (const item of pane.querySelectorAll(".block-item")) {
        const r = item.getBoundingClientRect();
        const distance = Math.abs(r.top - top + r.height / 2 - middle);
        if (!best || distance < best.distance) best = { id: item.dataset.block, distance };
      }
      return best.id;
    });
    assert.notEqual(back, expected);
    await page.waitForSelector(`.proofing-outline.is-active[data-block="${back}"]`);
    const visible = await page.evaluate((id) => {
      const pane = document.querySelector(".proofing-image").getBoundingClientRect();
      const r = document.querySelector(`.proofing-outline[data-block="${id}"]`).getBoundingClientRect();
      return r.bottom > pane.top && r.top < pane.bottom;
    }, back);
    assert.ok(visible, `outline ${back} in view`);
  });

  await check("book job: the structured view draws tables as cells", async () => {
    await page.getByRole("tab", { name: "结构" }).click();
    const cells = await page.evaluate(() => [...document.querySelectorAll(".md-view table.ocr-doc-table td")].map((td) => td.textContent));
    assert.deepEqual(cells, ["མིང་", "ལོ", "བཀྲ་ཤིས", "༢༠"]);
    await page.evaluate(() => document.querySelector(".proofing-image").scrollTo(0, 0));
    await page.screenshot({ path: join(results, "proofing-structure.png") });
  });

  await check("book job: undo and redo in an open block, by the keys alone", async () => {
    await page.getByRole("tab", { name: "对照" }).click();
    await page.locator('button[data-block="b1"]').click();
    const area = page.locator("textarea.block-edit-text");
    const original = await area.inputValue();
    await area.press("End");
    await page.keyboard.insertText("abc");
    const typed = await area.inputValue();
    // The window's engine (WebKitGTK) binds no key to undo: Ctrl+Z reaches the
    // page and does nothing more. A key made by a script is the same here, since
    // Chromium takes no action of its own on it.
    const keys = [{ key: "z", ctrlKey: true }, { key: "Z", ctrlKey: true, shiftKey: true }, { key: "z", ctrlKey: true }, { key: "y", ctrlKey: true }];
    const seen = [];
    for (const init of keys) {
      await area.evaluate((el, init) => el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })), init);
      seen.push(await area.inputValue());
    }
    assert.deepEqual(seen, [original, typed, original, typed]);
    // Chromium's own keys, taken by the page, undo one step, not two.
    await page.keyboard.insertText("d");
    await page.keyboard.press("Control+z");
    assert.equal(await area.inputValue(), typed);
    await page.screenshot({ path: join(results, "proofing-block-undo.png") });
    // The edit state followed the undo: the save sends what the field shows.
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => window.__KELSA_CALLS__.some((c) => c.name === "save_block"));
    const saves = await page.evaluate(() => window.__KELSA_CALLS__.filter((c) => c.name === "save_block").map((c) => c.args.text));
    assert.deepEqual(saves, [typed]);
  });

  await check("no page errors", async () => {
    assert.deepEqual(errors, []);
  });
  await context.close();

  const dark = await open("dark");
  await check("book job in the dark scheme", async () => {
    await dark.page.getByRole("button", { name: "藏文书籍（混合排版）" }).click();
    await openNewest(dark.page);
    await dark.page.locator('button[data-block="b2"]').click();
    await dark.page.screenshot({ path: join(results, "proofing-book-dark.png") });
    assert.deepEqual(dark.errors, []);
  });
  await dark.context.close();
} finally {
  await app.close();
}

finish();
