// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import {
  DEFAULT_PECHA_OPTIONS,
  escapeHtml,
  folioLabel,
  leafHeight,
  leafSvg,
  tibetanDigits,
  type PechaOptions,
} from "./leaf";

const opts = (over: Partial<PechaOptions> = {}): PechaOptions => ({ ...DEFAULT_PECHA_OPTIONS, ...over });

function parseSvg(svg: string): Document {
  const doc = new DOMParser().parseFromString(svg, "image/svg+xml");
  expect(doc.getElementsByTagName("parsererror")).toHaveLength(0);
  return doc;
}

describe("folio labels", () => {
  it.each([
    [0, "༠"],
    [7, "༧"],
    [1234567890, "༡༢༣༤༥༦༧༨༩༠"],
  ])("tibetanDigits(%d) = %s", (x, text) => {
    expect(tibetanDigits(x)).toBe(text);
  });

  it.each([
    [1 + 9, "", "༡༠"],
    [10, "ཀ", "ཀ༡༠"],
    [10, "ab", "༡༠"],
    [10, "ཀ༡", "ཀ༡༠"],
    [12, "ཀ", "ཀ༡༢"],
    [12.9, "ཀཁགངཅ", "ཀཁགང༡༢"],
    [3, "ཀ ཁ", "ཀཁ༣"],
    [3, "ཀ་ཁ།", "ཀཁ༣"],
    [3, "ཀྱ", "ཀ༣"],
    [3, "ཀ\u0F6C\u0F6D", "ཀ\u0F6C༣"],
    [0, "", "༡"],
    [-5, "", "༡"],
    [Number.NaN, "ཀ", "ཀ༡"],
    [9999, "", "༩༩༩༩"],
    [2, `"><script>alert(1)</script>`, "༢"],
  ])("folioLabel(%d, %j) = %s", (n, prefix, label) => {
    expect(folioLabel(n, prefix)).toBe(label);
  });
});

describe("escapeHtml", () => {
  it("replaces the five markup characters", () => {
    expect(escapeHtml(`a&b<c>d"e'f`)).toBe("a&amp;b&lt;c&gt;d&quot;e&#39;f");
    expect(escapeHtml("&amp;")).toBe("&amp;amp;");
    expect(escapeHtml("ཀ་ཁ")).toBe("ཀ་ཁ");
  });
});

describe("leafSvg", () => {
  it.each([
    [4, 260],
    [5, 302],
    [6, 344],
    [7, 386],
    [8, 428],
  ])("%i lines per face draw %i units high", (linesPerPage, h) => {
    expect(leafHeight(linesPerPage)).toBe(h);
    const doc = parseSvg(leafSvg(["ཀ"], 0, opts({ linesPerPage })));
    const root = doc.documentElement;
    expect(root.getAttribute("viewBox")).toBe(`0 0 1200 ${h}`);
    expect(root.hasAttribute("width")).toBe(false);
    expect(root.hasAttribute("height")).toBe(false);
    const rects = [...doc.getElementsByTagName("rect")];
    expect(rects.map((r) => r.getAttribute("height"))).toEqual([`${h}`, `${h - 48}`, `${h - 60}`]);
    expect(doc.getElementsByTagName("path")[0].getAttribute("d")).toBe(
      `M74 30v${h - 60}M1126 30v${h - 60}`,
    );
    const labels = [...doc.getElementsByTagName("text")].slice(1);
    expect(labels.map((t) => t.getAttribute("transform"))).toEqual([
      `rotate(90 51 ${h / 2})`,
      `rotate(90 1148 ${h / 2})`,
    ]);
  });

  it("draws each line at its baseline, the labels in both margins, in document order", () => {
    const svg = leafSvg(["ཀ་ཁ་", "ག་ང་", "ཅ"], 9, opts({ prefix: "ཀ" }));
    const doc = parseSvg(svg);
    const root = doc.documentElement;
    expect(root.namespaceURI).toBe("http://www.w3.org/2000/svg");
    expect(root.getAttribute("role")).toBe("img");
    expect(root.getAttribute("aria-label")).toBe("Pecha ཀ༡༠");
    const texts = [...doc.getElementsByTagName("text")];
    expect(texts.map((t) => [t.getAttribute("x"), t.getAttribute("y"), t.textContent])).toEqual([
      ["84", "63", "ཀ་ཁ་"],
      ["84", "105", "ག་ང་"],
      ["84", "147", "ཅ"],
      ["51", "172", "ཀ༡༠"],
      ["1148", "172", "ཀ༡༠"],
    ]);
    expect(texts[0].getAttributeNS("http://www.w3.org/XML/1998/namespace", "space")).toBe("preserve");
    // a short last face is still drawn at the full height of the option
    expect(root.getAttribute("viewBox")).toBe("0 0 1200 344");
  });

  it("mirrors everything but the white ground", () => {
    const plain = parseSvg(leafSvg(["ཀ"], 0, opts()));
    const mirrored = parseSvg(leafSvg(["ཀ"], 0, opts({ mirror: true })));
    const group = (d: Document) => d.documentElement.children[1];
    expect(group(plain).hasAttribute("transform")).toBe(false);
    expect(group(mirrored).getAttribute("transform")).toBe("translate(1200 0) scale(-1 1)");
    expect(mirrored.documentElement.children[0].tagName).toBe("rect");
    expect(mirrored.documentElement.children[0].getAttribute("fill")).toBe("white");
  });

  it.each([
    `</text></svg><script>alert("x")</script>`,
    `" onload="alert(1)`,
    `'><foreignObject><img src=x onerror=alert(1)></foreignObject>`,
    "a < b && c > d",
    "&lt;already escaped&gt;",
  ])("keeps %j as text", (line) => {
    const svg = leafSvg([line, "ཀ"], 0, opts());
    const doc = parseSvg(svg);
    const texts = [...doc.getElementsByTagName("text")];
    expect(texts).toHaveLength(4);
    expect(texts[0].textContent).toBe(line);
    expect(doc.getElementsByTagName("script")).toHaveLength(0);
    expect(doc.getElementsByTagName("foreignObject")).toHaveLength(0);
    // and the same when the page parses it as HTML
    const host = document.createElement("div");
    host.innerHTML = svg;
    expect(host.querySelectorAll("script, foreignObject, img")).toHaveLength(0);
    expect(host.querySelector("text")?.textContent).toBe(line);
  });

  it("writes < and & as entities", () => {
    expect(leafSvg(["a<b&c"], 0, opts())).toContain(">a&lt;b&amp;c</text>");
  });
});
