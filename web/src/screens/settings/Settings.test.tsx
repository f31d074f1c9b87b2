import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { AppInfo, UpdateStatus } from "../../api/types";
import { I18nProvider } from "../../i18n/I18nProvider";
import type { SettingsProps } from "../../shell/screenProps";
import { appInfoFixture, updateFixture } from "../../test/fixtures";
import { Settings } from "./Settings";

let bridge: FakeBridge;
let info: AppInfo;

const settle = () => act(async () => {
  for (let i = 0; i < 6; i += 1) await Promise.resolve();
});

function shellProps(over: Partial<SettingsProps> = {}): SettingsProps {
  return {
    onToast: vi.fn(),
    update: null,
    updating: false,
    updateHint: "",
    updatePercent: 0,
    checking: false,
    onStartUpdate: vi.fn(),
    onStopUpdate: vi.fn(),
    onCheckUpdate: vi.fn(),
    ...over,
  };
}

async function open(over: Partial<SettingsProps> = {}) {
  const props = shellProps(over);
  const view = render(
    <I18nProvider>
      <Settings {...props} />
    </I18nProvider>,
  );
  await settle();
  return { props, view };
}

const limitField = () => screen.getByRole("spinbutton", { name: "单个任务最大页数" });
const save = () => screen.getByRole("button", { name: "保存" });
const banner = () => screen.queryByRole("alert")?.textContent ?? null;

