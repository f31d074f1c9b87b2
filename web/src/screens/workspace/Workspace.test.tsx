import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { JobRecord, JobSummary, OcrMode } from "../../api/types";
import { jobFixture, pageFixture } from "../proofing/testJobs";
import { bookFixture } from "../books/testBooks";
import { TYPING_QUIET_MS } from "../../components/typingPause";
import { Workspace } from "./Workspace";

interface ShellSpy {
  toast: Mock<(text: string) => void>;
  jobIds: Array<string | null>;
  consumed: number;
  dirty: boolean[];
  accountRefresh: number;
}

// Stands in for the shell: an open request that the workspace consumes, and
// the remembered job of the mode that it reports.
function ShellHarness({ mode, job, page, spy }: { mode: OcrMode; job: string | null; page: number | null; spy: ShellSpy }) {
  const [request, setRequest] = useState({ job, page });
  const [remembered, setRemembered] = useState<string | null>(null);
  return (
    <Workspace
      mode={mode}
      jobId={request.job ?? remembered}
      openPage={request.page}
      onToast={spy.toast}
      onConsume={() => {
        spy.consumed += 1;
        setRequest({ job: null, page: null });
      }}
      onJobId={(id) => {
        spy.jobIds.push(id);
        setRemembered(id);
      }}
      onJobGone={(id) => {
        if (id !== remembered) return false;
        setRemembered(null);
        return true;
      }}
      onDirtyChange={(dirty) => spy.dirty.push(dirty)}
      onAccountRefresh={() => {
        spy.accountRefresh += 1;
      }}
    />
  );
}

