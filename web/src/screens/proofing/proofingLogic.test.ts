import { describe, expect, it } from "vitest";
import {
  centringOffset,
  currentPage,
  fitWidthZoom,
  nearestBlock,
  lineLoss,
  openingPageIndex,
  pageRetryOffered,
  parsePageField,
  progressBar,
  retryLabel,
  retryOffered,
  secondsLeft,
  stepZoom,
  timeLeftText,
  unreadableFile,
  zoomLabel,
} from "./proofingLogic";
import { rememberedSplit, rememberSplit, resetSplits, splitAxis, splitTracks } from "./proofingSplit";

const pages = (states: string[]) => states.map((state, i) => ({ index: i + 1, state, text: "ཀ" }));

describe("pages and navigation", () => {
  it.each([
    [5, 5],
    [9, 1],
    [0, 1],
    [null, 1],
  ])("opening a 6-page job at %s shows page %i", (wanted, shown) => {
    expect(openingPageIndex(pages(["done", "done", "done", "done", "done", "done"]), wanted)).toBe(shown);
  });

  it("opens page 1 of a job without pages and shows the first page for an unknown index", () => {
    expect(openingPageIndex([], 3)).toBe(1);
    const list = [{ index: 3, state: "done" }, { index: 4, state: "done" }];
    expect(openingPageIndex(list, null)).toBe(3);
    expect(currentPage(list, 7)?.index).toBe(3);
  });

  it.each([
    ["12", 12],
    ["3abc", 3],
    ["007", 7],
    ["abc", null],
    ["", null],
    [" 4", null],
    ["-2", null],
  ])("reads the page field %j as %s", (value, page) => {
    expect(parsePageField(value)).toBe(page);
  });
});

describe("retry offers", () => {
  it.each([
    ["failed", ["done"], true, "重试"],
    ["cancelled", ["queued"], true, "重试"],
    ["done", ["done", "failed", "cancelled"], true, "重试未成功页（2）"],
    ["done", ["done"], false, "重试"],
    ["running", ["failed", "running"], false, ""],
  ])("a %s job with pages %j offers retry: %s", (state, states, offered, label) => {
    expect(retryOffered(state, pages(states))).toBe(offered);
    if (offered) expect(retryLabel(state, pages(states))).toBe(label);
  });

  it.each([
    [{ index: 1, state: "done", text: "  \n" }, true],
    [{ index: 1, state: "done", text: "ཀ" }, false],
    [{ index: 1, state: "failed", text: "" }, true],
    [{ index: 1, state: "cancelled" }, true],
    [{ index: 1, state: "running", text: "" }, false],
  ])("page %j offers its own retry: %s", (page, offered) => {
    expect(pageRetryOffered(page, "running")).toBe(offered);
  });

  it("offers the retry of a page that an ended job never recognised", () => {
    expect(pageRetryOffered({ index: 1, state: "queued" }, "cancelled")).toBe(true);
    expect(pageRetryOffered({ index: 1, state: "queued" }, "queued")).toBe(false);
  });

  it("draws at least a sliver of progress", () => {
    expect(progressBar(0)).toEqual({ value: 0, width: 2 });
    expect(progressBar(1 / 3).value).toBe(33);
    expect(progressBar(1 / 3).width).toBeCloseTo(33.33, 2);
  });
});

describe("zoom", () => {
  it("steps by a tenth within 20 % and 300 %", () => {
    expect(zoomLabel(null)).toBe("100%");
    expect(zoomLabel(stepZoom(null, 0.1))).toBe("110%");
    let zoom: number | null = null;
    for (let i = 0; i < 10; i++) zoom = stepZoom(zoom, -0.1);
    expect(zoomLabel(zoom)).toBe("20%");
    expect(stepZoom(3, 0.1)).toBe(3);
    expect(stepZoom(0.7, 0.1)).toBe(0.8);
  });

  it("fits the width only for a page with a width", () => {
    expect(fitWidthZoom(824, 0)).toBeNull();
    expect(fitWidthZoom(824, undefined)).toBeNull();
    // The wrapper is a share of the pane's content width: filling it is 100 %.
    expect(fitWidthZoom(824, 1200)).toBe(1);
    expect(fitWidthZoom(324, 600)).toBe(1);
    expect(fitWidthZoom(24, 1200)).toBeNull();
  });
});

describe("scroll synchronisation", () => {
  it("picks the block nearest the band's middle, the earlier one on a tie", () => {
    const spans = [
      { id: "a", start: 0, end: 100 },
      { id: "empty", start: 140, end: 140 },
      { id: "b", start: 200, end: 300 },
    ];
    expect(nearestBlock(spans, 0, 300)).toBe("a");
    expect(nearestBlock(spans, 100, 400)).toBe("b");
    expect(nearestBlock(spans, 50, 50)).toBeNull();
    expect(nearestBlock([], 0, 10)).toBeNull();
  });

  it("centres a span in the visible height, never above the top", () => {
    expect(centringOffset(400, 1000, 100)).toBe(850);
    expect(centringOffset(400, 50, 100)).toBe(0);
    expect(centringOffset(0, 1000, 100)).toBe(0);
    expect(centringOffset(400, 1000, -1)).toBe(0);
  });
});

