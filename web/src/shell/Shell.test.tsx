import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { accountFixture, appInfoFixture, updateFixture } from "../test/fixtures";
import { probeScreens, renderShell, settle, startBridge, type Probes } from "../test/renderShell";
import { LIBRARY_UNSAVED_CONFIRM, UNSAVED_CONFIRM } from "../components/unsavedGuard";
import { CLOSE_CONFIRM, LIBRARY_CLOSE_CONFIRM } from "./closeGuard";
import { jobFixture } from "../screens/proofing/testJobs";
import { Workspace } from "../screens/workspace/Workspace";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function status() {
  return document.querySelector(".connection-status") as HTMLElement;
}

function activeEntry() {
  return document.querySelector('.sidebar-link[aria-current="page"]')?.textContent;
}

function toast() {
  return document.querySelector(".toast")?.textContent ?? null;
}

describe("shell start", () => {
  it("sends the engine check, account read, update check, app_info and the layout read together, once each", async () => {
    const bridge = startBridge();
    const ping = bridge.defer("engine_ping");
    renderShell(probeScreens({}));
    // All six are out while the engine has not answered yet.
    expect(bridge.calls.map((c) => c.name).sort()).toEqual(
      ["account_status", "app_info", "check_update", "engine_ping", "engine_status", "get_view_state"].sort(),
    );
    expect(bridge.calls.every((c) => Object.keys(c.args).length === 0)).toBe(true);
    expect(within(status()).getByText("正在连接…")).toBeInTheDocument();
    expect(status().querySelector(".dot")).toHaveClass("dot", { exact: true });

    ping.resolve("pong");
    await settle();
    expect(within(status()).getByText("引擎已连接")).toBeInTheDocument();
    expect(status().querySelector(".dot")).toHaveClass("ok");
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan none");
    expect(activeEntry()).toBe("木刻版（经版）");
  });

  it("shows the engine banner with the failure text, and retry goes back to connecting", async () => {
    const bridge = startBridge();
    bridge.fail("engine_ping", "OCR 引擎进程已退出：exit 1");
    renderShell(probeScreens({}));
    await settle();

    expect(within(status()).getByText("引擎未连接")).toBeInTheDocument();
    expect(status().querySelector(".dot")).toHaveClass("bad");
    const banner = document.querySelector(".engine-banner")!;
    expect(banner).toHaveTextContent("引擎未连接");
    expect(banner).toHaveTextContent("OCR 引擎进程已退出：exit 1");

    const ping = bridge.defer("engine_ping");
    fireEvent.click(within(banner as HTMLElement).getByRole("button", { name: "重新连接" }));
    expect(within(status()).getByText("正在连接…")).toBeInTheDocument();
    expect(document.querySelector(".engine-banner")).toBeNull();
    expect(bridge.count("engine_ping")).toBe(2);
    expect(bridge.count("engine_status")).toBe(2);

    ping.resolve("pong");
    await settle();
    expect(within(status()).getByText("引擎已连接")).toBeInTheDocument();
    expect(document.querySelector(".engine-banner")).toBeNull();
  });

  it("lists unavailable engines except the local one, and keeps them when a later status fails", async () => {
    const bridge = startBridge();
    bridge.fail("engine_ping", "OCR 引擎响应超时");
    bridge.reply("engine_status", {
      local: { available: false, reason: "缺少模型" },
      remote: { available: false, reason: "未连接账户" },
      gpu: { available: false },
      fine: { available: true },
    });
    renderShell(probeScreens({}));
    await settle();
    const lines = () => [...document.querySelectorAll(".engines-unavailable p")].map((p) => p.textContent);
    expect(lines()).toEqual(["remote：未连接账户", "gpu：引擎不可用"]);

    bridge.fail("engine_status", "OCR 引擎响应超时");
    fireEvent.click(screen.getByRole("button", { name: "重新连接" }));
    await settle();
    expect(lines()).toEqual(["remote：未连接账户", "gpu：引擎不可用"]);
  });

  it("ignores a failing account read and update check without a notice", async () => {
    const bridge = startBridge();
    bridge.fail("account_status", "无法保存设置：disk full");
    bridge.fail("check_update", "无法读取更新清单：offline");
    renderShell(probeScreens({}));
    await settle();
    expect(toast()).toBeNull();
    expect(document.querySelector(".update-hint")).toBeNull();
  });
});