function open(options: { mode?: OcrMode; job?: string | null; page?: number | null } = {}) {
  const spy: ShellSpy = { toast: vi.fn(), jobIds: [], consumed: 0, dirty: [], accountRefresh: 0 };
  const view = render(<ShellHarness mode={options.mode ?? "tibetan"} job={options.job ?? null} page={options.page ?? null} spy={spy} />);
  return { spy, view };
}

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.reply("list_books", []);
  bridge.fail("page_image", "页面图片不存在");
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("submitting files", () => {
  it("submits one file after the other, opens the first job and tells of the failed one", async () => {
    const submit = bridge.defer("submit_job");
    const first = jobFixture({ id: "job_a", state: "queued", pageStates: ["queued", "queued"] });
    bridge.reply("get_job", first);
    const { spy } = open();
    // The shell's drop zone hands over the paths from the open dialog.
    bridge.reply("shell:dialog.open", ["/in/a.pdf", "/in/b.pdf", "/in/c.png"]);
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await tick();
    expect(screen.getByText("正在提交…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "选择文件" })).toBeDisabled();
    expect(bridge.count("submit_job")).toBe(1);
    await act(async () => submit.resolve({ id: "job_a" }));
    expect(bridge.count("submit_job")).toBe(2);
    await act(async () => submit.reject("文件不存在：/in/b.pdf"));
    await act(async () => submit.resolve({ id: "job_c" }));
    await tick();
    expect(bridge.callsOf("submit_job")).toEqual([
      { args: { path: "/in/a.pdf", name: null, mode: "tibetan" } },
      { args: { path: "/in/b.pdf", name: null, mode: "tibetan" } },
      { args: { path: "/in/c.png", name: null, mode: "tibetan" } },
    ]);
    expect(bridge.callsOf("get_job")).toEqual([{ id: "job_a" }]);
    expect(spy.toast.mock.calls.map((c) => c[0])).toEqual(["已排队 2 个任务，正在识别第一个", "1 个文件未能提交"]);
    expect(spy.jobIds).toEqual(["job_a"]);
    expect(screen.getByText("dpe-cha.pdf")).toBeInTheDocument();
    expect(screen.getByText("正在转图…")).toBeInTheDocument();
  });

  it("shows one line per file when every file fails and enables the drop zone again", async () => {
    bridge.on("submit_job", ({ args }) => {
      throw `文件不存在：${(args as { path: string }).path}`;
    });
    bridge.reply("shell:dialog.open", ["/in/a.pdf", "C:\\in\\b.pdf"]);
    const { view } = open({ mode: "books" });
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await tick();
    const line = view.container.querySelector(".workspace-error");
    expect(line?.textContent).toBe("a.pdf：文件不存在：/in/a.pdf\nb.pdf：文件不存在：C:\\in\\b.pdf");
    expect(bridge.count("get_job")).toBe(0);
    expect(screen.getByRole("button", { name: "选择文件" })).toBeEnabled();
    expect(screen.getByText("拖入书页图片或 PDF，可一次多个")).toBeInTheDocument();
  });
});

describe("opening a job", () => {
  it.each([
    [5, 6, "5"],
    [9, 4, "1"],
  ])("asked for page %i of a %i-page job shows page %s and stays there", async (page, count, shown) => {
    const pages = Array.from({ length: count }, (_, i) => pageFixture(i + 1));
    bridge.reply("get_job", jobFixture({ pages, totalPages: count, donePages: count }));
    const { spy } = open({ job: "job_1", page });
    await tick();
    expect(spy.consumed).toBe(1);
    expect(spy.jobIds).toEqual(["job_1"]);
    expect(screen.getByLabelText("页码")).toHaveValue(shown);
    // Consuming the request hands back the remembered job: no reload, no move.
    expect(bridge.count("get_job")).toBe(1);
    expect(screen.getByRole("heading", { name: `第 ${shown} 页` })).toBeInTheDocument();
  });

  it("shows the failure of an open and still consumes the request", async () => {
    bridge.fail("get_job", "任务不存在");
    const { spy } = open({ job: "job_gone" });
    await tick();
    expect(screen.getByText("任务不存在")).toHaveClass("fail-text");
    expect(spy.consumed).toBe(1);
    expect(spy.jobIds).toEqual([]);
  });

  it("drops the answer of an open that arrives after the workspace was left", async () => {
    const pending = bridge.defer("get_job");
    const { spy, view } = open({ job: "job_1" });
    view.unmount();
    await act(async () => pending.resolve(jobFixture()));
    expect(spy.jobIds).toEqual([]);
    // The shell dropped the request when the view changed; a late consume
    // would drop the request of the screen shown since.
    expect(spy.consumed).toBe(0);
  });

  it("drops the answer of an open overtaken by another request, and still consumes", async () => {
    const pending = bridge.defer("get_job");
    const spy: ShellSpy = { toast: vi.fn(), jobIds: [], consumed: 0, dirty: [], accountRefresh: 0 };
    const props = {
      mode: "tibetan" as const,
      openPage: null,
      onToast: spy.toast,
      onConsume: () => void (spy.consumed += 1),
      onJobId: (id: string | null) => void spy.jobIds.push(id),
      onJobGone: () => false,
      onDirtyChange: () => {},
      onAccountRefresh: () => {},
    };
    const view = render(<Workspace {...props} jobId="job_old" />);
    view.rerender(<Workspace {...props} jobId="job_new" />);
    await act(async () => pending.resolve(jobFixture({ id: "job_old", name: "old.pdf" })));
    await act(async () => pending.resolve(jobFixture({ id: "job_new", name: "new.pdf" })));
    expect(spy.jobIds).toEqual(["job_new"]);
    expect(spy.consumed).toBe(2);
    expect(screen.getByText("new.pdf")).toBeInTheDocument();
  });

  it("reopens the newest job of the mode, or says there is none", async () => {
    bridge.reply("list_jobs", [
      { id: "job_w", mode: "tibetan" },
      { id: "job_b", mode: "books" },
    ]);
    bridge.reply("get_job", jobFixture({ id: "job_b", mode: "books" }));
    const { spy } = open({ mode: "books" });
    fireEvent.click(screen.getByRole("button", { name: "打开最近一次" }));
    await tick();
    expect(bridge.callsOf("get_job")).toEqual([{ id: "job_b" }]);
    expect(spy.jobIds).toEqual(["job_b"]);

    bridge.reply("list_jobs", [{ id: "job_w", mode: "tibetan" }]);
    const other = open({ mode: "books" });
    fireEvent.click(other.view.getAllByRole("button", { name: "打开最近一次" }).at(-1)!);
    await tick();
    expect(other.spy.toast).toHaveBeenCalledWith("还没有「藏文书籍（混合排版）」的识别记录");
  });
});

describe("jobs under way, on the home", () => {
  const RESUMED = "上次运行被中断，已重新排队";
  const summary = (over: Partial<JobSummary>): JobSummary => ({
    id: "job_r", name: "resumed.pdf", kind: "pdf", mode: "tibetan", state: "queued", totalPages: 4, donePages: 1,
    progress: 0.25, createdAt: "2026-12-13T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z", error: RESUMED, ...over,
  });
  const underWay = () => screen.queryByRole("region", { name: "进行中的任务" });

  it("lists the mode's queued and running jobs above the drop zone, a resume note as information, and opens one", async () => {
    bridge.reply("list_jobs", [
      summary({}),
      summary({ id: "job_run", name: "running.pdf", state: "running", error: null }),
      summary({ id: "job_done", name: "done.pdf", state: "done", error: null }),
      summary({ id: "job_b", name: "book.pdf", mode: "books", state: "running", error: null }),
    ]);
    const resumed = jobFixture({ id: "job_r", name: "resumed.pdf", state: "queued", error: RESUMED, pageStates: ["done", "queued"] });
    bridge.reply("get_job", resumed);
    const { spy } = open();
    await tick();
    const rows = within(underWay()!).getAllByRole("listitem");
    expect(rows.map((row) => within(row).getByText(/\.pdf$/).textContent)).toEqual(["resumed.pdf", "running.pdf"]);
    expect(within(rows[0]).getByText("排队中")).toBeInTheDocument();
    expect(within(rows[0]).getByText(RESUMED)).toHaveClass("info-text");
    expect(within(rows[0]).getByText(RESUMED)).not.toHaveClass("fail-text");
    expect(screen.getByText("拖入经页图片或 PDF，可一次多个")).toBeInTheDocument();

    fireEvent.click(within(rows[0]).getByRole("button", { name: "打开" }));
    await tick();
    expect(bridge.callsOf("get_job")).toEqual([{ id: "job_r" }]);
    expect(spy.jobIds).toEqual(["job_r"]);
    // On the proofing screen the note is information too.
    expect(screen.getByText(RESUMED)).toHaveClass("info-text");
  });

  it("follows the list while a job is under way and stops once none is", async () => {
    bridge.reply("list_jobs", [summary({ state: "running", error: null })]);
    open();
    await tick();
    expect(underWay()).not.toBeNull();
    await tick(1500);
    expect(bridge.count("list_jobs")).toBe(2);
    bridge.reply("list_jobs", [summary({ state: "done", error: null })]);
    await tick(1500);
    expect(underWay()).toBeNull();
    await tick(4500);
    expect(bridge.count("list_jobs")).toBe(3);
  });

  it("shows the resume note of a job still without pages as information", async () => {
    bridge.reply("list_jobs", []);
    bridge.reply("get_job", jobFixture({ state: "queued", error: RESUMED, pages: [], totalPages: 0, donePages: 0 }));
    open({ job: "job_1" });
    await tick();
    expect(screen.getByText(RESUMED)).toHaveClass("info-text");
  });
});

describe("polling", () => {
  it("polls a running job every 1,500 ms with the account, and stops once it is done", async () => {
    let state: JobRecord["state"] = "running";
    bridge.on("get_job", () => jobFixture({ state, pageStates: ["done", state === "done" ? "done" : "running"] }));
    const { spy } = open({ job: "job_1" });
    await tick();
    expect(bridge.count("get_job")).toBe(1);
    await tick(1499);
    expect(bridge.count("poll_job")).toBe(0);
    await tick(1);
    expect(bridge.count("poll_job")).toBe(1);
    expect(spy.accountRefresh).toBe(1);
    await tick(1500);
    expect(bridge.count("poll_job")).toBe(2);
    state = "done";
    await tick(1500);
    expect(bridge.count("poll_job")).toBe(3);
    expect(screen.getByText("已完成")).toBeInTheDocument();
    // Three ticks and one more call at the change to done.
    expect(spy.accountRefresh).toBe(4);
    await tick(6000);
    expect(bridge.count("poll_job")).toBe(3);
    expect(bridge.count("get_job")).toBe(1);
    expect(spy.accountRefresh).toBe(4);
    // Each poll names the version of the copy it holds.
    expect(bridge.callsOf("poll_job").map((call) => call.version)).toEqual([null, 1, 2]);
  });

  it("drops a poll answer that arrives after another job was opened", async () => {
    bridge.reply("get_job", jobFixture({ state: "running", name: "first.pdf", pageStates: ["running"] }));
    open({ job: "job_1" });
    await tick();
    const poll = bridge.defer("poll_job");
    await tick(1500);
    expect(poll.pending).toBe(1);
    bridge.reply("list_jobs", [{ id: "job_2", mode: "tibetan" }]);
    bridge.reply("get_job", jobFixture({ id: "job_2", name: "second.pdf" }));
    fireEvent.click(screen.getByRole("button", { name: "识别新文件" }));
    fireEvent.click(screen.getByRole("button", { name: "打开最近一次" }));
    await tick();
    expect(screen.getByText("second.pdf")).toBeInTheDocument();
    await act(async () =>
      poll.resolve({ version: 1, job: jobFixture({ state: "running", name: "first.pdf", pageStates: ["running"] }) }),
    );
    expect(screen.getByText("second.pdf")).toBeInTheDocument();
    expect(screen.queryByText("first.pdf")).toBeNull();
  });
});

describe("typing while the job runs", () => {
  it("applies the polls' answers only once typing pauses", async () => {
    let donePages = 1;
    bridge.on("get_job", () => {
      const job = jobFixture({ state: "running", pageStates: ["done", "running", "queued"] });
      job.pages[0].lines = [{ id: "l1", text: "ཀ་ཁ་" }, { id: "l2", text: "ག་ང་" }];
      return { ...job, donePages };
    });
    open({ job: "job_1" });
    await tick();
    const count = () => document.querySelector(".proofing-progress-count")?.textContent;
    expect(count()).toBe("1/3 页");
    fireEvent.click(document.querySelector('[data-block="l1"]')!);
    const area = screen.getByRole("textbox", { name: "第 1 页第 1 块" });

    donePages = 2;
    // A key every 200 ms over three polls.
    for (let key = 1; key <= 25; key++) {
      fireEvent.input(area, { target: { value: "ཀ་ཁ་" + "ཀ".repeat(key) } });
      await tick(200);
    }
    expect(bridge.count("poll_job")).toBe(3);
    expect(count()).toBe("1/3 页");
    expect(area).toHaveValue("ཀ་ཁ་" + "ཀ".repeat(25));

    await tick(TYPING_QUIET_MS);
    expect(count()).toBe("2/3 页");
    expect(screen.getByRole("textbox", { name: "第 1 页第 1 块" })).toHaveValue("ཀ་ཁ་" + "ཀ".repeat(25));
  });
});

describe("saving while polling", () => {
  it("keeps one save in flight and never lets an older text replace a newer correction", async () => {
    const queued = jobFixture({ state: "queued", pageStates: ["done", "queued"] });
    queued.pages[0].text = "ཀ";
    bridge.reply("get_job", queued);
    const saves = bridge.defer("save_page_text");
    open({ job: "job_1" });
    await tick();
    const area = screen.getByRole("textbox", { name: "第 1 页识别文本" });

    fireEvent.change(area, { target: { value: "ཀཁ" } });
    await tick(800);
    expect(bridge.callsOf("save_page_text")).toEqual([{ id: "job_1", page: 1, text: "ཀཁ" }]);
    // A poll goes out while the save is in flight; the program reads the old text.
    const polls = bridge.defer("poll_job");
    await tick(700);
    expect(polls.pending).toBe(1);
    fireEvent.change(area, { target: { value: "ཀཁག" } });
    fireEvent.blur(area);
    expect(bridge.count("save_page_text")).toBe(1);

    const saved = (text: string) => {
      const record = structuredClone(queued);
      record.pages[0].text = text;
      return record;
    };
    await act(async () => saves.resolve(saved("ཀཁ")));
    expect(bridge.callsOf("save_page_text")[1]).toEqual({ id: "job_1", page: 1, text: "ཀཁག" });
    await act(async () => saves.resolve(saved("ཀཁག")));
    expect(screen.getByText("本页文本")).toBeInTheDocument();
    // The poll answer read before the saves arrives last and is dropped.
    await act(async () => polls.resolve({ version: 1, job: saved("ཀ") }));
    expect(area).toHaveValue("ཀཁག");
    // A poll sent after the save was applied is taken again.
    await tick(1500);
    await act(async () => polls.resolve({ version: 2, job: saved("ཀཁག ཤ") }));
    expect(area).toHaveValue("ཀཁག ཤ");
  });
});

describe("job actions", () => {
  it.each([
    ["取消", "cancel_job", "取消失败：任务属于其他用户"],
    ["重试", "retry_job", "重试失败：任务属于其他用户"],
  ])("%s shows its failure prefix", async (label, command, notice) => {
    bridge.reply("get_job", jobFixture({ state: label === "取消" ? "running" : "failed", pageStates: ["done", "failed"] }));
    bridge.fail(command, "任务属于其他用户");
    const { spy } = open({ job: "job_1" });
    await tick();
    fireEvent.click(screen.getByRole("button", { name: label }));
    await tick();
    expect(spy.toast).toHaveBeenLastCalledWith(notice);
  });

  it("cancels, then reloads the job", async () => {
    let state: JobRecord["state"] = "running";
    bridge.on("get_job", () => jobFixture({ state, pageStates: ["done", state] }));
    bridge.on("cancel_job", () => {
      state = "cancelled";
      return {};
    });
    const { spy } = open({ job: "job_1" });
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await tick();
    expect(spy.toast).toHaveBeenCalledWith("已取消");
    expect(screen.getByText("已取消", { selector: ".badge" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
  });

  it("retries one page with its notice, and a failed reload after it with the retry prefix", async () => {
    bridge.reply("get_job", jobFixture({ pageStates: ["done", "failed"] }));
    const retry = bridge.defer("retry_page");
    const { spy } = open({ job: "job_1", page: 2 });
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "重试本页" }));
    expect(screen.getByRole("button", { name: "排队中…" })).toBeDisabled();
    bridge.fail("get_job", "任务不存在");
    await act(async () => retry.resolve({}));
    expect(bridge.callsOf("retry_page")).toEqual([{ id: "job_1", index: 2 }]);
    expect(spy.toast.mock.calls.map((c) => c[0])).toEqual(["第 2 页已重新排队", "重试失败：任务不存在"]);
    expect(screen.getByRole("button", { name: "重试本页" })).toBeEnabled();
  });

  it("asks before reading again a page the user corrected; declining sends nothing", async () => {
    const job = jobFixture({ pageStates: ["done", "failed"] });
    job.pages[1] = { ...job.pages[1], text: "typed by hand", edited: true };
    bridge.reply("get_job", job).reply("retry_page", {});
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    open({ job: "job_1", page: 2 });
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "重试本页" }));
    await tick();
    expect(confirm).toHaveBeenCalledWith("第 2 页有校对过的内容，重新识别会替换它。确定重试本页？");
    expect(bridge.count("retry_page")).toBe(0);
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole("button", { name: "重试本页" }));
    await tick();
    expect(bridge.callsOf("retry_page")).toEqual([{ id: "job_1", index: 2 }]);
  });

  it("starts over with a new file and forgets the job", async () => {
    bridge.reply("get_job", jobFixture());
    const { spy } = open({ job: "job_1" });
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "识别新文件" }));
    expect(screen.getByRole("button", { name: "选择文件" })).toBeInTheDocument();
    expect(spy.jobIds.at(-1)).toBeNull();
    expect(spy.dirty.at(-1)).toBe(false);
    await tick();
  });
});

