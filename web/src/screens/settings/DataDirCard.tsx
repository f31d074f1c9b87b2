import { FolderOpen } from "lucide-react";
import { useI18n } from "../../i18n/I18nProvider";
import { ICON } from "./Choice";
import type { SettingsState } from "./useSettings";

/** The data folder: where it is, choosing another (the program restarts), showing it, going back to the default. */
export function DataDirCard({ settings }: { settings: SettingsState }) {
  const { t } = useI18n();
  const { info, busy } = settings;
  return (
    <section className="settings-card settings-data-card">
      <strong className="settings-card-title">
        <FolderOpen {...ICON} />
        {t("settings.data", "本地数据目录")}
      </strong>
      <p className="muted" lang="zh-CN">
        任务在 <code>jobs/</code>，书库在 <code>books/</code>。换目录只影响之后打开的数据，不会删除旧文件。
      </p>
      <div className="settings-path" lang={info ? undefined : "zh-CN"}>
        {info?.dataDir ?? "正在读取…"}
      </div>
      <div className="settings-actions">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void settings.chooseDataDir()}>
          {t("settings.choose", "选择文件夹")}
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy || info === null}
          onClick={() => info && settings.reveal(info.dataDir)}
        >
          {t("settings.reveal", "在文件管理器中显示")}
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy || info?.usingCustomDataDir !== true}
          onClick={() => void settings.restoreDefault()}
        >
          {t("settings.restore", "恢复默认")}
        </button>
      </div>
      {info?.usingCustomDataDir === true && (
        <p className="muted" lang="zh-CN">
          默认目录：{info.defaultDataDir}
        </p>
      )}
    </section>
  );
}