describe("account watcher", () => {
  const A = "a".repeat(32);
  const B = "b".repeat(32);

  it.each([
    // [first status, next status, notice expected]
    ["connected first, same again", A, A, null],
    ["nothing first, nothing again", null, null, null],
    ["first key connected", null, A, "账户已切换；本机历史记录仍保留"],
    ["another key", A, B, "账户已切换；本机历史记录仍保留"],
    ["key cleared", A, null, "账户已断开；本机历史记录仍保留"],
  ] as const)("%s", async (_name, first, next, notice) => {
    const bridge = startBridge();
    bridge.reply("account_status", accountFixture(first));
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    expect(toast()).toBeNull(); // the first status never gives a notice

    act(() => probes.workspace!.onJobId("job_1"));
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    bridge.reply("account_status", accountFixture(next));
    act(() => probes.history!.onOpen("job_2", "books"));
    // Back in a workspace (books), with job_2 open and job_1 remembered for tibetan.
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace books job_2");
    act(() => probes.workspace!.onAccountRefresh());
    await settle();

    expect(toast()).toBe(notice);
    if (notice) {
      // Open request and remembered jobs are dropped; the view is tibetan.
      expect(activeEntry()).toBe("木刻版（经版）");
      expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan none");
    } else {
      expect(screen.getByTestId("screen")).toHaveTextContent("workspace books job_2");
    }
  });

  it("keeps the account view when the account screen hands over a new key", async () => {
    startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "账户" }));
    act(() => probes.account!.onAccount(accountFixture(A)));
    expect(toast()).toBe("账户已切换；本机历史记录仍保留");
    expect(activeEntry()).toBe("账户");
  });

  it("asks before dropping unsaved edits; a decline keeps everything and is not asked again", async () => {
    const bridge = startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    act(() => {
      probes.workspace!.onJobId("job_1");
      probes.workspace!.onDirtyChange(true);
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    bridge.reply("account_status", accountFixture(A));
    act(() => probes.workspace!.onAccountRefresh());
    await settle();

    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm).toHaveBeenCalledWith(UNSAVED_CONFIRM);
    expect(bridge.count("account_status")).toBe(3); // start, refresh, the re-read after the decline
    expect(toast()).toBeNull();
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan job_1");

    // Polling goes on while the edits stay unsaved: no further question.
    act(() => probes.workspace!.onAccountRefresh());
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);

    // Once the edits are saved, the status is read again and the change applies.
    act(() => probes.workspace!.onDirtyChange(false));
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(toast()).toBe("账户已切换；本机历史记录仍保留");
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan none");
  });
});

describe("notice", () => {
  it("replaces the shown text at once and restarts the time", async () => {
    vi.useFakeTimers();
    startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });

    act(() => probes.workspace!.onToast("已取消"));
    expect(screen.getByRole("status")).toHaveTextContent("已取消");
    act(() => vi.advanceTimersByTime(2000));
    act(() => probes.workspace!.onToast("已重新排队"));
    expect(document.querySelectorAll(".toast")).toHaveLength(1);
    expect(toast()).toBe("已重新排队");
    act(() => vi.advanceTimersByTime(2599));
    expect(toast()).toBe("已重新排队");
    act(() => vi.advanceTimersByTime(1));
    expect(toast()).toBeNull();

    act(() => probes.workspace!.onToast("自定", 500));
    act(() => vi.advanceTimersByTime(500));
    expect(toast()).toBeNull();
  });
});