describe("adding the job to a book", () => {
  it("offers the mode's unarchived books and hides the selector once the job is in one", async () => {
    bridge.reply("get_job", jobFixture());
    const books = [
      bookFixture({ id: "book_1", title: "ཆོས་འབྱུང" }),
      bookFixture({ id: "book_2", title: "archived", archivedAt: "2026-12-01T00:00:00Z" }),
      bookFixture({ id: "book_3", title: "books mode", mode: "books" }),
    ];
    bridge.reply("list_books", books);
    bridge.on("attach_jobs", () => {
      bridge.reply("list_books", [{ ...books[0], files: [{ jobId: "job_1" }] }, books[1], books[2]]);
      return books[0];
    });
    const { spy } = open({ job: "job_1" });
    await tick();
    expect(bridge.callsOf("list_books")).toEqual([{ includeArchived: true }, { includeArchived: true }]);
    const select = screen.getByLabelText("加入书库");
    expect([...select.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["加入书库…", "ཆོས་འབྱུང"]);
    fireEvent.change(select, { target: { value: "book_1" } });
    await tick();
    expect(bridge.callsOf("attach_jobs")).toEqual([{ id: "book_1", jobIds: ["job_1"] }]);
    expect(spy.toast).toHaveBeenCalledWith("已加入书库");
    expect(screen.queryByLabelText("加入书库")).toBeNull();
  });

  it("offers no book to a job whose file cannot be read", async () => {
    bridge.reply("get_job", jobFixture({ state: "failed", error: "PDF 已加密", errorKind: "unsupported", pageStates: ["failed"] }));
    bridge.reply("list_books", [bookFixture()]);
    open({ job: "job_1" });
    await tick();
    expect(screen.getAllByRole("button", { name: "识别新文件" }).length).toBeGreaterThan(0);
    expect(screen.queryByLabelText("加入书库")).toBeNull();
  });

  it("shows an attach failure as it comes", async () => {
    bridge.reply("get_job", jobFixture());
    bridge.reply("list_books", [bookFixture()]);
    bridge.fail("attach_jobs", "该文件已在其他书中");
    const { spy } = open({ job: "job_1" });
    await tick();
    const select = screen.getByLabelText("加入书库");
    fireEvent.change(select, { target: { value: "book_1" } });
    await tick();
    expect(spy.toast).toHaveBeenLastCalledWith("该文件已在其他书中");
    expect(select).toHaveValue("");
  });
});
