import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../api/fakeBridge";
import { appInfoFixture } from "../test/fixtures";
import { probeScreens, renderShell, settle, startBridge } from "../test/renderShell";
import { tibetanDictionary } from "./dictionary";
import { I18nProvider, useI18n, type I18nValue } from "./I18nProvider";
import { translate } from "./translate";

// The Tibetan dictionary as the product defines it, entry by entry.
const expected: Record<string, string> = {
  "nav.tibetan": "ཤིང་པར་གྱི་ཡི་གེ།",
  "nav.books": "དཔེ་དེབ་ཀྱི་ཡི་གེ།",
  "nav.hint.tibetan": "བོད་ཡིག་ཤིང་པར་རིང་པོ།",
  "nav.hint.books": "དེང་རབས་དཔེ་དེབ་ཀྱི་ངོས་འཛིན།",
  "nav.ebook": "གློག་དཔེ།",
  "nav.history": "ལོ་རྒྱུས།",
  "nav.account": "རྩིས་ཐོ།",
  "nav.settings": "སྒྲིག་འགོད།",
  "nav.guide": "ལམ་སྟོན།",
  "nav.pipeline": "ངོས་འཛིན་གདམ་ག།",
  "nav.library": "དཔེ་མཛོད་དང་རྩིས་ཐོ།",
  "status.connected": "འཕྲུལ་ཆས་སྦྲེལ་ཟིན།",
  "status.disconnected": "འཕྲུལ་ཆས་མ་སྦྲེལ།",
  "status.connecting": "སྦྲེལ་བཞིན་པ།",
  "engine.title": "འཕྲུལ་ཆས་མ་སྦྲེལ།",
  "engine.retry": "ཡང་བསྐྱར་སྦྲེལ།",
  "engine.unavailable": "འཕྲུལ་ཆས་མི་སྤྱོད་ཐུབ།",
  "settings.title": "སྒྲིག་འགོད།",
  "settings.intro": "ངོས་འཛིན་ཡིག་ཆ་དང་དཔེ་མཛོད་འདི་གར་ཉར་ཚགས་བྱེད།",
  "settings.data": "གཞི་གྲངས་ཉར་ཚགས་ས།",
  "settings.choose": "ཡིག་ཁུག་འདེམས།",
  "settings.reveal": "ཡིག་ཆ་དོ་དམ་ནང་སྟོན།",
  "settings.restore": "སླར་གསོ།",
  "settings.pageLimit": "ལས་འགན་རེའི་ཤོག་ངོས་ཚད།",
  "settings.noLimit": "ཚད་མེད།",
  "settings.unlimited": "སྟོང་པ་བཞག་ན་ཚད་མེད། འཕྲུལ་ཆས་ཀྱི་སྲུང་སྐྱོབ་སྤྱོད་དགོས།",
  "settings.save": "ཉར་ཚགས།",
  "settings.language": "སྐད་ཡིག",
  "settings.tibetan": "བོད་ཡིག",
  "settings.chinese": "རྒྱ་ཡིག",
  "settings.engine": "ངོས་འཛིན་འཕྲུལ་ཆས།",
  "settings.version": "པར་གཞི།",
  "settings.python": "Python།",
  "settings.engineDir": "འཕྲུལ་ཆས་ཀྱི་ཡིག་ཁུག།",
  "settings.books": "དཔེ་མཛོད།",
  "settings.file": "སྒྲིག་འགོད་ཡིག་ཆ།",
  "settings.currentPath": "ད་ལྟའི་ལམ་ཁ།",
  "settings.tasks": "ལས་འགན།",
  "settings.paths": "ད་ལྟའི་ལམ་ཁ།",
  "settings.jobs": "ལས་འགན།",
  "common.confirm": "གཏན་འཁེལ།",
  "common.cancel": "ཕྱིར་འཐེན།",
  "common.saving": "ཉར་ཚགས་བཞིན་པ།",
  "common.ready": "ཀློག་བཞིན་པ།",
  "common.error": "ནོར་འཁྲུལ།",
  "common.unsaved": "བསྒྱུར་བ་ཉར་མེད།",
};

describe("dictionary", () => {
  it("holds exactly the product's Tibetan entries", () => {
    expect({ ...tibetanDictionary }).toEqual(expected);
  });

  it("has no entry for keys that always show their Chinese fallback", () => {
    for (const key of ["account.switched", "account.disconnected", "brand.caption", "brand.local", "nav.primary", "nav.recognize", "settings.offline", "settings.languageHint"]) {
      expect(Object.hasOwn(tibetanDictionary, key)).toBe(false);
    }
  });
});

