import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { JobRecord } from "../../api/types";
import { UNSAVED_CONFIRM } from "../../components/unsavedGuard";
import { Proofing } from "./Proofing";
import { BLOCK_LINES, jobFixture, pageFixture } from "./testJobs";

interface Spy {
  toast: Mock<(text: string) => void>;
  unsaved: boolean[];
  replaced: JobRecord[];
}

function Harness({ initial, page, spy }: { initial: JobRecord; page: number; spy: Spy }) {
  const [job, setJob] = useState(initial);
  const [index, setIndex] = useState(page);
  return (
    <>
      <button type="button" onClick={() => setJob((j) => ({ ...j, state: "done" }))}>
        finish
      </button>
      <Proofing
        job={job}
        pageIndex={index}
        onPageIndex={setIndex}
        onReplace={(record) => {
          spy.replaced.push(record);
          setJob(record);
        }}
        onToast={spy.toast}
        retryingPage={null}
        onRetryPage={() => {}}
        onRetry={() => {}}
        onCancel={() => {}}
        onNewFile={() => {}}
        onDirtyChange={(flag) => spy.unsaved.push(flag)}
      />
    </>
  );
}

function renderProofing(job: JobRecord, page = 1) {
  const spy: Spy = { toast: vi.fn(), unsaved: [], replaced: [] };
  const view = render(<Harness initial={job} page={page} spy={spy} />);
  return { spy, view };
}

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const fourPages = () => jobFixture({ pageStates: ["done", "done", "done", "done"] });
const pageShown = () => screen.getByRole("heading", { level: 2 }).textContent;

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.on("page_image", ({ index }) => `data:image/jpeg;base64,${String(index)}`);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("navigation", () => {
  it("pages with the buttons, the page field and the arrow keys, and only to existing pages", async () => {
    renderProofing(fourPages());
    await tick();
    const prev = screen.getByRole("button", { name: "上一页" });
    const next = screen.getByRole("button", { name: "下一页" });
    const field = screen.getByLabelText("页码");
    expect(prev).toBeDisabled();
    fireEvent.click(next);
    await tick();
    expect(pageShown()).toBe("第 2 页");
    for (const typed of ["0", "99", "abc"]) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.keyDown(field, { key: "Enter" });
      await tick();
      expect(pageShown()).toBe("第 2 页");
      expect(field).toHaveValue("2");
    }
    fireEvent.change(field, { target: { value: "4页" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await tick();
    expect(pageShown()).toBe("第 4 页");
    expect(next).toBeDisabled();
    fireEvent.keyDown(document.body, { key: "ArrowLeft" });
    await tick();
    expect(pageShown()).toBe("第 3 页");
    // Arrows typed in the text area stay there.
    fireEvent.keyDown(screen.getByRole("textbox", { name: "第 3 页识别文本" }), { key: "ArrowLeft" });
    await tick();
    expect(pageShown()).toBe("第 3 页");
    fireEvent.click(screen.getByRole("button", { name: "1" }));
    await tick();
    expect(pageShown()).toBe("第 1 页");
  });

  it("asks the guard before dropping unsaved text: declining keeps it, accepting drops it", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const { spy } = renderProofing(fourPages());
    await tick();
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ་ཁ་ག 1 ང" } });
    expect(spy.unsaved.at(-1)).toBe(true);
    expect(screen.getByText("未保存")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(confirm).toHaveBeenCalledWith(UNSAVED_CONFIRM);
    expect(pageShown()).toBe("第 1 页");
    expect(area).toHaveValue("ཀ་ཁ་ག 1 ང");

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(pageShown()).toBe("第 2 页");
    expect(spy.unsaved.at(-1)).toBe(false);
    await tick(2000);
    expect(bridge.count("save_page_text")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "上一页" }));
    await tick();
    expect(screen.getByRole("textbox", { name: "第 1 页识别文本" })).toHaveValue("ཀ་ཁ་ག 1");
  });

  it("counts an open block as unsaved even without a change", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const job = jobFixture({ mode: "books", pages: [pageFixture(1, { lines: BLOCK_LINES }), pageFixture(2)] });
    const { view, spy } = renderProofing(job);
    await tick();
    fireEvent.click(view.container.querySelector('button[data-block="p1"]')!);
    await tick();
    expect(spy.unsaved.at(-1)).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(pageShown()).toBe("第 1 页");
  });

  it("tells of an open block within the click that opens it, before any later task", async () => {
    const job = jobFixture({ mode: "books", pages: [pageFixture(1, { lines: BLOCK_LINES }), pageFixture(2)] });
    const { view, spy } = renderProofing(job);
    await tick();
    // A person's click, outside act(): the window's close may be asked in the
    // very next task, and what React leaves for a later one has not run then.
    const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      view.container.querySelector<HTMLButtonElement>('button[data-block="p1"]')!.click();
      for (let turn = 0; turn < 20; turn++) await Promise.resolve();
      expect(view.container.querySelector("textarea.block-edit-text")).not.toBeNull();
      expect(spy.unsaved.at(-1)).toBe(true);
    } finally {
      actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
      await tick();
    }
  });
});