describe("update", () => {
  async function onSettings() {
    const bridge = startBridge();
    bridge.reply("check_update", updateFixture());
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    return { bridge, probes };
  }

  it("offers the update in the sidebar until the settings view is shown", async () => {
    await onSettings();
    const hint = document.querySelector(".update-hint")!;
    expect(hint).toHaveTextContent("有新版本 0.2.0，到设置里更新");
    fireEvent.click(hint);
    expect(activeEntry()).toBe("设置");
    expect(document.querySelector(".update-hint")).toBeNull();
  });

  it("starts one download for a double click, follows progress, and a stop ends it without a notice", async () => {
    const { bridge, probes } = await onSettings();
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    const install = bridge.defer("install_update");

    act(() => {
      probes.settings!.onStartUpdate();
      probes.settings!.onStartUpdate();
    });
    expect(bridge.count("install_update")).toBe(1);
    expect(probes.settings!.updating).toBe(true);
    expect(probes.settings!.updateHint).toBe("正在下载…");
    expect(bridge.listenerCount("update-progress")).toBe(1);
    expect(document.querySelector(".update-footer")).toHaveTextContent("正在下载 0.2.0");

    act(() => bridge.emit("update-progress", { hint: "正在下载安装包…", percent: 37 }));
    expect(probes.settings!.updateHint).toBe("正在下载安装包…");
    expect(probes.settings!.updatePercent).toBe(37);

    // A check on demand is refused while updating.
    act(() => probes.settings!.onCheckUpdate());
    expect(bridge.count("check_update")).toBe(1);

    fireEvent.click(within(document.querySelector(".update-footer") as HTMLElement).getByRole("button", { name: "停止" }));
    expect(bridge.callsOf("cancel_update")).toEqual([{}]);
    install.reject("已停止下载");
    await settle();
    expect(document.querySelector(".update-footer")).toBeNull();
    expect(probes.settings!.updating).toBe(false);
    expect(probes.settings!.update?.available).toBe(true);
    expect(toast()).toBeNull();
    expect(bridge.listenerCount("update-progress")).toBe(0);

    // Another failure is shown; then a new start is possible again.
    bridge.fail("install_update", "安装包校验失败，已拒绝打开");
    act(() => probes.settings!.onStartUpdate());
    await settle();
    expect(toast()).toBe("安装包校验失败，已拒绝打开");
    expect(bridge.count("install_update")).toBe(2);
  });

  it("stays installing at 100 % after success, also when the progress event cannot be subscribed", async () => {
    const { bridge, probes } = await onSettings();
    bridge.refuseListen("update-progress");
    bridge.reply("install_update", "/tmp/kelsa-update/Kelsa.dmg");
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    act(() => probes.settings!.onStartUpdate());
    await settle();
    expect(probes.settings!.updating).toBe(true);
    expect(probes.settings!.updateHint).toBe("正在安装，完成后会重新打开。");
    expect(probes.settings!.updatePercent).toBe(100);
    act(() => probes.settings!.onStartUpdate());
    expect(bridge.count("install_update")).toBe(1);
  });

  it.each([
    [updateFixture(), "发现新版本 0.2.0"],
    [updateFixture({ available: false, latest: "0.1.9" }), "已是最新版本"],
  ])("a check on demand tells the result (%#)", async (answer, notice) => {
    const { bridge, probes } = await onSettings();
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    const check = bridge.defer("check_update");
    act(() => {
      probes.settings!.onCheckUpdate();
      probes.settings!.onCheckUpdate();
    });
    expect(probes.settings!.checking).toBe(true);
    expect(bridge.count("check_update")).toBe(2); // the silent one at start, then one
    check.resolve(answer);
    await settle();
    expect(toast()).toBe(notice);
    expect(probes.settings!.checking).toBe(false);
    expect(probes.settings!.update).toEqual(answer);
  });

  it("a failed check on demand shows its text", async () => {
    const { bridge, probes } = await onSettings();
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    bridge.fail("check_update", "更新清单返回 503");
    act(() => probes.settings!.onCheckUpdate());
    await settle();
    expect(toast()).toBe("更新清单返回 503");
  });
});

