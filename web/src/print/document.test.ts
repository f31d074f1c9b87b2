// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { paperHeightMm, pechaFileName, printDocument } from "./document";
import { DEFAULT_PECHA_OPTIONS, type PechaOptions } from "./leaf";

const opts = (over: Partial<PechaOptions> = {}): PechaOptions => ({ ...DEFAULT_PECHA_OPTIONS, ...over });
const FONT = "AAEAAAALAIAAAwAwT1MvMg==";

const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");

describe("printDocument", () => {
  it.each([
    [4, 61],
    [5, 70],
    [6, 80],
    [7, 90],
    [8, 100],
  ])("%i lines per face print on 280 x %i mm", (linesPerPage, u) => {
    expect(paperHeightMm(linesPerPage)).toBe(u);
    const html = printDocument([["ཀ"]], "t", opts({ linesPerPage }), FONT);
    expect(html).toContain(`@page{size:280mm ${u}mm;margin:0}`);
    expect(html).toContain(`.leaf{width:280mm;height:${u}mm;`);
    expect(parse(html).querySelector(".tools")?.textContent).toContain(`自定义纸张：280 × ${u} mm；缩放 100%；关闭页眉页脚。`);
  });

  it("holds the font, the title, the toolbar and one leaf per face", () => {
    const faces = [["ཀ་ཁ་"], ["ག་"], ["ང་"]];
    const html = printDocument(faces, "scan.pdf", opts(), FONT);
    expect(html.startsWith("<!doctype html><html lang=\"bo\"><head><meta charset=\"utf-8\">")).toBe(true);
    expect(html).toContain(`src:url("data:font/ttf;base64,${FONT}") format("truetype");font-display:block`);
    expect(html.split(FONT)).toHaveLength(2);
    const doc = parse(html);
    expect(doc.title).toBe("scan.pdf · Pecha");
    const tools = doc.querySelector(".tools");
    expect(tools?.textContent).toBe(
      "scan.pdf · 3 叶面 · 正向印刷打印 / 保存 PDF自定义纸张：280 × 80 mm；缩放 100%；关闭页眉页脚。",
    );
    expect(tools?.querySelector("button")?.getAttribute("onclick")).toBe("window.print()");
    const leaves = [...doc.querySelectorAll("body > section.leaf")];
    expect(leaves).toHaveLength(3);
    expect(leaves.map((l) => l.querySelector("svg")?.getAttribute("aria-label"))).toEqual([
      "Pecha ༡",
      "Pecha ༢",
      "Pecha ༣",
    ]);
    expect(doc.body.lastElementChild).toBe(leaves[2]);
  });

  it("says 镜像制版 with mirror on", () => {
    const html = printDocument([["ཀ"]], "t", opts({ mirror: true }), FONT);
    expect(parse(html).querySelector(".tools")?.firstChild?.textContent).toBe("t · 1 叶面 · 镜像制版");
    expect(html).toContain('transform="translate(1200 0) scale(-1 1)"');
  });

  it.each([
    "</title><script>alert(1)</script>",
    `"'><img src=x onerror=alert(1)>`,
    "a & b",
  ])("keeps the title %j as text", (title) => {
    const html = printDocument([[`</text></svg><script>alert("x")</script>'`]], title, opts(), FONT);
    const doc = parse(html);
    expect(doc.title).toBe(`${title} · Pecha`);
    expect(doc.querySelector(".tools")?.firstChild?.textContent).toBe(`${title} · 1 叶面 · 正向印刷`);
    expect(doc.querySelectorAll("script, img")).toHaveLength(0);
    expect(doc.querySelector("svg text")?.textContent).toBe(`</text></svg><script>alert("x")</script>'`);
    // the only script anywhere is the toolbar's print handler
    expect([...doc.querySelectorAll("*")].flatMap((e) => e.getAttributeNames().filter((n) => n.startsWith("on")))).toEqual([
      "onclick",
    ]);
  });

  it("refuses a font that is not Base64, since it lands inside a CSS string", () => {
    expect(() => printDocument([["ཀ"]], "t", opts(), `AA") ;}</style><script>`)).toThrow("藏文字体数据无效");
    expect(printDocument([["ཀ"]], "t", opts(), "")).toContain("base64,\")");
  });
});

describe("pechaFileName", () => {
  it.each([
    ["scan.pdf", "scan-pecha.html"],
    [".pdf", "kelsa-pecha.html"],
    ["a.b.c", "a.b-pecha.html"],
    ["noext", "noext-pecha.html"],
    ["", "kelsa-pecha.html"],
    ["trailing.", "trailing.-pecha.html"],
    ["经文 ཀ.tiff", "经文 ཀ-pecha.html"],
  ])("%j -> %j", (name, file) => {
    expect(pechaFileName(name)).toBe(file);
  });
});
