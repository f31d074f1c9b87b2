import {
  Activity,
  BookOpen,
  Clock,
  Compass,
  CreditCard,
  Files,
  PanelLeftClose,
  PanelLeftOpen,
  SlidersHorizontal,
  Sparkles,
  type LucideIcon,
} from "lucide-react";
import type { AccountStatus, EngineStatus, OcrMode } from "../api/types";
import logoUrl from "../assets/logo.svg";
import { useI18n } from "../i18n/I18nProvider";
import type { Translate } from "../i18n/translate";
import { useState } from "react";
import { ConfirmHost } from "../components/confirm";
import { unavailableEngines, type EngineConnection } from "./engine";
import type { OpenRequest, UpdateState } from "./Shell";
import type { ScreenRegistry, ToastFn, ViewId } from "./screenProps";

interface NavEntry {
  id: ViewId;
  labelKey: string;
  label: string;
  icon: LucideIcon;
  hintKey?: string;
  hint?: string;
}

const RECOGNITION: readonly NavEntry[] = [
  {
    id: "tibetan",
    labelKey: "nav.tibetan",
    label: "木刻版（经版）",
    icon: Files,
    hintKey: "nav.hint.tibetan",
    hint: "藏文长条经页，逐框识别",
  },
  {
    id: "books",
    labelKey: "nav.books",
    label: "藏文书籍（混合排版）",
    icon: BookOpen,
    hintKey: "nav.hint.books",
    hint: "现代排版书籍，整页解析版面",
  },
];

const WORK_AREA: readonly NavEntry[] = [
  { id: "ebook", labelKey: "nav.ebook", label: "电子书", icon: BookOpen },
  { id: "history", labelKey: "nav.history", label: "历史", icon: Clock },
  { id: "account", labelKey: "nav.account", label: "账户", icon: CreditCard },
  { id: "guide", labelKey: "nav.guide", label: "指南", icon: Compass },
];

const SETTINGS: NavEntry = { id: "settings", labelKey: "nav.settings", label: "设置", icon: SlidersHorizontal };

export interface ShellFrameProps {
  screens: ScreenRegistry;
  view: ViewId;
  generation: number;
  engine: EngineConnection;
  availability: EngineStatus | null;
  openRequest: OpenRequest | null;
  rememberedJobs: Record<OcrMode, string | null>;
  update: UpdateState;
  notice: string;
  startNotices: readonly string[];
  onDismissStartNotices: () => void;
  onNavigate: (view: ViewId) => void;
  onRetryEngine: () => void;
  onToast: ToastFn;
  onOpen: (jobId: string, view: OcrMode, page?: number | null) => void;
  onConsume: () => void;
  onJobId: Record<OcrMode, (jobId: string | null) => void>;
  onJobGone: Record<OcrMode, (jobId: string) => boolean>;
  onDirtyChange: (dirty: boolean) => void;
  onAccountRefresh: () => void;
  onAccount: (status: AccountStatus) => void;
  onStartUpdate: () => void;
  onStopUpdate: () => void;
  onCheckUpdate: () => void;
}

function SidebarLink({
  entry,
  active,
  t,
  folded,
  onNavigate,
}: {
  entry: NavEntry;
  active: boolean;
  t: Translate;
  folded: boolean;
  onNavigate: (view: ViewId) => void;
}) {
  const Icon = entry.icon;
  return (
    <button
      type="button"
      className={active ? "sidebar-link active" : "sidebar-link"}
      aria-current={active ? "page" : undefined}
      // Folded, the sidebar shows icons only: the label stays for assistive
      // technology and becomes the tooltip.
      title={entry.hintKey ? t(entry.hintKey, entry.hint) : folded ? t(entry.labelKey, entry.label) : undefined}
      onClick={() => onNavigate(entry.id)}
    >
      <Icon size={17} strokeWidth={1.8} aria-hidden="true" />
      <span className="sidebar-label">{t(entry.labelKey, entry.label)}</span>
    </button>
  );
}

