import {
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
import { useI18n } from "../i18n/I18nProvider";
import type { Translate } from "../i18n/translate";
import type { ViewId } from "./screenProps";
import { useSidebarFold } from "./useSidebarFold";
import type { UpdateState } from "./useUpdate";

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

export interface SidebarProps {
  view: ViewId;
  update: UpdateState;
  onNavigate: (view: ViewId) => void;
}

/** The primary navigation: the recognition entries, the work area, the update hint and the settings; foldable. */
export function Sidebar({ view, update, onNavigate }: SidebarProps) {
  const { t } = useI18n();
  const { folded, toggleFold } = useSidebarFold();
  const link = (entry: NavEntry) => (
    <SidebarLink key={entry.id} entry={entry} active={view === entry.id} t={t} folded={folded} onNavigate={onNavigate} />
  );
  const foldLabel = folded ? t("nav.unfold", "展开侧栏") : t("nav.fold", "收起侧栏");
  return (
    <aside className={folded ? "sidebar is-folded" : "sidebar"} aria-label={t("nav.primary", "主导航")}>
      <button
        type="button"
        className="sidebar-fold"
        lang="zh-CN"
        aria-expanded={!folded}
        aria-label={foldLabel}
        title={foldLabel}
        onClick={toggleFold}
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
  );
}
