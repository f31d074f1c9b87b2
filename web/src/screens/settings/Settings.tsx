import { BookOpen, MonitorCog } from "lucide-react";
import { useI18n } from "../../i18n/I18nProvider";
import type { SettingsProps } from "../../shell/screenProps";
import { ICON } from "./Choice";
import { DataDirCard } from "./DataDirCard";
import { EngineCard } from "./EngineCard";
import { LanguageCard } from "./LanguageCard";
import { PageLimitCard } from "./PageLimitCard";
import { PathsCard } from "./PathsCard";
import { UpdateCard } from "./UpdateCard";
import { useSettings } from "./useSettings";
import "./settings.css";

/**
 * The settings page: interface language, data directory, page limit, engine
 * mode, the paths in use and the software update (whose state the shell owns).
 */
export function Settings(props: SettingsProps) {
  const { t } = useI18n();
  const settings = useSettings(props.onToast);

  return (
    <div className="settings-page">
      <header className="settings-header">
        <h1>{t("settings.title", "设置")}</h1>
        <p>{t("settings.intro", "识别文件、页面图和书库保存在本机。账户密钥仍放在应用支持目录，不会跟着数据目录走。")}</p>
      </header>

      {settings.error !== null && (
        <p className="banner" role="alert" lang="zh-CN">
          {settings.error}
        </p>
      )}

      <div className="settings-layout">
        <div className="settings-primary">
          <UpdateCard {...props} info={settings.info} />
          <LanguageCard settings={settings} />
          <DataDirCard settings={settings} />
          <PageLimitCard settings={settings} />
          <EngineCard settings={settings} />
          <PathsCard info={settings.info} />
        </div>

        <aside className="settings-aside">
          <span className="settings-aside-mark">
            <BookOpen size={20} strokeWidth={1.8} aria-hidden />
          </span>
          <div>
            <h2 lang="zh-CN">{t("settings.asideTitle", "藏文数字化，从容而准确。")}</h2>
            <p lang="zh-CN">{t("settings.asideBody", "你的文件与识别结果保存在本机。这里可以调整界面语言、批次页数和本地存储位置。")}</p>
            <p className="settings-aside-note" lang="zh-CN">
              <MonitorCog {...ICON} />
              {t("settings.localOnly", "设置保存在这台设备上")}
            </p>
          </div>
        </aside>
      </div>
    </div>
  );
}
