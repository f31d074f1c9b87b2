// Opens the built page (web/dist) in Chromium with a fake bridge and checks
// what only a browser shows of the history, settings, account and guide
// screens: the long file name cut at its width, the table scrolling sideways
// inside its card, the settings columns and their narrow-window form, the
// update bar, the Tibetan settings cards, the masked key field and the
// frames' widths. Saves screenshots of each screen under web/test-results/.
//
//   npm run build && node tests/browser/screens.browser.mjs

import assert from "node:assert/strict";
import { join } from "node:path";
import { check, finish, requireDist, results, startApp } from "./harness.mjs";

requireDist();

// The program's bridge: 40 jobs (one running, one failed, one with a very
// long name), an update on offer whose download never ends, and an account
// that is connected or not.
function fakeBridge({ locale, connected }) {
  return `(() => {
    const states = ["done", "done", "failed", "cancelled", "queued"];
    const jobs = Array.from({ length: 40 }, (_, i) => {
      const n = 40 - i;
      const state = i === 0 ? "running" : states[i % states.length];
      const total = (n % 7) + 1;
      const done = state === "done" ? total : state === "running" ? Math.floor(total / 2) : 0;
      return {
        id: "job_" + n,
        name: i === 1 ? "བོད་ཀྱི་ལོ་རྒྱུས་དང་རྒྱལ་རབས་ཀྱི་གསལ་བའི་མེ་ལོང་ཞེས་བྱ་བ་བཞུགས་སོ། volume-" + n + ".pdf" : "scan-" + n + (n % 3 ? ".pdf" : ".png"),
        kind: n % 3 ? "pdf" : "image",
        mode: n % 4 ? "tibetan" : "books",
        state, totalPages: total, donePages: done, progress: done / total,
        createdAt: "2026-12-" + String(1 + (n % 12)).padStart(2, "0") + "T08:" + String(n).padStart(2, "0") + ":09Z",
        updatedAt: "2026-12-13T08:00:00Z",
        error: state === "failed" ? "OCR 引擎响应超时" : null,
      };
    });
    const key = "kelsa_ocr_desk_AbCdEfGh0123456789abcdefghijklmnop";
    const account = ${connected}
      ? { connected: true, prefix: key.slice(0, 23), apiUrl: "https://account.kelsa-ocr.app/ocr", accountFingerprint: "0123456789abcdef0123456789abcdef" }
      : { connected: false, prefix: null, apiUrl: "https://account.kelsa-ocr.app/ocr", accountFingerprint: null };
    const answers = {
      app_info: () => ({ version: "0.1.9", engineDir: "/Applications/Kelsa OCR.app/Contents/Resources/engine",
        jobsDir: "/Volumes/Archive/kelsa-data/jobs", booksDir: "/Volumes/Archive/kelsa-data/books",
        dataDir: "/Volumes/Archive/kelsa-data", defaultDataDir: "/Users/tenzin/Library/Application Support/kelsa-ocr",
        settingsPath: "/Users/tenzin/Library/Application Support/kelsa-ocr/settings.json", usingCustomDataDir: true,
        maxPages: 300, locale: ${JSON.stringify(locale)}, accountFingerprint: null, python: "/usr/bin/python3",
        modelsDir: "/Users/tenzin/models", engineMode: "auto" }),
      engine_ping: () => "pong",
      engine_status: () => ({ local: { available: true, model: "bo-rec" } }),
      account_status: () => account,
      check_update: () => ({ current: "0.1.9", latest: "0.2.0", available: true, notes: "导出更快，修复了书库排序。" }),
      list_jobs: () => jobs,
      install_update: () => new Promise(() => {}),
      cancel_update: () => null,
    };
    const listeners = {};
    window.__KELSA_EMIT__ = (event, payload) => (listeners[event] ?? []).forEach((cb) => cb(payload));
    window.__KELSA_IPC__ = {
      invoke(name, args) {
        try {
          if (!(name in answers)) return Promise.reject("Command " + name + " not found");
          return Promise.resolve(answers[name](args ?? {})).then((v) => structuredClone(v));
        } catch (error) {
          return Promise.reject(error);
        }
      },
      listen(event, cb) {
        (listeners[event] ??= []).push(cb);
        return () => { listeners[event] = listeners[event].filter((c) => c !== cb); };
      },
    };
  })();`;
}

const app = await startApp();