describe("navigation", () => {
  it("asks before leaving a workspace with unsaved edits; the current entry asks nothing", async () => {
    startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    act(() => probes.workspace!.onDirtyChange(true));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);

    fireEvent.click(screen.getByRole("button", { name: "木刻版（经版）" }));
    expect(confirm).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    expect(confirm).toHaveBeenCalledWith(UNSAVED_CONFIRM);
    expect(activeEntry()).toBe("木刻版（经版）");

    confirm.mockReturnValue(true);
    // The answer comes as the dialog's promise.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "历史" })));
    expect(activeEntry()).toBe("历史");

    // The flag was cleared on leaving: other views go without a question.
    confirm.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "藏文书籍（混合排版）" }));
    fireEvent.click(screen.getByRole("button", { name: "指南" }));
    expect(confirm).not.toHaveBeenCalled();
  });

  it("hands an opened job to its workspace until consumed, then falls back to the remembered job", async () => {
    startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    act(() => probes.workspace!.onJobId("job_old"));
    fireEvent.click(screen.getByRole("button", { name: "电子书" }));
    act(() => probes.ebook!.onOpen("job_new", "tibetan", 4));
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan job_new 4");
    act(() => probes.workspace!.onConsume());
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan job_old -");
  });

  it("forgets a remembered job once it is gone: every return shows the workspace's home", async () => {
    const bridge = startBridge();
    bridge
      .reply("list_books", [])
      .fail("page_image", "页面图片不存在")
      .reply("list_jobs", [{ id: "job_1", mode: "tibetan" }])
      .reply("get_job", jobFixture());
    renderShell(probeScreens({}, { tibetan: Workspace }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "打开最近一次" }));
    await settle();
    expect(document.querySelector(".proofing")).not.toBeNull();

    // Deleted from the history meanwhile.
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    bridge.fail("get_job", "任务不存在");
    for (let visit = 0; visit < 2; visit++) {
      fireEvent.click(screen.getByRole("button", { name: "木刻版（经版）" }));
      await settle();
      expect(screen.getByRole("button", { name: "选择文件" })).toBeInTheDocument();
      expect(screen.queryByText("任务不存在")).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "历史" }));
    }
    expect(bridge.count("get_job")).toBe(2);
  });

  it("keeps the open job when the guard is declined", async () => {
    startBridge();
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    const history = probes.history!;
    act(() => probes.history!.onOpen("job_1", "books"));
    act(() => probes.workspace!.onDirtyChange(true));
    vi.spyOn(window, "confirm").mockReturnValue(false);
    act(() => history.onOpen("job_2", "books"));
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace books job_1");
  });
});

describe("error boundary", () => {
  it("draws the error card in place of the interface; retry redraws with the shell's state kept", async () => {
    const bridge = startBridge();
    bridge.reply("check_update", updateFixture());
    const probes: Probes = {};
    let broken = true;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    renderShell(
      probeScreens(probes, {
        history: () => {
          if (broken) throw new Error("history exploded <b>not markup</b>");
          return <p data-testid="screen">history</p>;
        },
      }),
    );
    await settle();
    act(() => probes.workspace!.onJobId("job_7"));
    fireEvent.click(screen.getByRole("button", { name: "历史" }));

    const card = screen.getByRole("alert");
    expect(card).toHaveClass("card");
    expect(within(card).getByRole("heading", { level: 1 })).toHaveTextContent("界面出错");
    expect(card).toHaveTextContent("识别任务还在。下面是出错位置，点重试会重新绘制界面。");
    expect(card.querySelector("pre")!.textContent).toBe("history exploded <b>not markup</b>");
    expect(card.querySelector("b")).toBeNull();
    expect(document.querySelector(".topbar")).toBeNull();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(error.mock.calls.some((call) => call[0] === "ui_crash")).toBe(true);

    broken = false;
    fireEvent.click(within(card).getByRole("button", { name: "重试" }));
    expect(screen.getByTestId("screen")).toHaveTextContent("history");
    expect(activeEntry()).toBe("历史");
    expect(document.querySelector(".update-hint")).toHaveTextContent("0.2.0");
    fireEvent.click(screen.getByRole("button", { name: "木刻版（经版）" }));
    expect(screen.getByTestId("screen")).toHaveTextContent("workspace tibetan job_7");
  });
});

