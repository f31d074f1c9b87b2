// The printable pecha document: one self-contained HTML file with the Tibetan
// font inside it, one page of 280 mm by the face's height per face, and a
// toolbar (hidden in print) that tells the user how to print it.

import type { Face } from "./layout";
import { escapeHtml, leafHeight, leafSvg, LEAF_WIDTH, type PechaOptions } from "./leaf";

/** Printed leaves are this wide. */
export const PAPER_WIDTH_MM = 280;

/** The printed height in whole millimetres for a line count: 61, 70, 80, 90
 * or 100 for 4 to 8 lines. */
export function paperHeightMm(linesPerPage: number): number {
  return Math.round((PAPER_WIDTH_MM * leafHeight(linesPerPage)) / LEAF_WIDTH);
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/** Builds the document. `font` is the TrueType file in standard Base64; it
 * lands inside a CSS string, so anything else is refused rather than
 * written. */
export function printDocument(
  faces: readonly Face[],
  title: string,
  options: PechaOptions,
  font: string,
): string {
  if (!BASE64.test(font)) throw new Error("藏文字体数据无效");
  const u = paperHeightMm(options.linesPerPage);
  const safeTitle = escapeHtml(title);
  const style =
    `@font-face{font-family:PechaTibetan;src:url("data:font/ttf;base64,${font}") format("truetype");font-display:block}` +
    `*{box-sizing:border-box}` +
    `body{margin:0;background:#e7e7e7;color:#111;font-family:system-ui,sans-serif}` +
    `.tools{padding:16px;text-align:center;font-size:13px}` +
    `.tools button{padding:8px 16px;margin:0 12px;cursor:pointer}` +
    `.leaf{width:${PAPER_WIDTH_MM}mm;height:${u}mm;margin:16px auto;background:white;break-after:page;page-break-after:always}` +
    `.leaf:last-child{break-after:auto;page-break-after:auto}` +
    `svg{display:block;width:100%;height:100%}` +
    `@page{size:${PAPER_WIDTH_MM}mm ${u}mm;margin:0}` +
    `@media print{body{background:white}.tools{display:none}.leaf{margin:0}}`;
  const side = options.mirror ? "镜像制版" : "正向印刷";
  const tools =
    `<div class="tools">${safeTitle} · ${faces.length} 叶面 · ${side}` +
    `<button onclick="window.print()">打印 / 保存 PDF</button>` +
    `自定义纸张：${PAPER_WIDTH_MM} × ${u} mm；缩放 100%；关闭页眉页脚。</div>`;
  const leaves = faces
    .map((face, i) => `<section class="leaf">${leafSvg(face, i, options)}</section>`)
    .join("");
  return (
    `<!doctype html><html lang="bo"><head><meta charset="utf-8">` +
    `<title>${safeTitle} · Pecha</title><style>${style}</style></head>` +
    `<body>${tools}${leaves}</body></html>`
  );
}

/** The file name the save dialog suggests: the job's name without its last
 * extension, "kelsa" when nothing is left, then "-pecha.html". */
export function pechaFileName(jobName: string): string {
  const base = jobName.replace(/\.[^.]+$/, "");
  return `${base || "kelsa"}-pecha.html`;
}
