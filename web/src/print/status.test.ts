import { describe, expect, it } from "vitest";
import { pechaStatus, type PechaProgress } from "./status";

describe("pechaStatus", () => {
  const cases: [string, PechaProgress, string][] = [
    ["font still coming", { font: null, fontError: null, complete: false, count: 0 }, "正在加载藏文字体…"],
    ["font refused, even when laid out", { font: null, fontError: "没有字体", complete: true, count: 3 }, "藏文字体加载失败：没有字体"],
    ["font there, nothing laid out yet", { font: "AA", fontError: null, complete: false, count: 0 }, "正在排版…"],
    ["font there, some faces laid out", { font: "AA", fontError: null, complete: false, count: 4 }, "正在排版… 已排 4 叶面"],
    ["all laid out", { font: "AA", fontError: null, complete: true, count: 12 }, "12 叶面 · Unicode 藏文排版"],
  ];
  it.each(cases)("%s", (_, progress, text) => {
    expect(pechaStatus(progress)).toBe(text);
  });
});
