// What the browser checks share: where the built page and the results are,
// the Chromium they drive and how it is started, a small server for web/dist,
// and the ok/FAIL reporting of named checks. Not a check itself (run-all.mjs
// runs only *.browser.mjs).

import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const web = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
export const dist = join(web, "dist");
export const results = join(web, "test-results");
export const executablePath = process.env.KELSA_CHROMIUM ?? "/usr/bin/chromium";

// Playwright adds --headless and gives each launch a fresh temporary profile
// (--user-data-dir) itself.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchChromium() {
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}

// Ends the check when web/dist has not been built; makes the results folder.
export function requireDist() {
  if (!existsSync(join(dist, "index.html"))) {
    console.error("web/dist is missing: run `npm run build` first");
    process.exit(1);
  }
  mkdirSync(results, { recursive: true });
}

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ttf": "font/ttf",
};

// Serves web/dist on a free loopback port; nothing outside it.
export function serveDist() {
  const server = createServer((request, response) => {
    const url = new URL(request.url ?? "/", "http://localhost");
    const path = normalize(join(dist, decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname)));
    if (!path.startsWith(dist + sep) || !existsSync(path)) {
      response.writeHead(404, { "Content-Type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
    response.end(readFileSync(path));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// The names of the checks that failed so far.
export const failures = [];

// Runs one named check, printing "ok" or "FAIL" and the reason; a failure does
// not stop the checks after it.
export async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}\n     ${String(error?.message ?? error).split("\n").join("\n     ")}`);
  }
}

// Entries of a fake's `answers` table for the page's start sequence: a
// program at 0.1.9 with no update, the local engine ready and no account.
export const START_ANSWERS = `
    app_info: () => ({ version: "0.1.9", engineDir: "/opt/kelsa/engine", jobsDir: "/data/jobs", booksDir: "/data/books",
      dataDir: "/data", defaultDataDir: "/data", settingsPath: "/data/settings.json", usingCustomDataDir: false,
      maxPages: null, locale: "zh", accountFingerprint: null, python: "/usr/bin/python3", modelsDir: null, engineMode: "auto" }),
    engine_ping: () => "pong",
    engine_status: () => ({ local: { available: true } }),
    account_status: () => ({ connected: false, prefix: null, apiUrl: "https://account.example", accountFingerprint: null }),
    check_update: () => ({ current: "0.1.9", latest: "0.1.9", available: false, notes: "" }),`;

// A fake's `summary(job)`: the list entry the program gives for a job record.
export const JOB_SUMMARY = `
  const summary = (j) => ({ id: j.id, name: j.name, kind: j.kind, mode: j.mode, state: j.state, totalPages: j.totalPages,
    donePages: j.donePages, progress: j.donePages / j.totalPages, createdAt: j.createdAt, updatedAt: j.updatedAt, error: j.error });`;

// The page's command bridge for a fake whose `answers` table (declared before
// this text in the same script) maps each command to a function of its
// arguments. Calls are recorded in window.__KELSA_CALLS__; an answer is
// cloned so that the page never shares the fake's objects.
export const BRIDGE_FROM_ANSWERS = `
  window.__KELSA_CALLS__ = [];
  // The open job's poll, answered from get_job as a job that changed since every poll.
  let pollVersion = 0;
  if (!("poll_job" in answers) && "get_job" in answers) {
    answers.poll_job = (args) => ({ version: ++pollVersion, job: answers.get_job({ id: args.id }) });
  }
  window.__KELSA_IPC__ = {
    invoke(name, args) {
      window.__KELSA_CALLS__.push({ name, args });
      try {
        if (!(name in answers)) return Promise.reject("Command " + name + " not found");
        return Promise.resolve(structuredClone(answers[name](args ?? {})));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen() { return () => {}; },
  };`;

// Serves web/dist and starts Chromium for one check file. `open` gives a
// fresh context with the fake bridge, the page started (the engine dot shown
// by `ready`, the interface in `locale` when given) and the Tibetan faces
// loaded, so that screenshots never show the fallback shown while they load.
export async function startApp() {
  const server = await serveDist();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await launchChromium();
  async function open({ bridge, viewport, scheme, ready = ".connection-status .dot.ok", locale = null }) {
    const context = await browser.newContext({ viewport, colorScheme: scheme });
    await context.addInitScript(bridge);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector(ready);
    if (locale !== null) await page.waitForSelector(`.locale-root.locale-${locale}`);
    await page.evaluate(() =>
      Promise.allSettled(["Uchen Sarchen", "Noto Sans Tibetan"].map((f) => document.fonts.load(`16px "${f}"`, "བོད"))),
    );
    return { context, page, errors };
  }
  async function close() {
    await browser.close();
    server.close();
  }
  return { open, close };
}

// Ends a check file: fails it when any check failed.
export function finish() {
  if (failures.length > 0) {
    console.log(`\n${failures.length} browser check(s) failed`);
    process.exit(1);
  }
  console.log(`\nscreenshots in ${results}`);
}