beforeEach(() => {
  info = appInfoFixture({ maxPages: 30 });
  bridge = installFakeBridge();
  bridge
    .on("app_info", () => structuredClone(info))
    .reply("engine_status", { local: { available: true } })
    .on("set_max_pages", ({ maxPages }) => ({ ...info, maxPages }))
    .on("set_locale", ({ locale }) => ({ ...info, locale }));
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("page limit", () => {
  it("starts from the saved limit and shows the paths", async () => {
    await open();
    expect(limitField()).toHaveValue(30);
    expect(screen.getByText("/data/jobs")).toBeInTheDocument();
    expect(screen.getByText("/data/settings.json")).toBeInTheDocument();
    expect(screen.getAllByText("—")).toHaveLength(1); // no models folder
  });

  it.each([
    ["", null],
    ["007", 7],
    ["9007199254740991", 9007199254740991],
  ])("saving %j sends %j, tells so and keeps the text typed", async (text, sent) => {
    const { props } = await open();
    fireEvent.change(limitField(), { target: { value: text } });
    fireEvent.click(save());
    await settle();
    expect(bridge.callsOf("set_max_pages")).toEqual([{ maxPages: sent }]);
    expect(props.onToast).toHaveBeenCalledWith("页数限制已保存");
    expect((limitField() as HTMLInputElement).value).toBe(text);
  });

  it.each(["0", "-3", "2.5", "9007199254740992"])("refuses %j on the page and sends nothing", async (text) => {
    await open();
    fireEvent.change(limitField(), { target: { value: text } });
    fireEvent.click(save());
    await settle();
    expect(banner()).toBe("请输入正整数页数，或留空表示不限页数");
    expect(bridge.count("set_max_pages")).toBe(0);
  });

  it("a field the web view cannot read as a number saves no limit", async () => {
    await open();
    fireEvent.change(limitField(), { target: { value: "abc" } });
    fireEvent.click(save());
    await settle();
    expect(bridge.callsOf("set_max_pages")).toEqual([{ maxPages: null }]);
  });

  it("a failed save shows the program's text; the next save clears it at its start", async () => {
    bridge.fail("set_max_pages", "无法保存设置：磁盘已满");
    await open();
    fireEvent.click(save());
    await settle();
    expect(banner()).toBe("无法保存设置：磁盘已满");
    const pending = bridge.defer("set_max_pages");
    fireEvent.click(save());
    expect(banner()).toBeNull();
    expect(save()).toBeDisabled();
    fireEvent.click(save());
    expect(pending.pending).toBe(1);
    pending.resolve(info);
    await settle();
    expect(save()).toBeEnabled();
  });
});

describe("interface language", () => {
  it("clicking the current language sends nothing", async () => {
    await open();
    fireEvent.click(screen.getByRole("radio", { name: /简体中文/ }));
    await settle();
    expect(bridge.count("set_locale")).toBe(0);
  });

  it("switching replaces an unsaved limit with the saved one and turns the page Tibetan", async () => {
    await open();
    fireEvent.change(limitField(), { target: { value: "99" } });
    fireEvent.click(screen.getByRole("radio", { name: /བོད་ཡིག/ }));
    await settle();
    expect(bridge.callsOf("set_locale")).toEqual([{ locale: "bo" }]);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("སྒྲིག་འགོད།");
    expect(screen.getByRole("radio", { name: /བོད་ཡིག/ })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("spinbutton", { name: "ལས་འགན་རེའི་ཤོག་ངོས་ཚད།" })).toHaveValue(30);
  });

  it("a failed switch keeps the language and shows the text", async () => {
    bridge.fail("set_locale", "无法保存设置：只读");
    await open();
    fireEvent.click(screen.getByRole("radio", { name: /བོད་ཡིག/ }));
    await settle();
    expect(banner()).toBe("无法保存设置：只读");
    expect(screen.getByRole("radio", { name: /简体中文/ })).toHaveAttribute("aria-checked", "true");
  });
});

describe("engine mode", () => {
  const local = () => screen.getByRole("radio", { name: "离线藏文" });
  const remote = () => screen.getByRole("radio", { name: /^远程 GPU/ });

  it("before the engine answers the local choice is disabled and the line is checking", async () => {
    bridge.defer("engine_status");
    await open();
    expect(local()).toBeDisabled();
    expect(screen.getByText("正在检测本地引擎…")).toBeInTheDocument();
  });

  it("an engine that cannot start shows its failure instead of checking for ever", async () => {
    bridge.fail("engine_status", "无法启动识别引擎：/nonexistent/python3");
    await open();
    expect(local()).toBeDisabled();
    expect(screen.getByText("无法启动识别引擎：/nonexistent/python3")).toHaveClass("fail-text");
    expect(screen.queryByText("正在检测本地引擎…")).toBeNull();
    expect(banner()).toBeNull();
  });

  it("names this computer's file manager and shows the remote mode and RapidOCR as not available here", async () => {
    await open();
    expect(screen.getByRole("button", { name: "在文件管理器中显示" })).toBeEnabled();
    expect(screen.queryByText(/Finder/)).toBeNull();
    // The stored mode "auto" stays selected: nothing rewrites the setting.
    expect(remote()).toBeDisabled();
    expect(remote()).toHaveAttribute("aria-checked", "true");
    expect(remote()).toHaveTextContent("本机不可用");
    expect(screen.getByText(/RapidOCR\/ONNX/)).toHaveTextContent("在这台电脑上不可用");
    expect(screen.getByText("已就绪 · tesseract")).toBeInTheDocument();
    expect(bridge.count("set_engine_mode")).toBe(0);
  });

  it("an unavailable local engine shows its reason; a selected local mode stays selected but disabled", async () => {
    info = appInfoFixture({ engineMode: "local", modelsDir: "/models" });
    bridge.reply("engine_status", { local: { available: false, reason: "缺少藏文识别模型" } });
    await open();
    expect(screen.getByText("缺少藏文识别模型")).toBeInTheDocument();
    expect(local()).toBeDisabled();
    expect(local()).toHaveAttribute("aria-checked", "true");
    expect(remote()).toBeDisabled();
    expect(screen.getByRole("button", { name: "打开模型目录" })).toBeInTheDocument();
  });

  it("switching sends the mode, reads the engine again, then tells; busy until that read answers", async () => {
    bridge.on("set_engine_mode", ({ mode }) => ({ ...info, engineMode: mode }));
    const { props } = await open();
    expect(screen.getByText("已就绪 · tesseract")).toBeInTheDocument();
    const status = bridge.defer("engine_status");
    fireEvent.click(local());
    await settle();
    expect(bridge.callsOf("set_engine_mode")).toEqual([{ mode: "local" }]);
    expect(remote()).toBeDisabled();
    expect(props.onToast).not.toHaveBeenCalled();
    status.resolve({ local: { available: true, model: "bo-v2" } });
    await settle();
    expect(props.onToast).toHaveBeenCalledWith("已切换为离线藏文引擎");
    expect(screen.getByText("已就绪 · bo-v2")).toBeInTheDocument();
    expect(local()).toHaveAttribute("aria-checked", "true");
    expect(remote()).toBeDisabled();

    // The current mode sends nothing.
    fireEvent.click(local());
    await settle();
    expect(bridge.count("set_engine_mode")).toBe(1);
  });

  it("a failing engine read after the switch shows that failure", async () => {
    bridge.on("set_engine_mode", ({ mode }) => ({ ...info, engineMode: mode }));
    const { props } = await open();
    bridge.fail("engine_status", "超时");
    fireEvent.click(local());
    await settle();
    expect(screen.getByText("超时")).toHaveClass("fail-text");
    expect(local()).toBeDisabled();
    expect(props.onToast).toHaveBeenCalledWith("已切换为离线藏文引擎");
  });

  it("a refused switch shows its text and reads nothing", async () => {
    bridge.fail("set_engine_mode", "无法保存设置：只读");
    await open();
    fireEvent.click(local());
    await settle();
    expect(banner()).toBe("无法保存设置：只读");
    expect(bridge.count("engine_status")).toBe(1);
  });
});

describe("data directory", () => {
  it("cancelled dialog or declined question change nothing", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    bridge.reply("shell:dialog.open", null);
    const { props } = await open();
    fireEvent.click(screen.getByRole("button", { name: "选择文件夹" }));
    await settle();
    expect(bridge.callsOf("shell:dialog.open")).toEqual([
      { directory: true, multiple: false, defaultPath: "/data", title: "选择本地数据目录" },
    ]);
    expect(confirm).not.toHaveBeenCalled();

    bridge.reply("shell:dialog.open", ["/new"]);
    fireEvent.click(screen.getByRole("button", { name: "选择文件夹" }));
    await settle();
    expect(confirm).toHaveBeenCalledWith(
      "切换数据目录后应用会重启。已有任务和书库不会自动搬过去，需要的话请先自行复制 jobs 和 books 文件夹。",
    );
    expect(bridge.count("set_data_dir")).toBe(0);
    expect(props.onToast).not.toHaveBeenCalled();
  });

  it("choosing the active folder tells of the restart, then takes the answer and is enabled again", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    bridge.reply("shell:dialog.open", "/data");
    const answer = bridge.defer("set_data_dir");
    const { props } = await open();
    fireEvent.click(screen.getByRole("button", { name: "选择文件夹" }));
    await settle();
    expect(props.onToast).toHaveBeenCalledWith("正在切换数据目录并重启…");
    expect(bridge.callsOf("set_data_dir")).toEqual([{ path: "/data" }]);
    expect(screen.getByRole("button", { name: "选择文件夹" })).toBeDisabled();
    expect(save()).toBeDisabled();
    answer.resolve(info);
    await settle();
    expect(screen.getByRole("button", { name: "选择文件夹" })).toBeEnabled();
  });

  it("a refused folder shows the check's text and enables the controls again", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    bridge.reply("shell:dialog.open", ["/etc/hosts"]).fail("set_data_dir", "所选路径是文件，请选择文件夹");
    const { props } = await open();
    fireEvent.click(screen.getByRole("button", { name: "选择文件夹" }));
    await settle();
    expect(banner()).toBe("所选路径是文件，请选择文件夹");
    // The restart notice gives way to the refusal at once.
    expect(vi.mocked(props.onToast).mock.calls).toEqual([["正在切换数据目录并重启…"], ["所选路径是文件，请选择文件夹"]]);
    expect(save()).toBeEnabled();
  });

  it("恢复默认 is disabled on the default folder, without the default line", async () => {
    await open();
    expect(screen.getByRole("button", { name: "恢复默认" })).toBeDisabled();
    expect(screen.queryByText(/默认目录：/)).toBeNull();
  });

  it("恢复默认 on a custom folder asks, tells and sends reset_data_dir", async () => {
    info = appInfoFixture({ dataDir: "/mnt/ocr", defaultDataDir: "/home/u/.kelsa", usingCustomDataDir: true });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    bridge.defer("reset_data_dir");
    const { props } = await open();
    expect(screen.getByText("默认目录：/home/u/.kelsa")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    await settle();
    expect(confirm).toHaveBeenCalledWith("恢复默认目录后应用会重启。自定义目录里的文件不会自动搬回。");
    expect(props.onToast).toHaveBeenCalledWith("正在恢复默认目录并重启…");
    expect(bridge.count("reset_data_dir")).toBe(1);
    expect(screen.getByRole("button", { name: "恢复默认" })).toBeDisabled();
  });

  it("showing the folder opens it with the system; a failure goes to the banner", async () => {
    bridge.fail("shell:opener.openPath", "无法打开");
    await open();
    fireEvent.click(screen.getByRole("button", { name: "在文件管理器中显示" }));
    await settle();
    expect(bridge.callsOf("shell:opener.openPath")).toEqual([{ path: "/data" }]);
    expect(banner()).toBe("无法打开");
  });

  it("a failed app_info shows its text and waits for the data", async () => {
    bridge.fail("app_info", "无法读取设置");
    await open();
    expect(banner()).toBe("无法读取设置");
    expect(screen.getByRole("button", { name: "在文件管理器中显示" })).toBeDisabled();
    expect(screen.getByText("当前版本 正在读取…")).toBeInTheDocument();
  });
});

