import { Save, SlidersHorizontal } from "lucide-react";
import { useI18n } from "../../i18n/I18nProvider";
import { ICON } from "./Choice";
import type { SettingsState } from "./useSettings";

/** The most pages one job may have; empty for no limit. */
export function PageLimitCard({ settings }: { settings: SettingsState }) {
  const { t } = useI18n();
  return (
    <section className="settings-card">
      <strong className="settings-card-title">
        <SlidersHorizontal {...ICON} />
        {t("settings.pageLimit", "单个任务页数限制")}
      </strong>
      <p className="muted">{t("settings.unlimited", "留空表示不限制页数。" + "转图资源保护" + "仍然适用。")}</p>
      <div className="settings-actions">
        <input
          className="settings-limit"
          type="number"
          min={1}
          step={1}
          placeholder={t("settings.noLimit", "不限")}
          aria-label={t("settings.pageLimit", "单个任务最大页数")}
          value={settings.limitText}
          onChange={(event) => settings.setLimitText(event.target.value)}
        />
        <button
          type="button"
          className="btn btn-primary settings-save"
          disabled={settings.busy}
          onClick={() => void settings.saveLimit()}
        >
          <Save {...ICON} />
          {t("settings.save", "保存")}
        </button>
      </div>
    </section>
  );
}
