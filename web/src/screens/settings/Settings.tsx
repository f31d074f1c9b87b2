import { askConfirm } from "../../components/confirm";
import { BookOpen, FolderOpen, Languages, MonitorCog, Save, SlidersHorizontal } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { errorText } from "../../api/bridge";
import { appInfo, engineStatus, resetDataDir, setDataDir, setEngineMode, setMaxPages } from "../../api/commands";
import { openDialog, openPath } from "../../api/shell";
import type { AppInfo, AppLocale, EngineMode, EngineStatus } from "../../api/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useBusyAction, useMountedRef } from "../../components/screenHooks";
import type { SettingsProps } from "../../shell/screenProps";
import {
  DATA_DIR_CONFIRM,
  engineStatusLine,
  localReady,
  PAGE_LIMIT_INVALID,
  pageLimitText,
  parsePageLimit,
  RESTORE_CONFIRM,
  updateLine,
  versionLine,
} from "./settingsLogic";
import "./settings.css";

const ICON = { size: 16, strokeWidth: 1.8, "aria-hidden": true } as const;

/**
 * The settings page: interface language, data directory, page limit, engine
 * mode, the paths in use and the software update (whose state the shell owns).
 */
export function Settings(props: SettingsProps) {
  const { onToast } = props;
  const { locale, t, changeLocale } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  // Why the engine could not be asked, shown in place of the checking line
  // (a missing engine never answers, so the page would check for ever).
  const [engineFailure, setEngineFailure] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [limitText, setLimitText] = useState("");
  const { busy, busyRef, run } = useBusyAction(setError);
  const mounted = useMountedRef();

  const takeInfo = (next: AppInfo, withLimit: boolean) => {
    setInfo(next);
    if (withLimit) setLimitText(pageLimitText(next));
  };

  useEffect(() => {
    appInfo().then(
      (next) => {
        if (!mounted.current) return;
        takeInfo(next, true);
        setError(null);
      },
      (failure: unknown) => {
        if (mounted.current) setError(errorText(failure));
      },
    );
    engineStatus().then(
      (status) => {
        if (mounted.current) setEngine(status);
      },
      (failure: unknown) => {
        // The local choice stays disabled; the status line tells why.
        if (mounted.current) setEngineFailure(errorText(failure));
      },
    );
  }, [mounted]);

  const switchLanguage = async (next: AppLocale) => {
    if (next === locale || busyRef.current) return;
    await run(async () => takeInfo(await changeLocale(next), true), { clearError: false });
  };

  const saveLimit = async () => {
    if (busyRef.current) return;
    const limit = parsePageLimit(limitText);
    if (limit.kind === "invalid") {
      setError(PAGE_LIMIT_INVALID);
      return;
    }
    await run(async () => {
      takeInfo(await setMaxPages(limit.value), false);
      onToast("页数限制已保存");
    });
  };

  const switchEngine = async (mode: EngineMode) => {
    if (busyRef.current || mode === (info?.engineMode ?? "auto")) return;
    await run(
      async () => {
        takeInfo(await setEngineMode(mode), false);
        try {
          setEngine(await engineStatus());
          setEngineFailure(null);
        } catch (failure) {
          setEngine(null);
          setEngineFailure(errorText(failure));
        }
        onToast(mode === "local" ? "已切换为离线藏文引擎" : "已切换为远程识别");
      },
      { clearError: false },
    );
  };

  // Both restart the program when the folder changes; busy then stays set
  // until the page goes with the old process. A refused folder replaces the
  // restart notice at once, so the toast never promises a restart that
  // will not come.
  const restartOn = (notice: string, command: () => Promise<AppInfo>) =>
    run(async () => {
      onToast(notice);
      try {
        takeInfo(await command(), false);
      } catch (failure) {
        onToast(errorText(failure));
        throw failure;
      }
    });

  const chooseDataDir = async () => {
    if (busyRef.current) return;
    let paths: string[] | null;
    try {
      paths = await openDialog({
        directory: true,
        multiple: false,
        defaultPath: info?.dataDir,
        title: "选择本地数据目录",
      });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (paths === null || paths.length !== 1 || busyRef.current) return;
    if (!(await askConfirm(DATA_DIR_CONFIRM))) return;
    const [path] = paths;
    await restartOn("正在切换数据目录并重启…", () => setDataDir(path));
  };

  const restoreDefault = async () => {
    if (busyRef.current || info?.usingCustomDataDir !== true) return;
    if (!(await askConfirm(RESTORE_CONFIRM))) return;
    await restartOn("正在恢复默认目录并重启…", resetDataDir);
  };

  const reveal = (path: string) => {
    openPath(path).catch((failure: unknown) => setError(errorText(failure)));
  };

  const mode: EngineMode = info?.engineMode ?? "auto";

  return (
    <div className="settings-page">
      <header className="settings-header">
        <h1>{t("settings.title", "设置")}</h1>
        <p>{t("settings.intro", "识别文件、页面图和书库保存在本机。账户密钥仍放在应用支持目录，不会跟着数据目录走。")}</p>
      </header>

      {error !== null && (
        <p className="banner" role="alert" lang="zh-CN">
          {error}
        </p>
      )}

      <div className="settings-layout">
        <div className="settings-primary">
          <UpdateCard {...props} info={info} />

          <section className="settings-card settings-language-card">
            <div className="settings-card-heading">
              <span className="settings-icon">
                <Languages {...ICON} />
              </span>
              <div>
                <strong>{t("settings.language", "界面语言")}</strong>
                <p lang="zh-CN">{t("settings.languageHint", "选择最适合你的工作语言，应用会立即更新并记住选择。")}</p>
              </div>
            </div>
            <div className="language-switcher" role="radiogroup" aria-label={t("settings.language", "界面语言")}>
              <Choice checked={locale === "zh"} disabled={busy} onPick={() => void switchLanguage("zh")}>
                <span className="language-code" lang="zh-CN">
                  中
                </span>
                <span>{t("settings.chinese", "简体中文")}</span>
              </Choice>
              <Choice checked={locale === "bo"} disabled={busy} onPick={() => void switchLanguage("bo")}>
                <span className="language-code" lang="bo">
                  བོ
                </span>
                <span lang="bo">{t("settings.tibetan", "བོད་ཡིག")}</span>
              </Choice>
            </div>
          </section>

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
              <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void chooseDataDir()}>
                {t("settings.choose", "选择文件夹")}
              </button>
              <button
                type="button"
                className="btn"
                disabled={busy || info === null}
                onClick={() => info && reveal(info.dataDir)}
              >
                {t("settings.reveal", "在文件管理器中显示")}
              </button>
              <button
                type="button"
                className="btn"
                disabled={busy || info?.usingCustomDataDir !== true}
                onClick={() => void restoreDefault()}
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

          <section className="settings-card">
            <strong className="settings-card-title">
              <SlidersHorizontal {...ICON} />
              {t("settings.pageLimit", "单个任务页数限制")}
            </strong>
            <p className="muted">{t("settings.unlimited", "留空表示不限制页数。" + "转图资源保护" + "仍然适用。")}</p>
            <div className="settings-actions">
              <input
                className="settings-limit"
                type="number"
                min={1}
                step={1}
                placeholder={t("settings.noLimit", "不限")}
                aria-label={t("settings.pageLimit", "单个任务最大页数")}
                value={limitText}
                onChange={(event) => setLimitText(event.target.value)}
              />
              <button type="button" className="btn btn-primary settings-save" disabled={busy} onClick={() => void saveLimit()}>
                <Save {...ICON} />
                {t("settings.save", "保存")}
              </button>
            </div>
          </section>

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
              <Choice checked={mode === "auto"} disabled onPick={() => void switchEngine("auto")}>
                <span>{t("settings.remote", "远程 GPU")}</span>
                <small className="language-note" lang="zh-CN">
                  本机不可用
                </small>
              </Choice>
              <Choice checked={mode === "local"} disabled={busy || !localReady(engine)} onPick={() => void switchEngine("local")}>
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
                <button type="button" className="btn" disabled={busy} onClick={() => info.modelsDir && reveal(info.modelsDir)}>
                  {t("settings.revealModels", "打开模型目录")}
                </button>
              </div>
            )}
          </section>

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

function UpdateCard({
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

function Choice({
  checked,
  disabled,
  onPick,
  children,
}: {
  checked: boolean;
  disabled: boolean;
  onPick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      className={checked ? "language-option selected" : "language-option"}
      disabled={disabled}
      onClick={onPick}
    >
      {children}
    </button>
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
