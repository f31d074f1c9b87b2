// Prints a generated pecha document with headless Chromium and checks the PDF
// with poppler's tools: one page of 280 x 80 mm per face, the Tibetan font
// embedded, the text extractable, and nothing of the job's text run as
// script. The faces are laid out by widths the page measures in the face's
// font, as the pecha view measures them, and the printed lines are measured
// again: each line of a full face reaches near the margin and none passes it. The first page is kept as web/test-results/pecha-page-1.png for a
// person to look at.
//
//   node tests/browser/pecha.browser.mjs      (from web/)

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium, results as artifacts, web } from "./harness.mjs";
import { loadSourceModules } from "./sourceModules.mjs";

const FONT_CANDIDATES = [
  join(web, "../engine/fonts/NotoSerifTibetan-Regular.ttf"),
  "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
];

const PHRASE = "བཅོམ་ལྡན་འདས་དེ་བཞིན་གཤེགས་པ་དགྲ་བཅོམ་པ་ཡང་དག་པར་རྫོགས་པའི་སངས་རྒྱས་ལ་ཕྱག་འཚལ་ལོ། །";
const HOSTILE_LINE = `</text></svg><script>window.__ran = "line"</script>"'`;
const HOSTILE_TITLE = `</title><script>window.__ran = "title"</script>`;

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" });
const squash = (text) => text.replace(/\s+/gu, "");

// The layout modules are TypeScript; vite loads them as the page's build would.
async function loadLayout() {
  const [layout, leaf, doc] = await loadSourceModules("/src/print/layout.ts", "/src/print/leaf.ts", "/src/print/document.ts");
  return { layout, leaf, doc };
}

// Lays the text out with the widths of the face's font as the page measures
// them (measure.ts: a canvas's measureText at the lines' size). The layout
// runs here in node: each pass notes the texts it could not size, the page
// measures them, and the pass that finds every width known is the layout.
async function measuredFaces(browser, layout, leaf, text, linesPerPage, font) {
  const page = await browser.newPage();
  try {
    await page.setContent(
      `<style>@font-face{font-family:PechaTibetan;src:url("data:font/ttf;base64,${font}") format("truetype")}</style>`,
    );
    await page.evaluate((size) => document.fonts.load(`${size}px PechaTibetan`, "ཀ"), leaf.LINE_FONT_SIZE);
    const widths = new Map();
    for (;;) {
      const missing = new Set();
      const measure = (t) => widths.get(t) ?? (missing.add(t), 0);
      const lines = new layout.LineLayout(measure);
      lines.setText(text);
      lines.run();
      const faces = layout.groupFaces(lines.lines, linesPerPage);
      if (missing.size === 0) return faces;
      const texts = [...missing];
      const measured = await page.evaluate(([all, size]) => {
        const context = document.createElement("canvas").getContext("2d");
        context.font = `${size}px PechaTibetan, serif`;
        return all.map((t) => context.measureText(t).width);
      }, [texts, leaf.LINE_FONT_SIZE]);
      texts.forEach((t, i) => widths.set(t, measured[i]));
    }
  } finally {
    await page.close();
  }
}

async function printToPdf(browser, html, pdfPath) {
  {
    const page = await browser.newPage();
    await page.setContent(html, { waitUntil: "load" });
    await page.evaluate(() => document.fonts.ready);
    const state = await page.evaluate(() => ({
      ran: window.__ran ?? null,
      fontLoaded: document.fonts.check('22px "PechaTibetan"', "ཀ"),
      title: document.title,
      // Each face's lines as printed, in the face's drawing units.
      lineWidths: [...document.querySelectorAll("section.leaf svg")].map((svg) =>
        [...svg.querySelectorAll('text[x="84"]')].map((line) => line.getComputedTextLength()),
      ),
    }));
    await page.pdf({ path: pdfPath, preferCSSPageSize: true, printBackground: true });
    await page.close();
    return state;
  }
}