const open = ({ locale = "zh", scheme = "light", connected = false, width = 1200, height = 800 } = {}) =>
  app.open({ bridge: fakeBridge({ locale, connected }), viewport: { width, height }, scheme, locale });

const LABELS = {
  zh: { history: "历史", account: "账户", guide: "指南", settings: "设置" },
  bo: { history: "ལོ་རྒྱུས།", account: "རྩིས་ཐོ།", guide: "ལམ་སྟོན།", settings: "སྒྲིག་འགོད།" },
};

async function show(page, locale, view) {
  await page.locator(".sidebar-link", { hasText: LABELS[locale][view] }).click();
}

const shot = (page, name) => page.screenshot({ path: join(results, `screens-${name}.png`) });

try {
  for (const scheme of ["light", "dark"]) {
    const { context, page, errors } = await open({ scheme });
    await show(page, "zh", "history");
    await page.waitForSelector(".history-table");

    await check(`history ${scheme}: long names are cut at 260 px with an ellipsis; the frame scrolls, not the body`, async () => {
      const seen = await page.evaluate(() => {
        const names = [...document.querySelectorAll(".history-name")];
        const long = names.reduce((a, b) => (b.scrollWidth > a.scrollWidth ? b : a));
        const frame = document.querySelector(".history-page");
        const style = getComputedStyle(long);
        return {
          width: long.getBoundingClientRect().width,
          cut: long.scrollWidth > long.clientWidth,
          overflow: style.textOverflow,
          rows: document.querySelectorAll(".history-table tbody tr").length,
          pager: document.querySelector(".history-pager .muted").textContent,
          frameScrolls: getComputedStyle(frame).overflowY === "auto" && frame.scrollHeight > frame.clientHeight,
          bodyScroll: document.scrollingElement.scrollHeight <= window.innerHeight,
          time: getComputedStyle(document.querySelector(".history-time")).fontFamily,
        };
      });
      assert.ok(seen.width <= 260, `name ${seen.width}px wide`);
      assert.equal(seen.cut, true);
      assert.equal(seen.overflow, "ellipsis");
      assert.equal(seen.rows, 15);
      assert.equal(seen.pager, "第 1–15 条，共 40 条");
      assert.equal(seen.frameScrolls, true);
      assert.equal(seen.bodyScroll, true);
      assert.match(seen.time, /monospace/);
    });
    await shot(page, `history-zh-${scheme}`);

    await show(page, "zh", "account");
    await page.waitForSelector("#desktop-key");
    await check(`account ${scheme}: masked key field, a 640 px frame and the pairing link`, async () => {
      await page.fill("#desktop-key", "kelsa_ocr_desk_secret");
      const seen = await page.evaluate(() => ({
        type: document.querySelector("#desktop-key").type,
        frame: document.querySelector(".account-page").getBoundingClientRect().width,
        link: document.querySelector(".account-page a.btn").target,
        shownKey: document.body.innerText.includes("kelsa_ocr_desk_secret"),
      }));
      assert.deepEqual(seen, { type: "password", frame: 640, link: "_blank", shownKey: false });
    });
    await shot(page, `account-zh-${scheme}`);

    await show(page, "zh", "guide");
    await page.waitForSelector(".guide-steps");
    await check(`guide ${scheme}: four cards without markers in a 720 px frame`, async () => {
      const seen = await page.evaluate(() => ({
        markers: getComputedStyle(document.querySelector(".guide-steps")).listStyleType,
        cards: document.querySelectorAll(".guide-steps > li.card").length,
        frame: document.querySelector(".guide-page").getBoundingClientRect().width,
      }));
      assert.deepEqual(seen, { markers: "none", cards: 4, frame: 720 });
    });
    await shot(page, `guide-zh-${scheme}`);

    await check(`all screens ${scheme}: no page errors`, async () => assert.deepEqual(errors, []));
    await context.close();
  }

  await check("history at the smallest window: the table scrolls sideways inside its card", async () => {
    const { context, page } = await open({ width: 900, height: 600 });
    await show(page, "zh", "history");
    await page.waitForSelector(".history-table");
    const seen = await page.evaluate(() => {
      const card = document.querySelector(".history-table-card");
      const frame = document.querySelector(".history-page");
      return {
        card: getComputedStyle(card).overflowX,
        cardScrolls: card.scrollWidth > card.clientWidth,
        frameFits: frame.scrollWidth <= frame.clientWidth,
      };
    });
    assert.deepEqual(seen, { card: "auto", cardScrolls: true, frameFits: true });
    await shot(page, "history-zh-light-900x600");
    await context.close();
  });

  await check("account connected: the key prefix and the replacement row", async () => {
    const { context, page } = await open({ scheme: "dark", connected: true });
    await show(page, "zh", "account");
    await page.waitForSelector(".account-replace");
    const prefix = await page.textContent(".account-prefix code");
    assert.equal(prefix, "kelsa_ocr_desk_AbCdEfGh…");
    await shot(page, "account-connected-zh-dark");
    await context.close();
  });

  for (const [locale, scheme] of [["zh", "light"], ["bo", "dark"]]) {
    await check(`settings ${locale} ${scheme}: two columns, the side panel 260 px and sticking, choices 48 px high`, async () => {
      const { context, page, errors } = await open({ locale, scheme });
      await show(page, locale, "settings");
      await page.waitForSelector(".settings-details-card code");
      const seen = await page.evaluate(() => {
        const aside = document.querySelector(".settings-aside").getBoundingClientRect();
        const primary = document.querySelector(".settings-primary").getBoundingClientRect();
        const card = document.querySelector(".settings-card");
        const option = document.querySelector(".language-option");
        const style = getComputedStyle(card);
        return {
          aside: aside.width,
          beside: aside.left >= primary.right,
          sticky: getComputedStyle(document.querySelector(".settings-aside")).position,
          option: option.getBoundingClientRect().height,
          selected: getComputedStyle(document.querySelector(".language-option.selected")).borderColor,
          cardFont: style.fontFamily,
          cardLine: parseFloat(style.lineHeight) / parseFloat(style.fontSize),
        };
      });
      assert.equal(seen.aside, 260);
      assert.equal(seen.beside, true);
      assert.equal(seen.sticky, "sticky");
      assert.ok(seen.option >= 48, `choice ${seen.option}px high`);
      assert.equal(seen.selected, scheme === "dark" ? "rgb(71, 118, 90)" : "rgb(36, 87, 70)");
      if (locale === "bo") {
        assert.match(seen.cardFont, /^"Uchen Sarchen"/);
        assert.ok(Math.abs(seen.cardLine - 1.5) < 0.01, `card line height ${seen.cardLine}`);
      }
      await shot(page, `settings-${locale}-${scheme}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  await check("settings while updating: the hint and an 8 px bar filled to the event's percent", async () => {
    const { context, page } = await open();
    await show(page, "zh", "settings");
    await page.getByRole("button", { name: "下载并安装" }).click();
    await page.evaluate(() => window.__KELSA_EMIT__("update-progress", { hint: "正在下载安装包…", percent: 40 }));
    await page.waitForFunction(() => document.querySelector(".update-track")?.getAttribute("aria-valuenow") === "40");
    // The fill's width transition has ended (getAnimations starts it if the page has not yet).
    await page.evaluate(() =>
      Promise.all(document.querySelector(".update-track").firstElementChild.getAnimations().map((a) => a.finished)).then(() => true),
    );
    const seen = await page.evaluate(() => {
      const track = document.querySelector(".update-track");
      const fill = track.firstElementChild;
      return {
        height: track.getBoundingClientRect().height,
        share: Math.round((fill.getBoundingClientRect().width / track.getBoundingClientRect().width) * 100),
        hint: document.querySelector(".update-progress p").textContent,
        stop: [...document.querySelectorAll(".settings-card button")].some((b) => b.textContent === "停止"),
      };
    });
    assert.deepEqual(seen, { height: 8, share: 40, hint: "正在下载安装包…", stop: true });
    await shot(page, "settings-zh-light-updating");
    await context.close();
  });

  await check("settings below 900 px: one column, the side panel below and no longer sticking", async () => {
    const { context, page } = await open({ width: 860, height: 700 });
    await show(page, "zh", "settings");
    await page.waitForSelector(".settings-details-card code");
    const seen = await page.evaluate(() => {
      const aside = document.querySelector(".settings-aside");
      const primary = document.querySelector(".settings-primary").getBoundingClientRect();
      return { below: aside.getBoundingClientRect().top >= primary.bottom, position: getComputedStyle(aside).position };
    });
    assert.deepEqual(seen, { below: true, position: "static" });
    await shot(page, "settings-zh-light-860");
    await context.close();
  });
} finally {
  await app.close();
}

finish();
