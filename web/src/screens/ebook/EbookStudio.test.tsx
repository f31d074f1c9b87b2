import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { JobRecord } from "../../api/types";
import { jobFixture } from "../proofing/testJobs";
import { LIBRARY_UNSAVED_CONFIRM } from "../../components/unsavedGuard";
import { bookFixture } from "../books/testBooks";
import { EbookStudio } from "./EbookStudio";

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

let bridge: FakeBridge;
let toast: ReturnType<typeof vi.fn<(text: string) => void>>;
let open: ReturnType<typeof vi.fn<(jobId: string, view: string, page?: number | null) => void>>;
let dirty: ReturnType<typeof vi.fn<(unsaved: boolean) => void>>;

function mount() {
  return render(<EbookStudio onToast={toast} onOpen={open} onDirtyChange={dirty} />);
}

/** Puts paths in through the drop zone's own button (the open dialog answers them). */
async function putIn(paths: string[]) {
  bridge.reply("shell:dialog.open", paths);
  fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
  await tick();
}

function serveJob(job: JobRecord) {
  bridge.reply("submit_job", { id: job.id });
  bridge.on("get_job", () => structuredClone(job));
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.fail("page_image", "页面图片不存在");
  bridge.reply("list_books", []).reply("list_jobs", []);
  toast = vi.fn();
  open = vi.fn();
  dirty = vi.fn();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("putting in a PDF", () => {
  it("submits the first PDF in the chosen entry, names the title after it and follows the job", async () => {
    const job = jobFixture({ id: "job_s", name: "SCAN.PDF", mode: "tibetan", state: "queued", pageStates: ["queued", "queued"] });
    serveJob(job);
    mount();
    fireEvent.click(screen.getByRole("radio", { name: /木刻经版/ }));
    await putIn(["/in/notes.txt", "/in/SCAN.PDF"]);
    expect(bridge.callsOf("submit_job")).toEqual([{ args: { path: "/in/SCAN.PDF", name: null, mode: "tibetan" } }]);
    expect(bridge.callsOf("get_job")).toEqual([{ id: "job_s" }]);
    expect(screen.getByPlaceholderText("阅读器里显示的书名")).toHaveValue("SCAN");
    expect(toast).toHaveBeenCalledWith("已开始识别，完成后即可导出电子书");
    expect(screen.getByText("识别中 · 0/2 页")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "选择文件" })).toBeDisabled();
    expect(screen.getByText("本页还在识别…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "识别完成后可导出" })).toBeDisabled();
  });

  it("keeps a typed title, refuses a drop without a PDF and shows a failed submission in the alert", async () => {
    bridge.fail("submit_job", "文件不存在：/in/a.pdf");
    mount();
    await putIn(["/in/a.png", "/in/b.jpg"]);
    expect(toast).toHaveBeenCalledWith("请放入一份 PDF");
    expect(bridge.count("submit_job")).toBe(0);
    fireEvent.change(screen.getByPlaceholderText("阅读器里显示的书名"), { target: { value: "ཆོས་འབྱུང" } });
    await putIn(["/in/a.pdf"]);
    expect(screen.getByRole("alert")).toHaveTextContent("文件不存在：/in/a.pdf");
    expect(screen.getByPlaceholderText("阅读器里显示的书名")).toHaveValue("ཆོས་འབྱུང");
    expect(screen.getByRole("button", { name: "选择文件" })).toBeEnabled();
    expect(screen.getByText("还没有任务。放入 PDF 后会显示页数和进度。")).toBeInTheDocument();
  });
});

describe("following the job", () => {
  it("polls every 1.5 s while active, keeps the page, and stops after a cancel", async () => {
    let job = jobFixture({ id: "job_f", state: "running", pageStates: Array(12).fill("queued") });
    job = { ...job, totalPages: 12, donePages: 0 };
    serveJob(job);
    mount();
    await putIn(["/in/f.pdf"]);
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("3 / 12")).toBeInTheDocument();
    job = { ...job, donePages: 3, pages: job.pages.map((p) => (p.index <= 3 ? { ...p, state: "done", text: `ཀ ${p.index}` } : p)) };
    bridge.on("get_job", () => structuredClone(job));
    await tick(1500);
    expect(bridge.count("poll_job")).toBe(1);
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "25");
    expect(screen.getByText("3 / 12")).toBeInTheDocument();
    expect(screen.getByText("ཀ 3")).toBeInTheDocument();

    bridge.reply("cancel_job", { ...job, state: "cancelled", progress: 0.25, pages: undefined });
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await tick();
    expect(screen.getByText("已取消 · 3/12 页")).toBeInTheDocument();
    await tick(6000);
    expect(bridge.count("poll_job")).toBe(1);
    expect(toast).not.toHaveBeenCalledWith(expect.stringContaining("取消"));
  });

  it("reports a failed poll in the alert and goes on polling", async () => {
    const job = jobFixture({ id: "job_p", state: "queued", pageStates: ["queued"] });
    serveJob(job);
    mount();
    await putIn(["/in/p.pdf"]);
    bridge.fail("get_job", "任务不存在");
    await tick(1500);
    expect(screen.getByRole("alert")).toHaveTextContent("任务不存在");
    await tick(1500);
    expect(bridge.count("poll_job")).toBe(2);
  });

  it("shows '?' while the page count is unknown and pages within the job's pages", async () => {
    const job = { ...jobFixture({ id: "job_q", state: "queued", pageStates: ["queued", "queued"] }), totalPages: 0 };
    serveJob(job);
    mount();
    await putIn(["/in/q.pdf"]);
    expect(screen.getByText("识别中 · 0/? 页")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "0");
    expect(screen.getByText("1 / 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "上一页" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(screen.getByRole("button", { name: "下一页" })).toBeDisabled();
  });

  it("asks again for a page image that is not rendered yet, and not again once shown", async () => {
    let rendered = false;
    bridge.on("page_image", ({ index }) => {
      if (!rendered) throw "页面图片不存在";
      return `data:image/jpeg;base64,${String(index)}`;
    });
    const job = jobFixture({ id: "job_i", state: "running", pageStates: ["queued", "queued"] });
    serveJob(job);
    mount();
    await putIn(["/in/i.pdf"]);
    expect(screen.getByText("页面图尚未生成")).toBeInTheDocument();
    rendered = true;
    await tick(800);
    expect(screen.getByRole("img", { name: "第 1 页" })).toHaveAttribute("src", "data:image/jpeg;base64,1");
    const asked = bridge.count("page_image");
    await tick(4500);
    expect(bridge.count("page_image")).toBe(asked);
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await tick();
    expect(screen.getByRole("img", { name: "第 2 页" })).toBeInTheDocument();
  });
});

describe("a finished job", () => {
  it("lists unfinished pages, retries them with their number and retries one page", async () => {
    const job = jobFixture({ id: "job_d", state: "done", pageStates: ["done", "failed", "done", "failed"], error: "2 页识别失败" });
    job.pages[1].error = "OCR 引擎响应超时";
    serveJob(job);
    bridge.reply("retry_job", { id: "job_d" }).reply("retry_page", { id: "job_d" });
    mount();
    await putIn(["/in/d.pdf"]);
    expect(screen.getByText("2 页识别失败")).toBeInTheDocument();
    const chips = screen.getAllByRole("button", { name: /^第 \d 页$/ });
    expect(chips.map((c) => c.textContent)).toEqual(["第 2 页", "第 4 页"]);
    expect(chips[0]).toHaveAttribute("title", "OCR 引擎响应超时");
    expect(chips[1]).toHaveAttribute("title", "未识别成功，点击查看或重试");
    fireEvent.click(chips[1]);
    expect(screen.getByText("4 / 4")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeEnabled();

    fireEvent.click(screen.getByRole("button", { name: "重试第 4 页" }));
    await tick();
    expect(bridge.callsOf("retry_page")).toEqual([{ id: "job_d", index: 4 }]);
    expect(toast).toHaveBeenLastCalledWith("第 4 页已重新排队");

    fireEvent.click(screen.getByRole("button", { name: "重试未成功页（2 页）" }));
    await tick();
    expect(bridge.callsOf("retry_job")).toEqual([{ id: "job_d" }]);
    expect(toast).toHaveBeenLastCalledWith("已重新排队 2 个未完成页");

    fireEvent.click(screen.getByRole("button", { name: "进入校对工作台" }));
    expect(open).toHaveBeenCalledWith("job_d", "tibetan", 4);
  });

  it("a job whose rendering failed offers its queued pages and the page retry", async () => {
    const job = jobFixture({ id: "job_r", state: "failed", pageStates: ["queued", "queued", "queued"], error: "无法渲染" });
    serveJob(job);
    mount();
    await putIn(["/in/r.pdf"]);
    expect(screen.getByText("失败 · 0/3 页")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: /^第 \d 页$/ })).toHaveLength(3);
    expect(screen.getByRole("button", { name: "重试未成功页（3 页）" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "重试第 1 页" })).toBeInTheDocument();
    expect(screen.getByText("这一页没有文字")).toBeInTheDocument();
    // Nothing of it was read: there is nothing to export, not a wait for the end.
    expect(screen.getByRole("button", { name: "没有可导出的内容" })).toBeDisabled();
  });

  it("a job none of whose pages was read is not shown finished and has nothing to export", async () => {
    serveJob(jobFixture({ id: "job_n", state: "done", pageStates: ["failed", "failed"], error: "2 页未识别成功：1、2" }));
    mount();
    await putIn(["/in/n.pdf"]);
    expect(screen.getByText("无识别结果 · 0/2 页")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "没有可导出的内容" })).toBeDisabled();
  });

  it("exports under the derived title, shows the file and drops that button with the next PDF", async () => {
    const job = jobFixture({ id: "job_e", name: "a:b.pdf", state: "done" });
    serveJob(job);
    mount();
    await putIn(["/in/x.pdf"]);
    fireEvent.change(screen.getByPlaceholderText("阅读器里显示的书名"), { target: { value: "  " } });
    bridge.reply("shell:dialog.save", null);
    fireEvent.click(screen.getByRole("button", { name: "生成 EPUB" }));
    await tick();
    expect(bridge.callsOf("shell:dialog.save")).toEqual([
      { defaultPath: "a-b.epub", filters: [{ name: "EPUB", extensions: ["epub"] }] },
    ]);
    expect(bridge.count("export_job_ebook")).toBe(0);

    fireEvent.click(screen.getByRole("radio", { name: /双层 PDF/ }));
    bridge.reply("shell:dialog.save", "/out/a-b.pdf");
    const exporting = bridge.defer("export_job_ebook");
    fireEvent.click(screen.getByRole("button", { name: "生成 双层 PDF" }));
    await tick();
    expect(screen.getByRole("button", { name: "正在生成…" })).toBeDisabled();
    expect(bridge.callsOf("export_job_ebook")).toEqual([
      { args: { id: "job_e", format: "pdf-layered", path: "/out/a-b.pdf", title: "a-b" } },
    ]);
    await act(async () => exporting.resolve({ path: "/out/a-b.pdf", filename: "a-b.pdf", bytes: 10 }));
    expect(toast).toHaveBeenLastCalledWith("已生成 a-b.pdf");
    bridge.reply("shell:opener.openPath", null);
    fireEvent.click(screen.getByRole("button", { name: "打开所在文件夹" }));
    await tick();
    // The folder, not the e-book: opening the file would start a reader instead.
    expect(bridge.callsOf("shell:opener.openPath")).toEqual([{ path: "/out" }]);

    await putIn(["/in/y.pdf"]);
    expect(screen.queryByRole("button", { name: "打开所在文件夹" })).toBeNull();
  });

  it("shows an export failure in the alert", async () => {
    serveJob(jobFixture({ id: "job_x", state: "done" }));
    bridge.reply("shell:dialog.save", "/out/x.epub").fail("export_job_ebook", "电子书不支持格式：mobi");
    mount();
    await putIn(["/in/x.pdf"]);
    fireEvent.click(screen.getByRole("button", { name: "生成 EPUB" }));
    await tick();
    expect(screen.getByRole("alert")).toHaveTextContent("电子书不支持格式：mobi");
    expect(screen.getByRole("button", { name: "生成 EPUB" })).toBeEnabled();
  });
});