async function main() {
  const fontPath = FONT_CANDIDATES.find((p) => existsSync(p));
  assert.ok(fontPath, `no Tibetan font at ${FONT_CANDIDATES.join(" or ")}`);
  const { layout, leaf, doc } = await loadLayout();

  // A job's text as the proofing screen hands it over: page lines joined by line feeds,
  // one hostile line kept as its own paragraph by a lone carriage return.
  const text = `${Array.from({ length: 40 }, () => PHRASE).join("\n")}\r${HOSTILE_LINE}`;
  const options = { ...leaf.DEFAULT_PECHA_OPTIONS, linesPerPage: 6, prefix: "ཀ" };
  const font = readFileSync(fontPath).toString("base64");
  const dir = mkdtempSync(join(tmpdir(), "pecha-pdf-"));
  const pdf = join(dir, "pecha.pdf");
  const browser = await launchChromium();
  let faces, state;
  try {
    faces = await measuredFaces(browser, layout, leaf, layout.prepareText(text), options.linesPerPage, font);
    assert.ok(faces.length >= 3, `expected several faces, got ${faces.length}`);
    const html = doc.printDocument(faces, HOSTILE_TITLE, options, font);
    state = await printToPdf(browser, html, pdf);
  } finally {
    await browser.close();
  }
  assert.equal(state.ran, null, "text of the job ran as script");
  assert.equal(state.title, `${HOSTILE_TITLE} · Pecha`);
  assert.ok(state.fontLoaded, "the embedded font did not load");

  // Filled to the margin: no printed line passes it, and every line of the
  // full faces (all but the last, which ends the text) reaches within a
  // syllable or so of it, as a carved leaf's lines do.
  const margin = layout.LINE_UNITS;
  const full = state.lineWidths.slice(0, -1).flat();
  assert.ok(full.length > 0, "no full face");
  for (const [i, widths] of state.lineWidths.entries()) {
    for (const width of widths) assert.ok(width <= margin + 0.5, `face ${i + 1}: a line of ${width.toFixed(1)} passes the margin ${margin}`);
  }
  const fill = Math.min(...full) / margin;
  assert.ok(fill >= 0.9, `a line of a full face fills only ${(fill * 100).toFixed(0)} % of the face`);

  // One page per face, each 280 x 80 mm (Chromium rounds to its pixel grid).
  const info = run("pdfinfo", [pdf]);
  assert.equal(Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]), faces.length, info);
  const size = /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(info);
  assert.ok(size, info);
  const mm = (pts) => (Number(pts) * 25.4) / 72;
  assert.ok(Math.abs(mm(size[1]) - 280) < 0.5 && Math.abs(mm(size[2]) - 80) < 0.5, `page size ${size[0]}`);
  for (let p = 1; p <= faces.length; p++) {
    const pageInfo = run("pdfinfo", ["-f", `${p}`, "-l", `${p}`, pdf]);
    assert.match(pageInfo, new RegExp(`^Page\\s+${p} size:\\s+${size[1]} x ${size[2]} pts`, "m"));
  }

  // The Tibetan font travels inside the PDF.
  const fonts = run("pdffonts", [pdf]);
  const tibetan = fonts.split("\n").find((line) => line.includes("NotoSerifTibetan"));
  assert.ok(tibetan, fonts);
  assert.match(tibetan, /\byes\b/, `font not embedded:\n${fonts}`);

  // Every face's lines and its folio label come back out of its page.
  // poppler puts spaces inside some stacks, so spacing is not compared.
  for (let i = 0; i < faces.length; i++) {
    const pageText = squash(run("pdftotext", ["-f", `${i + 1}`, "-l", `${i + 1}`, pdf, "-"]));
    for (const line of faces[i]) assert.ok(pageText.includes(squash(line)), `page ${i + 1} lacks ${line}`);
    const label = leaf.folioLabel(options.startFolio + i, options.prefix);
    assert.equal(pageText.split(label).length - 1, 2, `page ${i + 1} lacks two labels ${label}`);
  }
  const last = run("pdftotext", ["-f", `${faces.length}`, "-l", `${faces.length}`, pdf, "-"]);
  assert.ok(last.includes("<script>"), "the hostile line is not printed as text");

  mkdirSync(artifacts, { recursive: true });
  const png = join(artifacts, "pecha-page-1");
  run("pdftoppm", ["-png", "-r", "110", "-f", "1", "-l", "1", "-singlefile", pdf, png]);
  rmSync(dir, { recursive: true, force: true });
  const mean = full.reduce((a, b) => a + b, 0) / full.length / margin;
  console.log(`pecha print: ${faces.length} pages of ${size[1]} x ${size[2]} pts, font embedded, full lines filled ` +
    `${(fill * 100).toFixed(0)}–${(Math.max(...full) / margin * 100).toFixed(0)} % (mean ${(mean * 100).toFixed(0)} %); ${png}.png`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