describe("the page text", () => {
  it("saves 800 ms after the last keystroke and hands the answer to the workspace", async () => {
    bridge.on("save_page_text", ({ text }) => {
      const record = fourPages();
      record.pages[0].text = String(text);
      return record;
    });
    const { spy } = renderProofing(fourPages());
    await tick();
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "ཀ" } });
    await tick(500);
    fireEvent.change(area, { target: { value: "ཀཁ" } });
    await tick(799);
    expect(bridge.count("save_page_text")).toBe(0);
    await tick(1);
    expect(bridge.callsOf("save_page_text")).toEqual([{ id: "job_1", page: 1, text: "ཀཁ" }]);
    expect(spy.replaced).toHaveLength(1);
    expect(spy.unsaved.at(-1)).toBe(false);
    expect(screen.getByText("本页文本")).toBeInTheDocument();
  });

  it("shows a failed save with its prefix and keeps the text unsaved", async () => {
    bridge.fail("save_page_text", "文本超出长度限制");
    const { spy } = renderProofing(fourPages());
    await tick();
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });
    fireEvent.change(area, { target: { value: "long" } });
    fireEvent.blur(area);
    await tick();
    expect(spy.toast).toHaveBeenCalledWith("保存失败：文本超出长度限制");
    expect(screen.getByText("未保存")).toBeInTheDocument();
  });

  it("copies the blocks, or the working text with its unsaved changes", async () => {
    const job = jobFixture({ mode: "books", pages: [pageFixture(1, { lines: BLOCK_LINES }), pageFixture(2)] });
    const { spy } = renderProofing(job);
    bridge.reply("shell:clipboard.writeText", null);
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "复制本页" }));
    await tick();
    expect(bridge.callsOf("shell:clipboard.writeText")[0]).toEqual({
      text: BLOCK_LINES.filter((l) => "text" in l).map((l) => (l as { text: string }).text).join("\n"),
    });
    expect(spy.toast).toHaveBeenLastCalledWith("已复制本页");
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.change(screen.getByRole("textbox", { name: "第 2 页识别文本" }), { target: { value: "ང" } });
    bridge.fail("shell:clipboard.writeText", "剪贴板不可用");
    fireEvent.click(screen.getByRole("button", { name: "复制本页" }));
    await tick();
    expect(bridge.callsOf("shell:clipboard.writeText")[1]).toEqual({ text: "ང" });
    expect(spy.toast).toHaveBeenLastCalledWith("复制失败：剪贴板不可用");
  });
});

