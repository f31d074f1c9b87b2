import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { JobSummary } from "../../api/types";
import { History } from "./History";
import { summary } from "./testSummaries";

let bridge: FakeBridge;
let jobs: JobSummary[];

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

async function open() {
  const onToast = vi.fn();
  const onOpen = vi.fn();
  const view = render(<History onToast={onToast} onOpen={onOpen} />);
  await tick();
  return { onToast, onOpen, view };
}

function rowOf(name: string): HTMLElement {
  return screen.getByText(name, { selector: ".history-name" }).closest("tr") as HTMLElement;
}

const many = (n: number) => Array.from({ length: n }, (_, i) => summary(i + 1));

beforeEach(() => {
  vi.useFakeTimers();
  jobs = [];
  bridge = installFakeBridge();
  bridge.on("list_jobs", () => structuredClone(jobs));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("history list", () => {
  it("an empty store shows the upload hint, no table, no pager and no refresh", async () => {
    await open();
    expect(screen.getByText("还没有识别记录")).toBeInTheDocument();
    expect(screen.getByText("从「木刻版」或「藏文书籍」上传文件开始")).toBeInTheDocument();
    expect(screen.queryByRole("table")).toBeNull();
    expect(screen.getByText("0 个任务")).toBeInTheDocument();
    await tick(10_000);
    expect(bridge.count("list_jobs")).toBe(1);
  });

  it("shows 正在加载… until the first answer", async () => {
    const pending = bridge.defer("list_jobs");
    render(<History onToast={vi.fn()} onOpen={vi.fn()} />);
    expect(screen.getByText("正在加载…")).toBeInTheDocument();
    pending.resolve([summary(1)]);
    await tick();
    expect(screen.queryByText("正在加载…")).toBeNull();
    expect(rowOf("file-1.pdf")).toBeInTheDocument();
  });

  it("never shows a job none of whose pages was read as done", async () => {
    jobs = [summary(1, { donePages: 0, progress: 0, error: "2 页未识别成功：1、2" })];
    await open();
    const row = within(rowOf("file-1.pdf"));
    expect(row.queryByText("已完成")).toBeNull();
    expect(row.getByText("无识别结果")).toHaveClass("badge", "failed");
  });

  it("draws each column of a row", async () => {
    jobs = [
      summary(1, { name: "scan.png", kind: "image", mode: "books", state: "failed", error: "页面损坏", progress: 0.5, donePages: 1, totalPages: 2 }),
      summary(2, { state: "queued", progress: 0, donePages: 0, totalPages: 0 }),
    ];
    await open();
    const failed = within(rowOf("scan.png"));
    expect(failed.getByText("藏文书籍")).toBeInTheDocument();
    expect(failed.getByText("图片")).toBeInTheDocument();
    const badge = failed.getByText("失败");
    expect(badge).toHaveClass("badge", "failed");
    expect(badge).toHaveAttribute("title", "页面损坏");
    expect(failed.getByText("1/2")).toBeInTheDocument();
    expect(failed.getByRole("progressbar").firstElementChild).toHaveStyle({ width: "50%" });
    expect(failed.getByText("2026-12-13 08:05:09")).toBeInTheDocument();

    const queued = within(rowOf("file-2.pdf"));
    expect(queued.getByText("木刻版")).toBeInTheDocument();
    expect(queued.getByText("PDF")).toBeInTheDocument();
    expect(queued.getByText("排队中")).not.toHaveAttribute("title");
    expect(queued.getByText("0/0")).toBeInTheDocument();
    expect(queued.getByRole("progressbar").firstElementChild).toHaveStyle({ width: "0%" });
  });

  it.each([
    ["running", "取消", true],
    ["queued", "取消", false],
    ["done", "重试", false],
    ["failed", "重试", false],
    ["cancelled", "重试", false],
  ] as const)("a %s job offers %s; 删除 disabled: %s", async (state, second, deleteDisabled) => {
    jobs = [summary(1, { state })];
    await open();
    const row = within(rowOf("file-1.pdf"));
    expect(row.getAllByRole("button").map((b) => b.textContent)).toEqual(["查看", second, "删除"]);
    expect(row.getByRole("button", { name: "删除" }).hasAttribute("disabled")).toBe(deleteDisabled);
  });

  it.each([
    ["无法打开 PDF：文件已损坏或不完整", "damaged"],
    ["PDF 已加密", "unsupported"],
    ["不支持的文件格式", "unsupported"],
    ["图像文件已损坏或不完整", "damaged"],
    ["PDF 文件已损坏或不完整，没有可读取的页面", "damaged"],
  ] as const)(
    "a job whose file cannot be read (%s, %s) offers no retry",
    async (error, errorKind) => {
      // A passing failure is offered its retry, whatever its text.
      jobs = [summary(1, { state: "failed", error, errorKind }), summary(2, { state: "failed", error, errorKind: "transient" })];
      await open();
      expect(within(rowOf("file-1.pdf")).getAllByRole("button").map((b) => b.textContent)).toEqual(["查看", "删除"]);
      expect(within(rowOf("file-2.pdf")).getAllByRole("button").map((b) => b.textContent)).toEqual(["查看", "重试", "删除"]);
    },
  );

  it("a failed first load shows the error card above the empty panel; a later load removes it", async () => {
    bridge.fail("list_jobs", "存储错误：磁盘已满");
    await open();
    expect(screen.getByText("无法读取历史记录：存储错误：磁盘已满")).toBeInTheDocument();
    expect(screen.getByText("还没有识别记录")).toBeInTheDocument();

    jobs = [summary(1)];
    bridge.on("list_jobs", () => structuredClone(jobs));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await tick();
    expect(screen.queryByText(/无法读取历史记录/)).toBeNull();
    expect(rowOf("file-1.pdf")).toBeInTheDocument();
  });

  it("a failed later load keeps the rows shown", async () => {
    jobs = [summary(1)];
    await open();
    bridge.fail("list_jobs", "超时");
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await tick();
    expect(screen.getByText("无法读取历史记录：超时")).toBeInTheDocument();
    expect(rowOf("file-1.pdf")).toBeInTheDocument();
  });
});

describe("search and paging", () => {
  it("the count follows the query; a query matching nothing says so", async () => {
    jobs = [summary(1, { name: "Alpha.pdf" }), summary(2, { name: "alphabet.png" }), summary(3, { name: "ALPHA-2.tif" }), summary(4, { name: "beta.pdf" })];
    await open();
    expect(screen.getByText("4 个任务")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("搜索文件名"), { target: { value: " ALPHA " } });
    expect(screen.getByText("3 个任务")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("搜索文件名"), { target: { value: "gamma" } });
    expect(screen.getByText("没有匹配的记录")).toBeInTheDocument();
    expect(screen.queryByText("还没有识别记录")).toBeNull();
  });

  it("16 jobs page as 1–15 and 16–16; 全部显示 shows them all without a pager", async () => {
    jobs = many(16);
    await open();
    expect(screen.getByText("第 1–15 条，共 16 条")).toBeInTheDocument();
    expect(screen.getByText("1 / 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "上一页" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("第 16–16 条，共 16 条")).toBeInTheDocument();
    expect(screen.getByText("2 / 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "下一页" })).toBeDisabled();
    expect(screen.getAllByRole("row")).toHaveLength(2);

    fireEvent.change(screen.getByLabelText("每页条数"), { target: { value: "9999" } });
    expect(screen.getAllByRole("row")).toHaveLength(17);
    expect(screen.queryByText("上一页")).toBeNull();
  });

  it("changing the query or the page size goes back to page 1", async () => {
    jobs = many(50);
    await open();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("3 / 4")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("搜索文件名"), { target: { value: "file" } });
    expect(screen.getByText("1 / 4")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.change(screen.getByLabelText("每页条数"), { target: { value: "15" } });
    expect(screen.getByText("1 / 4")).toBeInTheDocument();
  });

  it("deleting the only row of the last page shows the new last page; 上一页 then goes back once", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    jobs = many(31);
    bridge.on("delete_job", ({ id }) => {
      jobs = jobs.filter((job) => job.id !== id);
      return null;
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(screen.getByText("3 / 3")).toBeInTheDocument();
    fireEvent.click(within(rowOf("file-31.pdf")).getByRole("button", { name: "删除" }));
    await tick();
    expect(screen.getByText("2 / 2")).toBeInTheDocument();
    expect(screen.getByText("第 16–30 条，共 30 条")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "上一页" }));
    expect(screen.getByText("1 / 2")).toBeInTheDocument();
  });
});

describe("job actions", () => {
  it.each([
    ["取消", "cancel_job", "queued", "已取消"],
    ["重试", "retry_job", "done", "已重新排队"],
    ["删除", "delete_job", "failed", "已删除"],
  ] as const)("%s sends %s, shows %s and loads again", async (label, command, state, notice) => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    jobs = [summary(7, { state, name: "经.pdf" })];
    bridge.reply(command, null);
    const { onToast } = await open();
    fireEvent.click(within(rowOf("经.pdf")).getByRole("button", { name: label }));
    await tick();
    expect(bridge.callsOf(command)).toEqual([{ id: "job_7" }]);
    expect(onToast).toHaveBeenCalledWith(notice);
    expect(bridge.count("list_jobs")).toBe(2);
  });

  it("a failed action shows the program's text alone and does not reload", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    jobs = [summary(1, { state: "queued" })];
    bridge.fail("delete_job", "任务正在运行，无法删除");
    const { onToast } = await open();
    fireEvent.click(within(rowOf("file-1.pdf")).getByRole("button", { name: "删除" }));
    await tick();
    expect(onToast).toHaveBeenCalledWith("任务正在运行，无法删除");
    expect(bridge.count("list_jobs")).toBe(1);
  });

  it("delete asks with the job's name; declining sends nothing", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    jobs = [summary(1, { name: "ཆོས་འབྱུང.pdf" })];
    const { onToast } = await open();
    fireEvent.click(within(rowOf("ཆོས་འབྱུང.pdf")).getByRole("button", { name: "删除" }));
    await tick();
    expect(confirm).toHaveBeenCalledWith("删除「ཆོས་འབྱུང.pdf」及其所有结果？");
    expect(bridge.count("delete_job")).toBe(0);
    expect(onToast).not.toHaveBeenCalled();
  });

  it.each([
    ["every page done: read again as a whole, asked first", { state: "done", totalPages: 3, donePages: 3 }, true],
    ["a page not done: only that page is read again", { state: "done", totalPages: 3, donePages: 2 }, false],
    ["failed before any page", { state: "failed", totalPages: 1, donePages: 0 }, false],
  ] as const)("retry: %s", async (_, over, asked) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    jobs = [summary(1, { ...over, name: "ཆོས་འབྱུང.pdf" })];
    bridge.reply("retry_job", null);
    await open();
    fireEvent.click(within(rowOf("ཆོས་འབྱུང.pdf")).getByRole("button", { name: "重试" }));
    await tick();
    if (asked) {
      expect(confirm).toHaveBeenCalledWith(
        "重新识别「ཆོས་འབྱུང.pdf」的全部页面？校对过的页面保持不变，其余页面的识别结果将被替换。",
      );
      expect(bridge.count("retry_job")).toBe(0);
    } else {
      expect(confirm).not.toHaveBeenCalled();
      expect(bridge.callsOf("retry_job")).toEqual([{ id: "job_1" }]);
    }
  });

  it("查看 hands the job's id and mode to the shell", async () => {
    jobs = [summary(3, { mode: "books" })];
    const { onOpen } = await open();
    fireEvent.click(within(rowOf("file-3.pdf")).getByRole("button", { name: "查看" }));
    expect(onOpen).toHaveBeenCalledWith("job_3", "books");
    expect(bridge.calls.map((c) => c.name)).toEqual(["list_jobs"]);
  });
});

describe("refresh timer", () => {
  it("reloads every 2 s while a job is active, even when hidden by the query, and stops once all are finished", async () => {
    jobs = [summary(1, { state: "running", name: "hidden.pdf" }), summary(2)];
    await open();
    fireEvent.change(screen.getByLabelText("搜索文件名"), { target: { value: "file-2" } });
    await tick(1999);
    expect(bridge.count("list_jobs")).toBe(1);
    await tick(1);
    expect(bridge.count("list_jobs")).toBe(2);

    jobs = [summary(1, { state: "done", name: "hidden.pdf" }), summary(2)];
    await tick(2000);
    expect(bridge.count("list_jobs")).toBe(3);
    await tick(10_000);
    expect(bridge.count("list_jobs")).toBe(3);
  });

  it("stops when the screen is left, and a late answer changes nothing", async () => {
    jobs = [summary(1, { state: "queued" })];
    const { view } = await open();
    const pending = bridge.defer("list_jobs");
    await tick(2000);
    view.unmount();
    pending.resolve([]);
    await tick(10_000);
    expect(bridge.count("list_jobs")).toBe(2);
  });
});
