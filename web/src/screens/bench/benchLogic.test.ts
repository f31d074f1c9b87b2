import { describe, expect, it } from "vitest";
import {
  centringOffset,
  currentPage,
  fitWidthZoom,
  nearestBlock,
  openingPageIndex,
  pageRetryOffered,
  parsePageField,
  progressBar,
  retryLabel,
  retryOffered,
  stepZoom,
  zoomLabel,
} from "./benchLogic";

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