describe("a page that may have lost a line", () => {
  it("says so beside its block count, and only on that page", async () => {
    const job = jobFixture({
      pages: [
        pageFixture(1, { lines: BLOCK_LINES, segmentation: { missingLines: true, expectedLines: 8, reader: "tesseract" } }),
        pageFixture(2, { lines: BLOCK_LINES, segmentation: { missingLines: false, expectedLines: 5 } }),
      ],
    });
    renderProofing(job);
    await tick();
    const head = document.querySelector(".proofing-result-head") as HTMLElement;
    expect(head).toHaveTextContent("5 块 · 点击修改");
    const warning = within(head).getByText("可能漏行");
    expect(warning).toHaveAttribute("title", "按版面约有 8 行，这一页读出 5 行");
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(head).toHaveTextContent("5 块 · 点击修改");
    expect(within(head).queryByText("可能漏行")).toBeNull();
  });
});

describe("the page image", () => {
  it("retries every 800 ms while the job is active and shows the image once it is rendered", async () => {
    let rendered = false;
    bridge.on("page_image", () => {
      if (!rendered) throw "页面图片不存在";
      return "data:image/jpeg;base64,AAAA";
    });
    renderProofing(jobFixture({ state: "queued", pageStates: ["queued"] }));
    await tick();
    expect(screen.getByText("正在转图…")).toBeInTheDocument();
    const before = bridge.count("page_image");
    await tick(800);
    expect(bridge.count("page_image")).toBeGreaterThan(before);
    rendered = true;
    await tick(800);
    expect(screen.getByAltText("第 1 页原图")).toHaveAttribute("src", "data:image/jpeg;base64,AAAA");
  });

  it("offers to reload a missing image of a finished job", async () => {
    bridge.fail("page_image", "页面图片不存在");
    renderProofing(jobFixture({ pageStates: ["done"] }));
    await tick();
    expect(screen.getByText("无法加载页面图片")).toBeInTheDocument();
    const sent = bridge.count("page_image");
    await tick(3000);
    expect(bridge.count("page_image")).toBe(sent);
    bridge.reply("page_image", "data:image/jpeg;base64,BBBB");
    fireEvent.click(screen.getByRole("button", { name: "重试加载" }));
    await tick();
    expect(screen.getByAltText("第 1 页原图")).toHaveAttribute("src", "data:image/jpeg;base64,BBBB");
  });

  it("drops the image of a page that is no longer shown", async () => {
    const waiting: Array<{ index: number; resolve(url: string): void }> = [];
    bridge.on("page_image", ({ index }) => new Promise((resolve) => waiting.push({ index: Number(index), resolve })));
    renderProofing(fourPages());
    await tick();
    const firstLoad = waiting.length;
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    // The main image of page 2 answers first; the one of page 1 comes back late.
    const page2 = waiting.slice(firstLoad).find((w) => w.index === 2)!;
    await act(async () => page2.resolve("data:image/jpeg;base64,P2"));
    for (const late of waiting.filter((w) => w.index === 1)) {
      await act(async () => late.resolve("data:image/jpeg;base64,P1"));
    }
    expect(screen.getByAltText("第 2 页原图")).toHaveAttribute("src", "data:image/jpeg;base64,P2");
  });

  it("outlines the blocks that have boxes and highlights the pointed one", async () => {
    const job = jobFixture({
      mode: "books",
      pages: [pageFixture(1, { lines: BLOCK_LINES, dimensions: { width: 1000, height: 2000 } })],
    });
    const { view } = renderProofing(job);
    await tick();
    const outlines = view.container.querySelectorAll<HTMLElement>(".proofing-outline");
    expect([...outlines].map((o) => o.dataset.block)).toEqual(["t1", "p1"]);
    expect(outlines[1].style.left).toBe("1%");
    expect(outlines[1].style.top).toBe("3%");
    expect(outlines[1].style.width).toBe("40%");
    expect(outlines[1].style.height).toBe("5%");
    fireEvent.mouseEnter(outlines[1]);
    expect(outlines[1]).toHaveClass("is-active");
    expect(view.container.querySelector('button[data-block="p1"]')).toHaveClass("is-active");
  });

  it.each([
    ["books" as const, BLOCK_LINES, { t1: "标题 · 点击修改", p1: "正文 · 点击修改" }],
    [
      "tibetan" as const,
      [
        { id: "l1", text: "བཀྲ་ཤིས་", tag: "text", bbox: { x: 10, y: 10, w: 400, h: 40 } },
        { id: "l2", text: "བདེ་ལེགས།", bbox: { x: 10, y: 60, w: 400, h: 40 } },
      ],
      { l1: "行 · 点击修改", l2: "行 · 点击修改" },
    ],
  ])("names each outline of a %s page as the block list does, never by the engine's type", async (mode, lines, titles) => {
    const job = jobFixture({ mode, pages: [pageFixture(1, { lines, dimensions: { width: 1000, height: 2000 } })] });
    const { view } = renderProofing(job);
    await tick();
    const outlines = [...view.container.querySelectorAll<HTMLElement>(".proofing-outline")];
    expect(Object.fromEntries(outlines.map((o) => [o.dataset.block, o.title]))).toEqual(titles);
    // The same words as the block list beside it.
    for (const outline of outlines) {
      expect(view.container.querySelector(`button[data-block="${outline.dataset.block}"]`)).toHaveAttribute("title", outline.title);
    }
  });
});