describe("lookup", () => {
  it.each([
    ["bo", "nav.history", "历史", "ལོ་རྒྱུས།"],
    ["bo", "nav.history", undefined, "ལོ་རྒྱུས།"],
    ["bo", "brand.caption", "藏文数字化工作台", "藏文数字化工作台"],
    ["bo", "no.such.key", undefined, "no.such.key"],
    ["bo", "no.such.key", "", ""],
    ["bo", "toString", undefined, "toString"],
    ["zh", "nav.history", "历史", "历史"],
    ["zh", "nav.history", undefined, "nav.history"],
    ["zh", "nav.library", "", ""],
  ] as const)("%s %s (fallback %s) -> %s", (locale, key, fallback, shown) => {
    expect(translate(locale, key, fallback)).toBe(shown);
  });

  it("useI18n outside the provider fails with its message", () => {
    expect(() => renderHook(() => useI18n())).toThrow("useI18n must be used within I18nProvider");
  });
});

describe("language at start and switching", () => {
  function page() {
    return document.querySelector(".locale-root")!;
  }

  it("draws Chinese first and turns Tibetan when app_info answers", async () => {
    const bridge = startBridge();
    const info = bridge.defer("app_info");
    renderShell(probeScreens({}));
    expect(page()).toHaveClass("locale-root", "locale-zh");
    expect(screen.getByRole("button", { name: "历史" })).toBeInTheDocument();
    expect(document.documentElement.lang).toBe("zh-CN");

    info.resolve(appInfoFixture({ locale: "bo" }));
    await settle();
    expect(page()).toHaveClass("locale-bo");
    expect(page()).toHaveAttribute("lang", "bo");
    expect(document.documentElement.lang).toBe("bo");
    expect(document.documentElement.dataset.locale).toBe("bo");

    // Entries read Tibetan; keys without an entry keep their Chinese text.
    expect(screen.getByRole("button", { name: "ལོ་རྒྱུས།" })).toBeInTheDocument();
    expect(document.querySelector(".nav-section-label")).toHaveTextContent("识别");
    expect(document.querySelector(".brand-caption")).toHaveTextContent("藏文数字化工作台");
    // Both places of nav.library read the one Tibetan text.
    expect(document.querySelector(".nav-section-spaced")).toHaveTextContent("དཔེ་མཛོད་དང་རྩིས་ཐོ།");
    expect(screen.getByRole("navigation", { name: "དཔེ་མཛོད་དང་རྩིས་ཐོ།" })).toBeInTheDocument();
    expect(screen.getByRole("complementary", { name: "主导航" })).toBeInTheDocument();
  });

  it("reads the two Chinese fallbacks of nav.library in Chinese", async () => {
    startBridge();
    renderShell(probeScreens({}));
    await settle();
    expect(document.querySelector(".nav-section-spaced")).toHaveTextContent("工作区");
    expect(screen.getByRole("navigation", { name: "书库与账户" })).toBeInTheDocument();
    expect(screen.getByRole("navigation", { name: "识别入口" })).toBeInTheDocument();
  });

  it("stays Chinese without a data attribute when app_info fails", async () => {
    const bridge = startBridge();
    bridge.fail("app_info", "boom");
    renderShell(probeScreens({}));
    await settle();
    expect(page()).toHaveClass("locale-zh");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(document.documentElement.dataset.locale).toBeUndefined();
  });

  it("changeLocale applies the language the program saved, and a failure changes nothing", async () => {
    const bridge = installFakeBridge();
    bridge.reply("app_info", appInfoFixture());
    let value: I18nValue | undefined;
    function Probe() {
      value = useI18n();
      return <p data-testid="t">{value.t("nav.history", "历史")}</p>;
    }
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    await settle();

    bridge.reply("set_locale", appInfoFixture({ locale: "bo" }));
    let info: unknown;
    await act(async () => {
      info = await value!.changeLocale("bo");
    });
    expect(bridge.callsOf("set_locale")).toEqual([{ locale: "bo" }]);
    expect((info as { locale: string }).locale).toBe("bo");
    expect(screen.getByTestId("t")).toHaveTextContent("ལོ་རྒྱུས།");
    expect(document.documentElement.dataset.locale).toBe("bo");

    bridge.fail("set_locale", "无法保存设置：Read-only file system (os error 30)");
    await act(async () => {
      await expect(value!.changeLocale("zh")).rejects.toThrow("无法保存设置：Read-only file system (os error 30)");
    });
    expect(value!.locale).toBe("bo");
    expect(screen.getByTestId("t")).toHaveTextContent("ལོ་རྒྱུས།");
  });
});