describe("software update", () => {
  const card = () => within(screen.getByRole("region", { name: "软件更新" }));

  it("offers the download when a newer version is known and calls the shell", async () => {
    const { props } = await open({ update: updateFixture({ current: "0.1.9", latest: "0.2.0" }) });
    expect(card().getByText("当前版本 0.1.9")).toBeInTheDocument();
    expect(card().getByText("发现新版本 0.2.0。下载完成后替换当前应用并重新打开。")).toBeInTheDocument();
    fireEvent.click(card().getByRole("button", { name: "下载并安装" }));
    fireEvent.click(card().getByRole("button", { name: "检查更新" }));
    expect(props.onStartUpdate).toHaveBeenCalledTimes(1);
    expect(props.onCheckUpdate).toHaveBeenCalledTimes(1);
  });

  it("while updating shows the hint and bar, offers 停止 and no second download", async () => {
    const update: UpdateStatus = updateFixture();
    const { props } = await open({ update, updating: true, updateHint: "正在下载安装包…", updatePercent: 37 });
    const bar = card().getByRole("progressbar", { name: "正在下载安装包…" });
    expect(bar).toHaveAttribute("aria-valuenow", "37");
    expect(bar.firstElementChild).toHaveStyle({ width: "37%" });
    expect(card().queryByRole("button", { name: "下载并安装" })).toBeNull();
    expect(card().getByRole("button", { name: "检查更新" })).toBeDisabled();
    fireEvent.click(card().getByRole("button", { name: "停止" }));
    expect(props.onStopUpdate).toHaveBeenCalledTimes(1);
  });

  it("while checking the button says so and is disabled", async () => {
    await open({ checking: true, update: updateFixture({ available: false }) });
    expect(card().getByRole("button", { name: "正在检查…" })).toBeDisabled();
    expect(card().getByText("已是最新版本。")).toBeInTheDocument();
  });
});