describe("pages that were never recognised", () => {
  const thumb = (index: number) => document.querySelectorAll(".proofing-thumb")[index - 1] as HTMLElement;

  it.each(["failed", "cancelled", "done"] as const)("a %s job shows them as not recognised, with their error", async (state) => {
    const job = jobFixture({ state, pageStates: ["done", "queued", "running"] });
    job.pages[2].error = "超出页数上限（2 页），未识别";
    renderProofing(job, 2);
    await tick();
    expect(screen.queryByText("本页识别中…")).toBeNull();
    expect(screen.getByText("本页未识别")).toBeInTheDocument();
    expect(thumb(2)).toHaveAttribute("title", "未识别");
    expect(thumb(2)).toHaveClass("unrecognised");
    expect(thumb(2)).not.toHaveClass("queued");
    expect(thumb(3)).toHaveAttribute("title", "超出页数上限（2 页），未识别");
    expect(screen.getByRole("button", { name: "重试本页" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(screen.getByText("超出页数上限（2 页），未识别", { selector: "p" })).toHaveClass("fail-text");
  });

  it("while the job runs they are still waiting, and show as not recognised once it ends", async () => {
    renderProofing(jobFixture({ state: "running", pageStates: ["done", "queued"] }), 2);
    await tick();
    expect(screen.getByText("本页识别中…")).toBeInTheDocument();
    expect(thumb(2)).toHaveAttribute("title", "排队中");
    expect(thumb(2)).toHaveClass("queued");
    expect(screen.queryByRole("button", { name: "重试本页" })).toBeNull();
    // The job's end alone changes how its pages show.
    fireEvent.click(screen.getByRole("button", { name: "finish" }));
    await tick();
    expect(thumb(2)).toHaveAttribute("title", "未识别");
    expect(screen.getByText("本页未识别")).toBeInTheDocument();
  });
});

describe("a damaged file", () => {
  const buttons = () => screen.getAllByRole("button").map((b) => b.textContent);

  it.each(["图像文件已损坏或不完整", "PDF 文件已损坏或不完整，没有可读取的页面", "无法打开 PDF：文件已损坏或不完整"])(
    "a job that failed with %s offers no retry of the job or of its page",
    async (error) => {
      renderProofing({ ...jobFixture({ state: "failed", error, pageStates: ["queued"] }), errorKind: "damaged" });
      await tick();
      expect(buttons()).not.toContain("重试");
      expect(buttons()).not.toContain("重试本页");
      expect(screen.getAllByRole("button", { name: "识别新文件" }).length).toBeGreaterThan(0);
    },
  );

  it("a page lost with the file offers no retry; a page that failed in reading still does", async () => {
    const job = jobFixture({ state: "done", pageStates: ["done", "failed", "failed"] });
    job.error = "文件已损坏或不完整，第 2 页无法读取；1 页未识别成功（第 3 页），可单独重试这些页";
    job.pages[1].error = "文件已损坏或不完整，无法读取第 2 页";
    job.pages[1].errorKind = "damaged";
    job.pages[2].error = "OCR 引擎响应超时";
    job.pages[2].errorKind = "transient";
    renderProofing(job, 2);
    await tick();
    expect(screen.getByText("文件已损坏或不完整，无法读取第 2 页", { selector: "p" })).toHaveClass("fail-text");
    expect(buttons()).not.toContain("重试本页");
    expect(buttons()).toContain("重试未成功页（1）");
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(buttons()).toContain("重试本页");
  });

  it("a job whose only unsuccessful pages were lost with the file offers no retry", async () => {
    const job = jobFixture({ state: "done", pageStates: ["done", "failed"] });
    job.pages[1].error = "文件已损坏或不完整，无法读取第 2 页";
    job.pages[1].errorKind = "damaged";
    renderProofing(job);
    await tick();
    expect(buttons().filter((b) => b?.startsWith("重试"))).toEqual([]);
  });
});

describe("toolbar", () => {
  it.each([
    ["tibetan", ["对照", "Pecha"]],
    ["books", ["对照", "结构"]],
  ] as const)("a %s job offers the tabs %j", async (mode, tabs) => {
    renderProofing(jobFixture({ mode }));
    await tick();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(tabs);
    expect(screen.getByRole("tab", { name: "对照" })).toHaveAttribute("aria-selected", "true");
  });

  it.each([
    ["failed", "失败"],
    ["done", "无识别结果"],
  ] as const)("a %s job none of whose pages was read reads %s as a failure and has nothing to export", async (state, label) => {
    renderProofing(jobFixture({ state, pageStates: ["failed", "failed"], error: "原文件无法读取" }));
    await tick();
    expect(screen.queryByText("已完成")).toBeNull();
    expect(screen.getByText(label, { selector: ".badge" })).toHaveClass("failed");
    for (const button of within(screen.getByRole("group", { name: "导出" })).getAllByRole("button")) {
      expect(button).toBeDisabled();
      expect(button).toHaveAttribute("title", "没有可导出的内容：没有一页识别成功");
    }
  });

  it("zooms in tenths between 20 % and 300 %", async () => {
    renderProofing(fourPages());
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "放大" }));
    expect(screen.getByText("110%")).toBeInTheDocument();
    for (let i = 0; i < 12; i++) fireEvent.click(screen.getByRole("button", { name: "缩小" }));
    expect(screen.getByText("20%")).toBeInTheDocument();
  });

  it("lists unsuccessful pages of a finished job and renders outside texts as text", async () => {
    const job = jobFixture({ name: "<b>x</b>.pdf", error: "<img src=x onerror=alert(1)>", pageStates: ["done", "failed", "failed"] });
    job.pages[1].error = "<i>bad</i>";
    const { view } = renderProofing(job);
    await tick();
    expect(screen.getByRole("button", { name: "重试未成功页（2）" }).tagName).toBe("BUTTON");
    expect(screen.getByRole("button", { name: "第 2 页" })).toHaveAttribute("title", "<i>bad</i>");
    expect(screen.getByRole("button", { name: "第 3 页" })).toHaveAttribute("title", "点击跳转该页");
    expect(screen.getByText("<b>x</b>.pdf")).toBeInTheDocument();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toHaveClass("fail-text");
    expect(view.container.querySelector(".proofing img:not([alt])")).toBeNull();
    expect(view.container.querySelector("b, i:not(:empty)")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "第 2 页" }));
    await tick();
    expect(screen.getByText("<i>bad</i>", { selector: "p" })).toHaveClass("fail-text");
  });
});