describe("tabs", () => {
  it("keeps the followed job, its polling and the title while the library is shown", async () => {
    const job = jobFixture({ id: "job_t", state: "running", pageStates: ["queued"] });
    serveJob(job);
    mount();
    await putIn(["/in/t.pdf"]);
    fireEvent.change(screen.getByPlaceholderText("阅读器里显示的书名"), { target: { value: "དཔེ" } });
    fireEvent.click(screen.getByRole("tab", { name: "多册书库" }));
    await tick();
    expect(screen.getByRole("heading", { name: "书库" })).toBeInTheDocument();
    expect(screen.getByRole("tab", { name: "多册书库" })).toHaveAttribute("aria-selected", "true");
    await tick(1500);
    expect(bridge.count("poll_job")).toBe(1);
    fireEvent.click(screen.getByRole("tab", { name: "单份 PDF" }));
    expect(screen.getByPlaceholderText("阅读器里显示的书名")).toHaveValue("དཔེ");
    expect(within(screen.getByText("2. 识别进度").parentElement!).getByText(job.name)).toBeInTheDocument();
  });
});

describe("the library's unsaved edits", () => {
  it("are passed to the shell, and leaving the library tab asks before dropping them", async () => {
    bridge.reply("list_books", [bookFixture({ id: "b1", title: "ཀ" })]).reply("book_cover", null);
    bridge.reply("review_book", {
      title: "ཀ",
      toc: [],
      tocSource: "auto",
      candidates: [],
      review: { emptyPages: [], skippedPages: [], scriptJumps: 0, tables: 0, formulas: 0, figures: 0, items: [] },
    });
    mount();
    fireEvent.click(screen.getByRole("tab", { name: "多册书库" }));
    await tick();
    fireEvent.click(screen.getByRole("button", { name: /^ཀ/ }));
    await tick();
    fireEvent.change(screen.getByPlaceholderText("新条目标题"), { target: { value: "མཇུག" } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await tick();
    expect(dirty).toHaveBeenLastCalledWith(true);

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByRole("tab", { name: "单份 PDF" }));
    await tick();
    expect(confirm).toHaveBeenCalledWith(LIBRARY_UNSAVED_CONFIRM);
    expect(screen.getByLabelText("第 1 条标题")).toHaveValue("མཇུག");

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole("tab", { name: "单份 PDF" }));
    await tick();
    expect(screen.queryByLabelText("第 1 条标题")).toBeNull();
    expect(dirty).toHaveBeenLastCalledWith(false);
  });
});
