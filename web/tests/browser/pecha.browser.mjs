// Prints a generated pecha document with headless Chromium and checks the PDF
// with poppler's tools: one page of 280 x 80 mm per face, the Tibetan font
// embedded, the text extractable, and nothing of the job's text run as
// script. The first page is kept as web/test-results/pecha-page-1.png for a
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

async function printToPdf(html, pdfPath) {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    await page.setContent(html, { waitUntil: "load" });
    await page.evaluate(() => document.fonts.ready);
    const state = await page.evaluate(() => ({
      ran: window.__ran ?? null,
      fontLoaded: document.fonts.check('22px "PechaTibetan"', "ཀ"),
      title: document.title,
    }));
    await page.pdf({ path: pdfPath, preferCSSPageSize: true, printBackground: true });
    return state;
  } finally {
    await browser.close();
  }
}

async function main() {
  const fontPath = FONT_CANDIDATES.find((p) => existsSync(p));
  assert.ok(fontPath, `no Tibetan font at ${FONT_CANDIDATES.join(" or ")}`);
  const { layout, leaf, doc } = await loadLayout();

  // A job's text as the bench hands it over: page lines joined by line feeds,
  // one hostile line kept as its own paragraph by a lone carriage return.
  const text = `${Array.from({ length: 24 }, () => PHRASE).join("\n")}\r${HOSTILE_LINE}`;
  const options = { ...leaf.DEFAULT_PECHA_OPTIONS, linesPerPage: 6, prefix: "ཀ" };
  const faces = layout.layoutFaces(layout.prepareText(text), options.linesPerPage);
  assert.ok(faces.length >= 3, `expected several faces, got ${faces.length}`);
  const font = readFileSync(fontPath).toString("base64");
  const html = doc.printDocument(faces, HOSTILE_TITLE, options, font);

  const dir = mkdtempSync(join(tmpdir(), "pecha-pdf-"));
  const pdf = join(dir, "pecha.pdf");
  const state = await printToPdf(html, pdf);
  assert.equal(state.ran, null, "text of the job ran as script");
  assert.equal(state.title, `${HOSTILE_TITLE} · Pecha`);
  assert.ok(state.fontLoaded, "the embedded font did not load");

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
  console.log(`pecha print: ${faces.length} pages of ${size[1]} x ${size[2]} pts, font embedded; ${png}.png`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
