import { Activity } from "lucide-react";
import type { EngineStatus } from "../api/types";
import { useI18n } from "../i18n/I18nProvider";
import { unavailableEngines, type EngineConnection } from "./engine";

/** The engine that does not answer (with a retry), and the engines that are not available. */
export function EngineBanners({
  engine,
  availability,
  onRetry,
}: {
  engine: EngineConnection;
  availability: EngineStatus | null;
  onRetry: () => void;
}) {
  const { locale, t } = useI18n();
  const unavailable = unavailableEngines(availability);
  return (
    <>
      {engine.state === "error" && (
        <div className="empty-state banner engine-banner" lang={locale}>
          <Activity size={20} aria-hidden="true" />
          <div>
            <p>{t("engine.title", "引擎未连接")}</p>
            <p className="muted" lang="zh-CN">
              {engine.text}
            </p>
          </div>
          <button type="button" className="btn btn-primary" onClick={onRetry}>
            {t("engine.retry", "重新连接")}
          </button>
        </div>
      )}
      {unavailable.length > 0 && (
        <div className="empty-state banner engines-unavailable">
          {unavailable.map(({ name, reason }) => (
            <p key={name} lang="zh-CN">
              {name}：{reason ?? <span lang={locale}>{t("engine.unavailable", "引擎不可用")}</span>}
            </p>
          ))}
        </div>
      )}
    </>
  );
}

/** What the start could not use, until the user closes it. */
export function StartNotices({ notices, onDismiss }: { notices: readonly string[]; onDismiss: () => void }) {
  if (notices.length === 0) return null;
  return (
    <div className="empty-state banner start-notices" role="alert" lang="zh-CN">
      <div>
        {notices.map((text) => (
          <p key={text}>{text}</p>
        ))}
      </div>
      <button type="button" className="btn" onClick={onDismiss}>
        知道了
      </button>
    </div>
  );
}
