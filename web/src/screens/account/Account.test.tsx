import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../api/fakeBridge";
import type { AccountStatus } from "../../api/types";
import { accountFixture } from "../../test/fixtures";
import { Account } from "./Account";

const KEY = "kelsa_ocr_desk_AbCdEfGh0123456789abcdefghijklmnopqrstuv";
const CONNECTED: AccountStatus = {
  connected: true,
  prefix: KEY.slice(0, 23),
  apiUrl: "https://account.kelsa-ocr.app/ocr",
  accountFingerprint: "0123456789abcdef0123456789abcdef",
};
const DISCONNECTED = accountFixture(null);

let bridge: FakeBridge;

const tick = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

async function open() {
  const onToast = vi.fn();
  const onAccount = vi.fn();
  const view = render(<Account onToast={onToast} onAccount={onAccount} />);
  await tick();
  return { onToast, onAccount, view };
}

const keyField = () => screen.getByLabelText(/桌面密钥/) as HTMLInputElement;
const errorLine = () => document.querySelector(".fail-text")?.textContent ?? null;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge
    .reply("account_status", DISCONNECTED)
    .reply("begin_web_pairing", { state: "5eed" })
    .reply("shell:opener.openUrl", null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("status", () => {
  it("shows the two ways in until a status arrives, and hands the status to the shell", async () => {
    const pending = bridge.defer("account_status");
    const onAccount = vi.fn();
    render(<Account onToast={vi.fn()} onAccount={onAccount} />);
    expect(screen.getByText("方式一：粘贴桌面密钥（推荐）")).toBeInTheDocument();
    expect(screen.getByText("方式二：邮箱密码直接登录")).toBeInTheDocument();
    pending.resolve(CONNECTED);
    await tick();
    expect(onAccount).toHaveBeenCalledWith(CONNECTED);
    expect(screen.getByText("已连接账户")).toBeInTheDocument();
    expect(screen.getByText(`${KEY.slice(0, 23)}…`)).toBeInTheDocument();
    expect(screen.queryByText("方式二：邮箱密码直接登录")).toBeNull();
  });

  it("a failed read shows its text; a late answer after leaving is dropped", async () => {
    bridge.fail("account_status", "无法保存设置：只读");
    await open();
    expect(errorLine()).toBe("无法保存设置：只读");

    const pending = bridge.defer("account_status");
    const onAccount = vi.fn();
    const view = render(<Account onToast={vi.fn()} onAccount={onAccount} />);
    view.unmount();
    pending.resolve(CONNECTED);
    await tick();
    expect(onAccount).not.toHaveBeenCalled();
  });
});

describe("connecting with a key", () => {
  it("a blank key keeps 连接密钥 disabled and Enter sends nothing", async () => {
    await open();
    fireEvent.change(keyField(), { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "连接密钥" })).toBeDisabled();
    fireEvent.keyDown(keyField(), { key: "Enter" });
    await tick();
    expect(bridge.count("save_desktop_key")).toBe(0);
  });

  it("sends the key trimmed with a null address; success empties the field and tells", async () => {
    bridge.reply("save_desktop_key", CONNECTED);
    const { onToast, onAccount } = await open();
    fireEvent.change(keyField(), { target: { value: `  ${KEY}\n` } });
    fireEvent.keyDown(keyField(), { key: "Enter" });
    await tick();
    expect(bridge.callsOf("save_desktop_key")).toEqual([{ key: KEY, apiUrl: null }]);
    expect(onAccount).toHaveBeenLastCalledWith(CONNECTED);
    expect(onToast).toHaveBeenCalledWith("已连接桌面密钥");
    expect(keyField().value).toBe("");
    expect(keyField().placeholder).toBe("更换桌面密钥：粘贴新的 kelsa_ocr_desk_…");
  });

  it("a refused key stays in the field with the program's text below", async () => {
    bridge.fail("save_desktop_key", "密钥格式无效，请从网站「连接桌面端」复制完整密钥");
    await open();
    fireEvent.change(keyField(), { target: { value: "kelsa_ocr_desk_short" } });
    fireEvent.click(screen.getByRole("button", { name: "连接密钥" }));
    await tick();
    expect(errorLine()).toBe("密钥格式无效，请从网站「连接桌面端」复制完整密钥");
    expect(keyField().value).toBe("kelsa_ocr_desk_short");
    expect(screen.getByRole("button", { name: "连接密钥" })).toBeEnabled();
  });

  it.each([
    [null, "剪贴板为空"],
    ["  \n ", "剪贴板为空"],
  ])("a clipboard holding %j tells so and sends nothing", async (clip, notice) => {
    bridge.reply("shell:clipboard.readText", clip);
    const { onToast } = await open();
    fireEvent.click(screen.getByRole("button", { name: "一键粘贴连接" }));
    await tick();
    expect(onToast).toHaveBeenCalledWith(notice);
    expect(bridge.count("save_desktop_key")).toBe(0);
  });

  it("paste connects with the trimmed clipboard text; a clipboard failure shows its text", async () => {
    bridge.reply("shell:clipboard.readText", ` ${KEY} `).reply("save_desktop_key", CONNECTED);
    await open();
    fireEvent.click(screen.getByRole("button", { name: "一键粘贴连接" }));
    await tick();
    expect(bridge.callsOf("save_desktop_key")).toEqual([{ key: KEY, apiUrl: null }]);

    bridge.fail("shell:clipboard.readText", "无法读取剪贴板");
    fireEvent.click(screen.getByRole("button", { name: "粘贴并更换" }));
    await tick();
    expect(errorLine()).toBe("无法读取剪贴板");
    expect(bridge.count("save_desktop_key")).toBe(1);
  });
});