describe("a running job's time left", () => {
  it.each([
    // first look, now, total pages: seconds left
    [{ at: 0, done: 10 }, { at: 20_000, done: 12 }, 40, null], // too few pages yet
    [{ at: 0, done: 10 }, { at: 30_000, done: 13 }, 40, 270], // 10 s a page, 27 left
    [{ at: 0, done: 0 }, { at: 9_000, done: 3 }, 3, 0],
    [{ at: 5_000, done: 2 }, { at: 5_000, done: 6 }, 10, null], // no time passed
  ])("from %o to %o of %i pages: %s s", (first, now, total, seconds) => {
    expect(secondsLeft(first, now, total)).toBe(seconds);
  });

  it.each([
    [12, "剩余不到 1 分钟"],
    [61, "剩余约 2 分钟"],
    [3600, "剩余约 1 小时"],
    [5400, "剩余约 1 小时 30 分钟"],
  ])("%i s reads %s", (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});

describe("a job whose file cannot be read", () => {
  // Decided by the failure's kind, whatever its text says.
  it.each([
    ["failed", "不支持的文件格式：既不是 PDF 也不是可读的图像", "unsupported", true],
    ["failed", "PDF 已加密，无法读取", "unsupported", true],
    ["failed", "图像过大（60000 × 60000 像素），无法处理", "unsupported", true],
    ["failed", "图像文件已损坏或不完整", "damaged", true],
    ["failed", "PDF 文件已损坏或不完整，没有可读取的页面", "damaged", true],
    ["failed", "无法读取文件：/data/original (Input/output error)", "transient", false],
    ["failed", "存储错误：No space left on device (os error 28)", "storage", false],
    ["failed", "OCR 引擎响应超时", "transient", false],
    ["failed", "引擎内部错误：x", "engine", false],
    ["failed", "无法打开 PDF：文件已损坏或不完整", undefined, false],
    ["done", "不支持的文件格式：既不是 PDF 也不是可读的图像", "unsupported", false],
    ["failed", null, undefined, false],
  ] as const)("%s with %s (%s): %s", (state, error, errorKind, unreadable) => {
    // The text stands beside the kind to show that only the kind decides.
    const job = { state, error, errorKind };
    expect(unreadableFile(job)).toBe(unreadable);
  });
});

describe("the split between image and text", () => {
  it.each([
    [{ width: 2000, height: 640 }, "column"],
    [{ width: 1000, height: 1400 }, "row"],
    [{ width: 800, height: 800 }, "row"],
    [null, "row"],
  ] as const)("a page of %o lies in a %s", (dimensions, axis) => {
    expect(splitAxis(dimensions)).toBe(axis);
  });

  it("is remembered per axis, within its bounds", () => {
    resetSplits();
    expect(splitTracks("column", rememberedSplit("column"))).toContain("fit-content");
    rememberSplit("column", 0.95);
    expect(rememberedSplit("column")).toBe(0.8);
    expect(rememberedSplit("row")).toBeNull();
    rememberSplit("row", 0.3);
    expect(splitTracks("row", rememberedSplit("row"))).toBe("minmax(0, 300fr) 8px minmax(280px, 700fr)");
    resetSplits();
  });
});

describe("a page that may have lost a line", () => {
  it.each([
    ["no segmentation", undefined, null],
    ["null", null, null],
    ["a text", "missingLines", null],
    ["a list", [{ missingLines: true }], null],
    ["no flag", { reader: "tesseract", expectedLines: 8 }, null],
    ["a false flag", { missingLines: false, expectedLines: 8 }, null],
    ["a flag that is not a boolean", { missingLines: "true" }, null],
    ["a flag of 1", { missingLines: 1 }, null],
    ["the flag alone", { missingLines: true }, { expectedLines: null }],
    ["the flag and a count", { missingLines: true, expectedLines: 8, reader: "line-model" }, { expectedLines: 8 }],
    ["a count as text", { missingLines: true, expectedLines: "8" }, { expectedLines: null }],
    ["a count that is no count", { missingLines: true, expectedLines: 2.5 }, { expectedLines: null }],
    ["a negative count", { missingLines: true, expectedLines: -1 }, { expectedLines: null }],
    ["an infinite count", { missingLines: true, expectedLines: Infinity }, { expectedLines: null }],
  ])("%s", (_name, segmentation, expected) => {
    expect(lineLoss(segmentation)).toEqual(expected);
  });
});
