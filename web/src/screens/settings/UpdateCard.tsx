import type { AppInfo } from "../../api/types";
import type { SettingsProps } from "../../shell/screenProps";
import { updateLine, versionLine } from "./settingsLogic";

/** The software update, whose state the shell owns: the versions, the check, the download and its stop. */
export function UpdateCard({
  update,
  updating,
  updateHint,
  updatePercent,
  checking,
  onCheckUpdate,
  onStartUpdate,
  onStopUpdate,
  info,
}: SettingsProps & { info: AppInfo | null }) {
  const news = updateLine(update);
  return (
    <section className="settings-card" aria-label="软件更新" lang="zh-CN">
      <strong className="settings-card-title">软件更新</strong>
      <p className="muted">{versionLine(update, info)}</p>
      {news !== null && <p>{news}</p>}
      {updating && (
        <div className="update-progress">
          <p aria-live="polite">{updateHint}</p>
          <div
            className="update-track"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={updatePercent}
            aria-label={updateHint}
          >
            <span style={{ width: `${updatePercent}%` }} />
          </div>
        </div>
      )}
      <div className="settings-actions">
        <button type="button" className="btn" disabled={checking || updating} onClick={onCheckUpdate}>
          {checking ? "正在检查…" : "检查更新"}
        </button>
        {update?.available === true && !updating && (
          <button type="button" className="btn btn-primary" onClick={onStartUpdate}>
            下载并安装
          </button>
        )}
        {updating && (
          <button type="button" className="btn" onClick={onStopUpdate}>
            停止
          </button>
        )}
      </div>
    </section>
  );
}