describe("logging in", () => {
  const email = () => screen.getByLabelText("邮箱");
  const password = () => screen.getByLabelText("密码");
  const submit = () => screen.getByRole("button", { name: /邮箱登录|登录中…/ });

  it("needs an e-mail and a password; sends the e-mail trimmed and the password as typed", async () => {
    bridge.reply("login_desktop_account", CONNECTED);
    const { onToast, onAccount } = await open();
    fireEvent.change(email(), { target: { value: "  " } });
    fireEvent.change(password(), { target: { value: " pass word " } });
    expect(submit()).toBeDisabled();
    fireEvent.submit(submit().closest("form")!);
    await tick();
    expect(bridge.count("login_desktop_account")).toBe(0);

    fireEvent.change(email(), { target: { value: " me@example.com " } });
    fireEvent.click(submit());
    await tick();
    expect(bridge.callsOf("login_desktop_account")).toEqual([
      { email: "me@example.com", password: " pass word ", apiUrl: null },
    ]);
    expect(onAccount).toHaveBeenLastCalledWith(CONNECTED);
    expect(onToast).toHaveBeenCalledWith("已登录账户");
  });

  it("a refused login keeps both fields; one busy flag covers every action", async () => {
    const answer = bridge.defer("login_desktop_account");
    await open();
    fireEvent.change(email(), { target: { value: "me@example.com" } });
    fireEvent.change(password(), { target: { value: "secret" } });
    fireEvent.click(submit());
    await tick();
    expect(screen.getByRole("button", { name: "登录中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "连接中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "一键粘贴连接" })).toBeDisabled();
    fireEvent.submit(submit().closest("form")!);
    expect(answer.pending).toBe(1);

    answer.reject("邮箱或密码错误");
    await tick();
    expect(errorLine()).toBe("邮箱或密码错误");
    expect(email()).toHaveValue("me@example.com");
    expect(password()).toHaveValue("secret");
    expect(submit()).toHaveTextContent("邮箱登录");
  });
});

describe("disconnecting", () => {
  it("brings the two ways back; text typed for a replacement shows in the first field", async () => {
    bridge.reply("account_status", CONNECTED).reply("clear_desktop_key", DISCONNECTED);
    const { onToast, onAccount } = await open();
    fireEvent.change(keyField(), { target: { value: "kelsa_ocr_desk_typed" } });
    fireEvent.click(screen.getByRole("button", { name: "断开 / 移除密钥" }));
    await tick();
    expect(bridge.count("clear_desktop_key")).toBe(1);
    expect(onAccount).toHaveBeenLastCalledWith(DISCONNECTED);
    expect(onToast).toHaveBeenCalledWith("已退出登录");
    expect(document.getElementById("desktop-key")).toHaveValue("kelsa_ocr_desk_typed");
  });

  it("a failed disconnection shows its text and keeps the connected card", async () => {
    bridge.reply("account_status", CONNECTED).fail("clear_desktop_key", "无法清除密钥：权限不足");
    await open();
    fireEvent.click(screen.getByRole("button", { name: "断开 / 移除密钥" }));
    await tick();
    expect(errorLine()).toBe("无法清除密钥：权限不足");
    expect(screen.getByText("已连接账户")).toBeInTheDocument();
  });
});

