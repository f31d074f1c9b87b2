import { Languages } from "lucide-react";
import { useI18n } from "../../i18n/I18nProvider";
import { Choice, ICON } from "./Choice";
import type { SettingsState } from "./useSettings";

/** The interface language, switched at once and remembered. */
export function LanguageCard({ settings }: { settings: SettingsState }) {
  const { locale, t } = useI18n();
  const { busy, switchLanguage } = settings;
  return (
    <section className="settings-card settings-language-card">
      <div className="settings-card-heading">
        <span className="settings-icon">
          <Languages {...ICON} />
        </span>
        <div>
          <strong>{t("settings.language", "界面语言")}</strong>
          <p lang="zh-CN">{t("settings.languageHint", "选择最适合你的工作语言，应用会立即更新并记住选择。")}</p>
        </div>
      </div>
      <div className="language-switcher" role="radiogroup" aria-label={t("settings.language", "界面语言")}>
        <Choice checked={locale === "zh"} disabled={busy} onPick={() => void switchLanguage("zh")}>
          <span className="language-code" lang="zh-CN">
            中
          </span>
          <span>{t("settings.chinese", "简体中文")}</span>
        </Choice>
        <Choice checked={locale === "bo"} disabled={busy} onPick={() => void switchLanguage("bo")}>
          <span className="language-code" lang="bo">
            བོ
          </span>
          <span lang="bo">{t("settings.tibetan", "བོད་ཡིག")}</span>
        </Choice>
      </div>
    </section>
  );
}
