// Opens the built page (web/dist) in Chromium with a fake bridge and checks
// what only a browser shows: the palette in light and dark, the frame's
// sizes, the Tibetan interface's fonts and line heights. Saves screenshots of
// the shell in both languages and both schemes under web/test-results/.
//
//   npm run build && npm run test:browser

import assert from "node:assert/strict";
import { join } from "node:path";
import { check, finish, requireDist, results, startApp } from "./harness.mjs";

requireDist();

// The bridge the program would inject, answering the page's start sequence.
function fakeBridge(locale, pingError = null) {
  return `(() => {
    const answers = {
      app_info: { version: "0.1.9", engineDir: "/opt/kelsa/engine", jobsDir: "/data/jobs", booksDir: "/data/books",
        dataDir: "/data", defaultDataDir: "/data", settingsPath: "/data/settings.json", usingCustomDataDir: false,
        maxPages: null, locale: ${JSON.stringify(locale)}, accountFingerprint: null, python: "/usr/bin/python3",
        modelsDir: null, engineMode: "auto" },
      engine_ping: "pong",
      engine_status: { local: { available: true }, remote: { available: false, reason: "未连接账户" } },
      account_status: { connected: false, prefix: null, apiUrl: "https://account.example", accountFingerprint: null },
      check_update: { current: "0.1.9", latest: "0.2.0", available: true, notes: "" },
      list_jobs: [],
      list_books: [],
    };
    window.__KELSA_CALLS__ = [];
    window.__KELSA_IPC__ = {
      invoke(name, args) {
        window.__KELSA_CALLS__.push(name);
        if (name === "engine_ping" && ${JSON.stringify(pingError)} !== null) return Promise.reject(${JSON.stringify(pingError)});
        return name in answers ? Promise.resolve(structuredClone(answers[name])) : Promise.reject("Command " + name + " not found");
      },
      listen() { return () => {}; },
    };
  })();`;
}

const palette = {
  light: {
    "--bg": "#f3f2eb", "--paper": "#fffef9", "--line": "#d9ded4", "--text": "#23332d", "--muted": "#626f66",
    "--indigo": "#245746", "--indigo-hover": "#1a4436", "--indigo-soft": "#e8efe9", "--pine": "#183b32",
    "--pine-soft": "#244b3f", "--electric": "#a9ec71", "--fail": "#b91c1c", "--ok": "#15803d",
  },
  dark: {
    "--bg": "#17201c", "--paper": "#202b25", "--line": "#34433a", "--text": "#e8ede7", "--muted": "#adbaaf",
    "--indigo": "#47765a", "--indigo-hover": "#315e43", "--indigo-soft": "#293a30", "--pine": "#17201c",
    "--pine-soft": "#24372c", "--electric": "#b8f77d", "--fail": "#f2766b", "--ok": "#80c593",
  },
};

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

const app = await startApp();

