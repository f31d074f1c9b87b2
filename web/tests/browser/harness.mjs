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