describe("what the start could not use", () => {
  it("is shown until the user closes it", async () => {
    const notice = "未使用已保存的数据目录 /mnt/ocr：数据目录正在被另一个 Kelsa OCR 使用：/mnt/ocr。本次使用数据目录 /home/me";
    startBridge().reply("app_info", appInfoFixture({ startNotices: [notice] }));
    renderShell(probeScreens({}));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(notice);
    fireEvent.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("includes the models the engine could not load", async () => {
    const notice = "未使用已保存的数据目录 /mnt/ocr：数据目录不存在。本次使用数据目录 /home/me";
    const model = "找行模型（/opt/kelsa/models）已损坏，未能载入：改按规则找行，识别结果会差一些";
    startBridge()
      .reply("app_info", appInfoFixture({ startNotices: [notice] }))
      .reply("engine_status", { local: { available: true, notices: [model] } });
    renderShell(probeScreens({}));
    await settle();
    const lines = [...screen.getByRole("alert").querySelectorAll("p")].map((p) => p.textContent);
    expect(lines).toEqual([notice, model]);
    fireEvent.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows nothing after a start that used everything", async () => {
    startBridge();
    renderShell(probeScreens({}));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("unsaved library edits", () => {
  it("the e-book screen's unsaved edits are asked about on leaving, on opening a job and on closing", async () => {
    const bridge = startBridge().reply("shell:close.answer", null);
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "电子书" }));
    act(() => probes.ebook!.onDirtyChange(true));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);

    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await settle();
    expect(confirm).toHaveBeenLastCalledWith(LIBRARY_UNSAVED_CONFIRM);
    expect(activeEntry()).toBe("电子书");

    act(() => probes.ebook!.onOpen("job_1", "tibetan", 2));
    await settle();
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(activeEntry()).toBe("电子书");

    act(() => bridge.emit("shell:close-requested", {}));
    await settle();
    expect(confirm).toHaveBeenLastCalledWith(LIBRARY_CLOSE_CONFIRM);
    expect(bridge.callsOf("shell:close.answer")).toEqual([{ answer: "asking" }, { answer: "stay" }]);

    // Saved: nothing is asked any more.
    act(() => probes.ebook!.onDirtyChange(false));
    confirm.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "历史" }));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(activeEntry()).toBe("历史");
  });
});

describe("closing the window", () => {
  afterEach(() => vi.restoreAllMocks());

  it("closes at once without unsaved edits", async () => {
    const bridge = startBridge().reply("shell:close.answer", null);
    const confirm = vi.spyOn(window, "confirm");
    renderShell(probeScreens({}));
    await settle();
    act(() => bridge.emit("shell:close-requested", {}));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(bridge.callsOf("shell:close.answer")).toEqual([{ answer: "close" }]);
  });

  it.each([
    [true, "close"],
    [false, "stay"],
  ] as const)("with unsaved edits says it asks, asks, and answers (confirmed: %s)", async (confirmed, answer) => {
    const bridge = startBridge().reply("shell:close.answer", null);
    const probes: Probes = {};
    renderShell(probeScreens(probes));
    await settle();
    act(() => probes.workspace!.onDirtyChange(true));
    const confirm = vi.spyOn(window, "confirm").mockImplementation(() => {
      // The window was told before the question, so that it waits for the person.
      expect(bridge.callsOf("shell:close.answer")).toEqual([{ answer: "asking" }]);
      return confirmed;
    });
    act(() => bridge.emit("shell:close-requested", {}));
    await settle();
    expect(confirm).toHaveBeenCalledWith(CLOSE_CONFIRM);
    expect(bridge.callsOf("shell:close.answer")).toEqual([{ answer: "asking" }, { answer }]);
  });
});
