import type { EngineStatus } from "../api/types";
import { ConfirmHost } from "../components/confirm";
import type { EngineConnection } from "./engine";
import type { ViewId } from "./screenProps";
import { EngineBanners, StartNotices } from "./ShellBanners";
import { ShellScreen, type ShellScreenProps } from "./ShellScreen";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";

export interface ShellFrameProps extends ShellScreenProps {
  engine: EngineConnection;
  availability: EngineStatus | null;
  notice: string;
  startNotices: readonly string[];
  onDismissStartNotices: () => void;
  onNavigate: (view: ViewId) => void;
  onRetryEngine: () => void;
}

/** The window's frame around the screen shown: top bar, sidebar, banners, toast, confirmations and the update's footer. */
export function ShellFrame(props: ShellFrameProps) {
  const { view, engine, availability, update, notice, onNavigate } = props;
  return (
    <div className="app">
      <TopBar engine={engine} />
      <div className="app-body">
        <Sidebar view={view} update={update} onNavigate={onNavigate} />
        {/* Every screen but settings is in fixed Chinese whatever the
            interface language: marked so, Chinese takes the Chinese face and
            assistive technology reads it as Chinese. */}
        <main className="main" role="main" lang={view === "settings" ? undefined : "zh-CN"}>
          <StartNotices notices={props.startNotices} onDismiss={props.onDismissStartNotices} />
          <EngineBanners engine={engine} availability={availability} onRetry={props.onRetryEngine} />
          <ShellScreen {...props} />
        </main>
      </div>
      {notice !== "" && (
        <div className="toast" role="status" lang="zh-CN">
          {notice}
        </div>
      )}
      <ConfirmHost />
      {update.updating && update.status && (
        <div className="update-footer" role="status" lang="zh-CN">
          <span>正在下载 {update.status.latest}</span>
          <button type="button" onClick={props.onStopUpdate}>
            停止
          </button>
        </div>
      )}
    </div>
  );
}
