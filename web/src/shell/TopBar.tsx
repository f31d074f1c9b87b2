import logoUrl from "../assets/logo.svg";
import { useI18n } from "../i18n/I18nProvider";
import type { EngineConnection } from "./engine";

/** The brand and the engine's connection. */
export function TopBar({ engine }: { engine: EngineConnection }) {
  const { t } = useI18n();
  const dot = engine.state === "ok" ? "dot ok" : engine.state === "error" ? "dot bad" : "dot";
  const text =
    engine.state === "ok"
      ? t("status.connected", "引擎已连接")
      : engine.state === "error"
        ? t("status.disconnected", "引擎未连接")
        : t("status.connecting", "正在连接…");
  return (
    <header className="topbar">
      <div className="brand">
        <img className="brand-mark" src={logoUrl} alt="" />
        <div className="brand-copy">
          <strong className="brand-name">Kelsa OCR</strong>
          <small className="brand-caption" lang="zh-CN">
            {t("brand.caption", "藏文数字化工作台")}
          </small>
        </div>
      </div>
      <div className="topbar-spacer" />
      <div className="connection-status">
        <span className={dot} aria-hidden="true" />
        <span aria-live="polite">{text}</span>
      </div>
    </header>
  );
}
