import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { blockKind, blockList, blockTooltip, parseHtmlTable } from "./blocks";

describe("blockList", () => {
  it.each([
    ["null", null],
    ["an object", { id: "a", text: "b" }],
    ["an empty list", []],
    ["items without string id or text", [{ id: 1, text: "x" }, { id: "a" }, "line", null, { text: "t" }]],
  ])("has no blocks for %s", (_name, lines) => {
    expect(blockList(lines)).toEqual([]);
  });

  it("keeps block items in order, counts only blocks and checks boxes", () => {
    const blocks = blockList([
      { id: "b1", text: "ཀ", tag: "title", bbox: { x: 1, y: 2, w: 3, h: 4 } },
      { nope: true },
      { id: "b2", text: "ཁ", bbox: { x: 0, y: 0, w: 0, h: 4 } },
      { id: "b3", text: "ག", tag: 7, bbox: { x: 0, y: 0, w: 5, h: 0 } },
      { id: "b4", text: "", bbox: { x: "1", y: 0, w: 5, h: 5 } },
    ]);
    expect(blocks).toEqual([
      { id: "b1", type: "title", order: 0, text: "ཀ", box: { x: 1, y: 2, w: 3, h: 4 } },
      { id: "b2", type: "text", order: 1, text: "ཁ", box: null },
      { id: "b3", type: "text", order: 2, text: "ག", box: null },
      { id: "b4", type: "text", order: 3, text: "", box: null },
    ]);
  });
});

describe("blockKind", () => {
  it.each([
    ["title", "title"],
    ["HEADING", "title"],
    ["h2", "title"],
    ["header", "title"],
    ["Table", "table"],
    ["data_TABLE", "table"],
    ["Picture", "figure"],
    ["image", "figure"],
    ["figure", "figure"],
    ["paragraph", "text"],
    ["text", "text"],
  ])("%s is %s", (type, kind) => {
    expect(blockKind(type)).toBe(kind);
  });
});

describe("parseHtmlTable", () => {
  it("reads rows and cells of a table written in capitals with attributes", () => {
    const html = `  \n<TABLE border="1"><TR><TH>ཀ</TH><td class="x">a<br/>b<BR >c</td></TR>
      <tr></tr><tr><td><b>bold</b> &nbsp;x&amp;y&LT;z&gt;&quot;q&quot;&#39;</td></tr></TABLE>`;
    expect(parseHtmlTable(html)).toEqual([
      ["ཀ", "a\nb\nc"],
      ["bold  x&y<z>\"q\"'"],
    ]);
  });

  it("decodes entities only once", () => {
    expect(parseHtmlTable("<table><tr><td>&amp;lt;</td></tr></table>")).toEqual([["&lt;"]]);
  });

  it("lets a td cell end with a closing th and keeps non-breaking spaces as spaces", () => {
    expect(parseHtmlTable("<table><tr><td>a\u00a0b</th><th>c</td></tr></table>")).toEqual([["a b", "c"]]);
  });

  it("keeps a lone angle bracket, reads spaced line breaks and ends an element at the first closing tag", () => {
    const html = "<table><tr><td>x < y</td><td>a<br / >b</td></tr><tr><td>open<tr><td>z</td></tr></table>";
    expect(parseHtmlTable(html)).toEqual([["x < y", "a\nb"], ["openz"]]);
  });

  it.each([
    ["a table never closed", "<table><tr><td>a</td></tr>"],
    ["a table after other text", "text <table><tr><td>a</td></tr></table>"],
    ["a tag that only starts with table", "<tablet><tr><td>a</td></tr></table>"],
    ["a table without any cell", "<table><tr></tr><tbody></tbody></table>"],
    ["rows that never close", "<table><tr><td>a</td><tr><td>b</td></table>"],
    ["cells that never close", "<table><tr><td>a<td>b</tr></table>"],
    ["plain Tibetan text", "བཀྲ་ཤིས་བདེ་ལེགས།"],
  ])("is none for %s", (_name, text) => {
    expect(parseHtmlTable(text)).toBeNull();
  });

  it("returns markup inside cells as stripped text, never as elements", () => {
    const rows = parseHtmlTable(`<table><tr><td><img src=x onerror="alert(1)">safe<script>bad()</script></td></tr></table>`);
    expect(rows).toEqual([["safebad()"]]);
  });
});

describe("blockTooltip", () => {
  const zh = (key: string, fallback?: string) => translate("zh", key, fallback);
  it.each([
    ["heading", "books", "标题 · 点击修改"],
    ["H2", "books", "标题 · 点击修改"],
    ["table", "books", "表格 · 点击修改"],
    ["Picture", "books", "图 · 点击修改"],
    ["paragraph", "books", "正文 · 点击修改"],
    ["some_new_tag", "books", "正文 · 点击修改"],
    // A woodblock page's blocks are its lines, which the engine leaves untagged.
    ["text", "tibetan", "行 · 点击修改"],
  ])("a %s block of a %s job reads %s, never the engine's type", (tag, mode, expected) => {
    const [block] = blockList([{ id: "a", text: "ཀ", tag }]);
    expect(blockTooltip(block, mode, zh)).toBe(expected);
  });

  it("looks its words up in the dictionary", () => {
    const [block] = blockList([{ id: "a", text: "ཀ", tag: "heading" }]);
    const dictionary = (key: string, fallback?: string) => `<${key}|${fallback ?? ""}>`;
    expect(blockTooltip(block, "books", dictionary)).toBe("<block.kind.title|标题> · <block.clickToEdit|点击修改>");
  });
});
