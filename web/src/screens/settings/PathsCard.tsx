import type { AppInfo } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";

/** The paths and versions in use, to read and copy. */
export function PathsCard({ info }: { info: AppInfo | null }) {
  const { t } = useI18n();
  return (
    <section className="settings-card settings-details-card">
      <div className="settings-details-group">
        <h2>{t("settings.currentPath", "当前路径")}</h2>
        <Detail label={t("settings.tasks", "任务")} value={info?.jobsDir} />
        <Detail label={t("settings.books", "书库")} value={info?.booksDir} />
        <Detail label={t("settings.file", "设置文件")} value={info?.settingsPath} />
      </div>
      <div className="settings-details-group">
        <h2>{t("settings.engine", "引擎")}</h2>
        <Detail label={t("settings.version", "版本")} value={info?.version} />
        <Detail label={t("settings.python", "Python")} value={info?.python} />
        <Detail label={t("settings.engineDir", "引擎目录")} value={info?.engineDir} />
        <Detail label={t("settings.models", "模型目录")} value={info?.modelsDir} lang="zh-CN" />
      </div>
    </section>
  );
}

function Detail({ label, value, lang }: { label: string; value: string | null | undefined; lang?: string }) {
  return (
    <p className="settings-detail" lang={lang}>
      <span className="muted">{label}</span>
      <code>{value ?? "—"}</code>
    </p>
  );
}
