import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { appInfoFixture, updateFixture } from "../../test/fixtures";
import { engineStatusLine, localReady, parsePageLimit, updateLine, versionLine } from "./settingsLogic";

describe("page limit", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["1", 1],
    [" 42 ", 42],
    ["007", 7],
    ["9007199254740991", 9007199254740991],
    ["0009007199254740991", 9007199254740991],
  ])("%j saves %j", (text, value) => {
    expect(parsePageLimit(text)).toEqual({ kind: "limit", value });
  });

  it.each(["0", "000", "-3", "2.5", "1e3", "+5", "9007199254740992", "10000000000000000", "١٢", "1 2"])(
    "%j is refused",
    (text) => {
      expect(parsePageLimit(text)).toEqual({ kind: "invalid" });
    },
  );
});

describe("engine facts", () => {
  const zh = (key: string, fallback?: string) => translate("zh", key, fallback);

  it.each([
    [null, "正在检测本地引擎…", false],
    [{}, "正在检测本地引擎…", false],
    [{ local: { available: false } }, "正在检测本地引擎…", false],
    [{ local: { available: false, reason: "缺少藏文 ONNX 模型" } }, "缺少藏文 ONNX 模型", false],
    [{ local: { available: true } }, "已就绪 · tesseract", true],
    [{ local: { available: true, model: "bo-rec-v2" } }, "已就绪 · bo-rec-v2", true],
    [{ remote: { available: true } }, "正在检测本地引擎…", false],
  ])("%j reads %j (local ready: %s)", (status, line, ready) => {
    expect(engineStatusLine(status, zh)).toBe(line);
    expect(localReady(status)).toBe(ready);
  });
});

describe("update card lines", () => {
  it("takes the version from the update check, else from the program, else waits", () => {
    expect(versionLine(updateFixture({ current: "0.1.9" }), appInfoFixture({ version: "0.1.8" }))).toBe("当前版本 0.1.9");
    expect(versionLine(null, appInfoFixture({ version: "0.1.8" }))).toBe("当前版本 0.1.8");
    expect(versionLine(null, null)).toBe("当前版本 正在读取…");
  });

  it("tells the news with the notes or the default sentence", () => {
    expect(updateLine(null)).toBeNull();
    expect(updateLine(updateFixture({ available: false }))).toBe("已是最新版本。");
    expect(updateLine(updateFixture({ latest: "0.2.0", notes: "" }))).toBe("发现新版本 0.2.0。下载完成后替换当前应用并重新打开。");
    expect(updateLine(updateFixture({ latest: "0.2.0", notes: "修复导出。" }))).toBe("发现新版本 0.2.0。修复导出。");
  });
});