function TopBar({ engine, t }: { engine: EngineConnection; t: Translate }) {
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

function EngineBanners({
  engine,
  availability,
  t,
  onRetry,
}: {
  engine: EngineConnection;
  availability: EngineStatus | null;
  t: Translate;
  onRetry: () => void;
}) {
  const { locale } = useI18n();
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

function StartNotices({ notices, onDismiss }: { notices: readonly string[]; onDismiss: () => void }) {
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

function Screen(props: ShellFrameProps) {
  const { screens, view, generation, openRequest, rememberedJobs, update, onToast } = props;
  // A changed account draws a new workspace (its job belongs to the old
  // account); other screens keep their instance.
  const key = view === "tibetan" || view === "books" ? `${view}:${generation}` : view;
  switch (view) {
    case "tibetan":
    case "books": {
      const Workspace = screens[view];
      return (
        <Workspace
          key={key}
          onToast={onToast}
          mode={view}
          jobId={openRequest?.jobId ?? rememberedJobs[view] ?? null}
          openPage={openRequest?.page ?? null}
          onConsume={props.onConsume}
          onJobId={props.onJobId[view]}
          onJobGone={props.onJobGone[view]}
          onDirtyChange={props.onDirtyChange}
          onAccountRefresh={props.onAccountRefresh}
        />
      );
    }
    case "ebook": {
      const Ebook = screens.ebook;
      return <Ebook key={key} onToast={onToast} onOpen={props.onOpen} />;
    }
    case "history": {
      const History = screens.history;
      return <History key={key} onToast={onToast} onOpen={props.onOpen} />;
    }
    case "account": {
      const Account = screens.account;
      return <Account key={key} onToast={onToast} onAccount={props.onAccount} />;
    }
    case "guide": {
      const Guide = screens.guide;
      return <Guide key={key} />;
    }
    case "settings": {
      const Settings = screens.settings;
      return (
        <Settings
          key={key}
          onToast={onToast}
          update={update.status}
          updating={update.updating}
          updateHint={update.hint}
          updatePercent={update.percent}
          checking={update.checking}
          onStartUpdate={props.onStartUpdate}
          onStopUpdate={props.onStopUpdate}
          onCheckUpdate={props.onCheckUpdate}
        />
      );
    }
    default: {
      const unknownView: never = view;
      throw new Error(`unknown view ${String(unknownView)}`);
    }
  }
}

export function ShellFrame(props: ShellFrameProps) {
  const { t } = useI18n();
  const { view, engine, availability, update, notice, onNavigate } = props;
  // Folding the sidebar gives its width to the screen (the page image above
  // all); kept for as long as the page lives, whatever screen is shown.
  const [folded, setFolded] = useState(false);
  const link = (entry: NavEntry) => (
    <SidebarLink key={entry.id} entry={entry} active={view === entry.id} t={t} folded={folded} onNavigate={onNavigate} />
  );
  const foldLabel = folded ? t("nav.unfold", "展开侧栏") : t("nav.fold", "收起侧栏");
  return (
    <div className="app">
      <TopBar engine={engine} t={t} />
      <div className="app-body">
        <aside className={folded ? "sidebar is-folded" : "sidebar"} aria-label={t("nav.primary", "主导航")}>
          <button
            type="button"
            className="sidebar-fold"
            lang="zh-CN"
            aria-expanded={!folded}
            aria-label={foldLabel}
            title={foldLabel}
            onClick={() => setFolded(!folded)}
          >
            {folded ? <PanelLeftOpen size={17} aria-hidden="true" /> : <PanelLeftClose size={17} aria-hidden="true" />}
          </button>
          <div className="nav-section-label" lang="zh-CN">
            {t("nav.recognize", "识别")}
          </div>
          <nav className="sidebar-nav" aria-label={t("nav.pipeline", "识别入口")}>
            {RECOGNITION.map(link)}
          </nav>
          <div className="nav-section-label nav-section-spaced">{t("nav.library", "工作区")}</div>
          <nav className="sidebar-nav" aria-label={t("nav.library", "书库与账户")}>
            {WORK_AREA.map(link)}
          </nav>
          <div className="sidebar-footer">
            <div className="local-note">
              <Sparkles size={14} aria-hidden="true" />
              <span lang="zh-CN">{t("brand.local", "本机识别 · 文件留在本地")}</span>
            </div>
            {update.status?.available && view !== "settings" && (
              <button type="button" className="update-hint" lang="zh-CN" onClick={() => onNavigate("settings")}>
                有新版本 {update.status.latest}，到设置里更新
              </button>
            )}
            {link(SETTINGS)}
          </div>
        </aside>
        {/* Every screen but settings is in fixed Chinese whatever the
            interface language: marked so, Chinese takes the Chinese face and
            assistive technology reads it as Chinese. */}
        <main className="main" role="main" lang={view === "settings" ? undefined : "zh-CN"}>
          <StartNotices notices={props.startNotices} onDismiss={props.onDismissStartNotices} />
          <EngineBanners engine={engine} availability={availability} t={t} onRetry={props.onRetryEngine} />
          <Screen {...props} />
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