describe("web pairing", () => {
  const link = () => screen.getByRole("link");

  it("points at the account page with desktop_pair=1 in a new window without referrer", async () => {
    await open();
    expect(link()).toHaveAttribute("href", "https://account.example/account?desktop_pair=1");
    expect(link()).toHaveAttribute("target", "_blank");
    expect(link()).toHaveAttribute("rel", "noreferrer");
  });

  it("opens the account page with a fresh state from the program on every click", async () => {
    await open();
    fireEvent.click(link());
    await tick(0);
    expect(bridge.count("begin_web_pairing")).toBe(1);
    expect(bridge.callsOf("shell:opener.openUrl")).toEqual([
      { url: "https://account.example/account?desktop_pair=1&state=5eed" },
    ]);
    fireEvent.click(link());
    await tick(0);
    expect(bridge.count("begin_web_pairing")).toBe(2);
  });

  it("shows why the page could not be opened and stops waiting", async () => {
    await open();
    bridge.fail("begin_web_pairing", "Command begin_web_pairing not found");
    fireEvent.click(link());
    await tick(0);
    expect(errorLine()).toBe("Command begin_web_pairing not found");
    expect(link()).not.toHaveTextContent("等待网页授权中…");
    expect(bridge.count("shell:opener.openUrl")).toBe(0);
  });

  it("waits with one timer, polls every 2 s silently, and connects once a poll finds a key", async () => {
    const { onToast, onAccount } = await open();
    fireEvent.click(link());
    fireEvent.click(link());
    expect(link()).toHaveTextContent("等待网页授权中…");
    await tick(1999);
    expect(bridge.count("account_status")).toBe(1);
    await tick(1);
    expect(bridge.count("account_status")).toBe(2);
    bridge.fail("account_status", "超时");
    await tick(2000);
    expect(bridge.count("account_status")).toBe(3);
    expect(errorLine()).toBeNull();
    expect(onToast).not.toHaveBeenCalled();

    bridge.reply("account_status", CONNECTED);
    await tick(2000);
    expect(onToast).toHaveBeenCalledWith("已连接账户");
    expect(onAccount).toHaveBeenLastCalledWith(CONNECTED);
    expect(screen.getByText("已连接账户", { selector: "strong" })).toBeInTheDocument();
    await tick(10_000);
    expect(bridge.count("account_status")).toBe(4);
  });

  it("polling stops when the screen is left", async () => {
    const { view } = await open();
    fireEvent.click(link());
    view.unmount();
    await tick(10_000);
    expect(bridge.count("account_status")).toBe(1);
  });

  it("a wait left set when a key connects resumes after a disconnection", async () => {
    bridge.reply("save_desktop_key", CONNECTED).reply("clear_desktop_key", DISCONNECTED);
    await open();
    fireEvent.click(link());
    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "连接密钥" }));
    await tick();
    await tick(6000);
    expect(bridge.count("account_status")).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "断开 / 移除密钥" }));
    await tick();
    expect(link()).toHaveTextContent("等待网页授权中…");
    await tick(2000);
    expect(bridge.count("account_status")).toBe(2);
  });
});

describe("secrets", () => {
  it("masks the key and the password and keeps neither in the console or the page's storage", async () => {
    const logged = ["log", "info", "warn", "error", "debug"].map((name) =>
      vi.spyOn(console, name as "log").mockImplementation(() => {}),
    );
    bridge.fail("save_desktop_key", "无法保存密钥：磁盘已满").fail("login_desktop_account", "邮箱或密码错误");
    await open();
    expect(keyField()).toHaveAttribute("type", "password");
    expect(screen.getByLabelText("密码")).toHaveAttribute("type", "password");
    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "连接密钥" }));
    await tick();
    fireEvent.change(screen.getByLabelText("邮箱"), { target: { value: "me@example.com" } });
    fireEvent.change(screen.getByLabelText("密码"), { target: { value: "hunter2-secret" } });
    fireEvent.click(screen.getByRole("button", { name: "邮箱登录" }));
    await tick();
    const printed = logged.flatMap((spy) => spy.mock.calls.flat().map(String)).join("\n");
    expect(printed).not.toContain(KEY);
    expect(printed).not.toContain("hunter2-secret");
    expect(localStorage.length + sessionStorage.length).toBe(0);
    expect(document.body.textContent).not.toContain(KEY.slice(15));
  });
});

describe("inside the shell", () => {
  it("a new account's notice follows the screen's own; the same key again leaves the screen's notice", async () => {
    const { probeScreens, renderShell, startBridge } = await import("../../test/renderShell");
    bridge = startBridge();
    bridge.reply("save_desktop_key", CONNECTED);
    renderShell(probeScreens({}, { account: Account }));
    await tick();
    fireEvent.click(screen.getByRole("button", { name: "账户" }));
    await tick();
    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "连接密钥" }));
    await tick();
    expect(screen.getByRole("status")).toHaveTextContent("账户已切换；本机历史记录仍保留");
    expect(screen.getByRole("heading", { name: "账户" })).toBeInTheDocument();

    fireEvent.change(keyField(), { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "更换密钥" }));
    await tick();
    expect(screen.getByRole("status")).toHaveTextContent("已连接桌面密钥");
  });
});