async function open({ locale, scheme, width = 1200, height = 800, pingError = null }) {
  const opened = await app.open({
    bridge: fakeBridge(locale, pingError),
    viewport: { width, height },
    scheme,
    ready: pingError ? ".connection-status .dot.bad" : ".connection-status .dot.ok",
    locale,
  });
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

try {
  for (const scheme of ["light", "dark"]) {
    for (const locale of ["zh", "bo"]) {
      const { context, page, errors } = await open({ locale, scheme });
      const label = `${locale} ${scheme}`;

      await check(`${label}: starts without errors, sending the start sequence once`, async () => {
        assert.deepEqual(errors, []);
        // Screens add their own loads; the shell's start sends each of these once.
        const calls = await page.evaluate(() => window.__KELSA_CALLS__.slice());
        for (const name of ["account_status", "app_info", "check_update", "engine_ping", "engine_status"]) {
          assert.equal(calls.filter((c) => c === name).length, 1, `${name} sent ${calls.filter((c) => c === name).length} times`);
        }
      });

      await check(`${label}: palette variables and the frame's colours`, async () => {
        const seen = await page.evaluate((names) => {
          const style = getComputedStyle(document.documentElement);
          return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim().toLowerCase()]));
        }, Object.keys(palette[scheme]));
        assert.deepEqual(seen, palette[scheme]);
        const colours = await page.evaluate(() => ({
          topbar: getComputedStyle(document.querySelector(".topbar")).backgroundColor,
          sidebar: getComputedStyle(document.querySelector(".sidebar")).backgroundColor,
          main: getComputedStyle(document.querySelector(".main")).backgroundColor,
          active: getComputedStyle(document.querySelector(".sidebar-link.active")).backgroundColor,
          body: getComputedStyle(document.body).color,
        }));
        assert.equal(colours.topbar, rgb(palette[scheme]["--pine"]));
        assert.equal(colours.sidebar, rgb(palette[scheme]["--pine"]));
        assert.equal(colours.main, rgb(palette[scheme]["--bg"]));
        assert.equal(colours.active, rgb(palette[scheme]["--pine-soft"]));
        assert.equal(colours.body, rgb(palette[scheme]["--text"]));
      });

      await check(`${label}: frame sizes`, async () => {
        const sizes = await page.evaluate(() => {
          const box = (s) => document.querySelector(s).getBoundingClientRect();
          return {
            topbar: box(".topbar").height,
            sidebar: box(".sidebar").width,
            brandMin: getComputedStyle(document.querySelector(".brand")).minWidth,
            mark: [box(".brand-mark").width, box(".brand-mark").height],
            link: box(".sidebar-link").height,
            dot: box(".dot").width,
            bodyScroll: getComputedStyle(document.body).overflow,
          };
        });
        assert.equal(sizes.topbar, 58);
        assert.equal(sizes.sidebar, 236);
        assert.equal(sizes.brandMin, "228px");
        assert.deepEqual(sizes.mark, [32, 32]);
        assert.ok(sizes.link >= 40, `sidebar entry ${sizes.link}px high`);
        assert.equal(sizes.dot, 7);
        assert.equal(sizes.bodyScroll, "hidden");
      });

      if (locale === "bo") {
        await check(`${label}: Tibetan interface fonts and line heights`, async () => {
          const seen = await page.evaluate(() => {
            const main = document.querySelector(".main");
            const sample = document.createElement("div");
            sample.className = "tibetan";
            sample.textContent = "བཀྲ་ཤིས་བདེ་ལེགས།";
            const area = document.createElement("textarea");
            area.className = "textarea";
            main.append(sample, area);
            const style = (el) => getComputedStyle(el);
            const link = document.querySelector(".sidebar-link");
            const head = document.querySelector(".page-head");
            const out = {
              root: style(document.querySelector(".locale-root")).fontFamily,
              link: [style(link).fontFamily, style(link).fontSize, style(link).lineHeight],
              head: head ? [style(head).fontFamily, parseFloat(style(head).lineHeight) / parseFloat(style(head).fontSize)] : null,
              brand: style(document.querySelector(".brand-name")).fontSize,
              caption: style(document.querySelector(".nav-section-label")).fontSize,
              tibetan: parseFloat(style(sample).lineHeight) / parseFloat(style(sample).fontSize),
              textarea: parseFloat(style(area).lineHeight) / parseFloat(style(area).fontSize),
              button: parseFloat(style(link).lineHeight) / parseFloat(style(link).fontSize),
            };
            sample.remove();
            area.remove();
            return out;
          });
          assert.match(seen.root, /^"Uchen Sarchen", "Qomolangma-Uchen Sarchen", "Noto Sans Tibetan"/);
          assert.match(seen.link[0], /^"Uchen Sarchen"/);
          assert.deepEqual(seen.link.slice(1), ["13px", "19.5px"]);
          assert.equal(seen.brand, "14px");
          assert.equal(seen.caption, "13px");
          assert.ok(Math.abs(seen.tibetan - 2.1) < 0.01, `tibetan line height ${seen.tibetan}`);
          assert.ok(Math.abs(seen.textarea - 2.1) < 0.01, `textarea line height ${seen.textarea}`);
          assert.ok(Math.abs(seen.button - 1.5) < 0.01, `sidebar entry line height ${seen.button}`);
          if (seen.head) assert.ok(Math.abs(seen.head[1] - 1.5) < 0.01, `page head line height ${seen.head[1]}`);
        });

        await check(`${label}: both Tibetan fonts load`, async () => {
          const loaded = await page.evaluate(async () => {
            const families = ["Uchen Sarchen", "Noto Sans Tibetan"];
            const out = {};
            for (const family of families) {
              const faces = await document.fonts.load(`16px "${family}"`, "བོད");
              out[family] = faces.length > 0 && faces.every((f) => f.status === "loaded");
            }
            return out;
          });
          assert.deepEqual(loaded, { "Uchen Sarchen": true, "Noto Sans Tibetan": true });
        });
      } else {
        await check(`${label}: Chinese interface keeps the interface font`, async () => {
          const font = await page.evaluate(() => getComputedStyle(document.querySelector(".sidebar-link")).fontFamily);
          assert.match(font, /^-apple-system/);
        });
      }

      await check(`${label}: toast above the update footer`, async () => {
        const z = await page.evaluate(() => {
          const toast = document.createElement("div");
          toast.className = "toast";
          const footer = document.createElement("div");
          footer.className = "update-footer";
          document.body.append(toast, footer);
          const out = [getComputedStyle(toast).zIndex, getComputedStyle(footer).zIndex];
          toast.remove();
          footer.remove();
          return out;
        });
        assert.deepEqual(z, ["40", "30"]);
      });

      await page.screenshot({ path: join(results, `shell-${locale}-${scheme}.png`) });
      await context.close();
    }
  }

  await check("smallest window: brand 190 px wide at least, sidebar still 236 px", async () => {
    const { context, page } = await open({ locale: "zh", scheme: "light", width: 900, height: 600 });
    const seen = await page.evaluate(() => ({
      brand: getComputedStyle(document.querySelector(".brand")).minWidth,
      sidebar: document.querySelector(".sidebar").getBoundingClientRect().width,
    }));
    assert.deepEqual(seen, { brand: "190px", sidebar: 236 });
    await page.screenshot({ path: join(results, "shell-zh-light-900x600.png") });
    await context.close();
  });

  await check("engine failure: red dot, banner with the failure text, drawn as text", async () => {
    const text = "OCR 引擎进程已退出：<b>exit</b> 1";
    const { context, page } = await open({ locale: "zh", scheme: "light", pingError: text });
    const seen = await page.evaluate(() => ({
      dot: getComputedStyle(document.querySelector(".connection-status .dot")).backgroundColor,
      banner: document.querySelector(".engine-banner .muted").textContent,
      markup: document.querySelectorAll(".engine-banner b").length,
    }));
    assert.deepEqual(seen, { dot: rgb("#b91c1c"), banner: text, markup: 0 });
    await page.screenshot({ path: join(results, "shell-zh-light-engine-error.png") });
    await context.close();
  });

  await check("system switch to dark recolours at once, without a reload", async () => {
    const { context, page } = await open({ locale: "zh", scheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    const pine = await page.evaluate(() => getComputedStyle(document.querySelector(".topbar")).backgroundColor);
    assert.equal(pine, rgb("#17201c"));
    await context.close();
  });
} finally {
  await app.close();
}

finish();
