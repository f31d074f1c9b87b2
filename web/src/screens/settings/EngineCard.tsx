import { MonitorCog } from "lucide-react";
import type { EngineMode } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { Choice, ICON } from "./Choice";
import { engineStatusLine, localReady } from "./settingsLogic";
import type { SettingsState } from "./useSettings";

/** The recognition engine: the mode stored, the models folder and the local engine's state. */
export function EngineCard({ settings }: { settings: SettingsState }) {
  const { t } = useI18n();
  const { info, engine, engineFailure, busy } = settings;
  const mode: EngineMode = info?.engineMode ?? "auto";
  return (
    <section className="settings-card" lang="zh-CN">
      <strong className="settings-card-title">
        <MonitorCog {...ICON} />
        {t("settings.offline", "离线藏文引擎")}
      </strong>
      <p className="muted">
        {t(
          "settings.offlineHint",
          "这台电脑用本机的 Tesseract 藏文模型识别。远程 GPU 与 RapidOCR/ONNX 模型在这台电脑上不可用。",
        )}
      </p>
      <div className="language-switcher" role="radiogroup" aria-label={t("settings.offline", "离线藏文引擎")}>
        {/* This build has no remote engine: the choice shows the stored
            mode but cannot be made here. */}
        <Choice checked={mode === "auto"} disabled onPick={() => void settings.switchEngine("auto")}>
          <span>{t("settings.remote", "远程 GPU")}</span>
          <small className="language-note" lang="zh-CN">
            本机不可用
          </small>
        </Choice>
        <Choice
          checked={mode === "local"}
          disabled={busy || !localReady(engine)}
          onPick={() => void settings.switchEngine("local")}
        >
          <span>{t("settings.localEngine", "离线藏文")}</span>
        </Choice>
      </div>
      <div className="settings-path">{info?.modelsDir ?? t("settings.noModelsDir", "未配置模型目录")}</div>
      {engineFailure !== null ? (
        <p className="fail-text settings-engine-line">{engineFailure}</p>
      ) : (
        <p className="muted settings-engine-line">{engineStatusLine(engine, t)}</p>
      )}
      {info?.modelsDir != null && (
        <div className="settings-actions">
          <button
            type="button"
            className="btn"
            disabled={busy}
            onClick={() => info.modelsDir && settings.reveal(info.modelsDir)}
          >
            {t("settings.revealModels", "打开模型目录")}
          </button>
        </div>
      )}
    </section>
  );
}
