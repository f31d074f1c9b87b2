import { useEffect, useState, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import { appInfo, engineStatus, resetDataDir, setDataDir, setEngineMode, setMaxPages } from "../../api/commands";
import { openDialog, openPath } from "../../api/shell";
import type { AppInfo, AppLocale, EngineMode, EngineStatus } from "../../api/types";
import { askConfirm } from "../../components/confirm";
import { useBusyAction, useMountedRef } from "../../components/screenHooks";
import { useI18n } from "../../i18n/I18nProvider";
import { DATA_DIR_CONFIRM, PAGE_LIMIT_INVALID, pageLimitText, parsePageLimit, RESTORE_CONFIRM } from "./settingsLogic";

type BusyAction = ReturnType<typeof useBusyAction>;

/** The engine's status as the program tells it, or why it could not be asked. */
function useEngineStatus(mounted: RefObject<boolean>) {
  const [engine, setEngine] = useState<EngineStatus | null>(null);
  // Why the engine could not be asked, shown in place of the checking line
  // (a missing engine never answers, so the page would check for ever).
  const [engineFailure, setEngineFailure] = useState<string | null>(null);
  useEffect(() => {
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
  /** Asks again, after the engine was switched. */
  const refreshEngine = async () => {
    try {
      setEngine(await engineStatus());
      setEngineFailure(null);
    } catch (failure) {
      setEngine(null);
      setEngineFailure(errorText(failure));
    }
  };
  return { engine, engineFailure, refreshEngine };
}

interface ChangeInput {
  info: AppInfo | null;
  limitText: string;
  busy: BusyAction;
  /** Shows what the program now says of itself; `withLimit` fills the page limit field again. */
  takeInfo: (next: AppInfo, withLimit: boolean) => void;
  setError: (text: string | null) => void;
  onToast: (text: string) => void;
}

interface SettingChangeInput extends ChangeInput {
  locale: AppLocale;
  changeLocale: (next: AppLocale) => Promise<AppInfo>;
  refreshEngine: () => Promise<void>;
}

/** The language, the page limit and the engine, each changed in the program. */
function settingChanges(input: SettingChangeInput) {
  const { info, limitText, busy: { busyRef, run }, takeInfo, setError, onToast } = input;
  const { locale, changeLocale, refreshEngine } = input;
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
        await refreshEngine();
        onToast(mode === "local" ? "已切换为离线藏文引擎" : "已切换为远程识别");
      },
      { clearError: false },
    );
  };

  return { switchLanguage, saveLimit, switchEngine };
}

/** Choosing the data folder, going back to the default one, and showing a folder. */
function dataDirActions({ info, busy: { busyRef, run }, takeInfo, setError, onToast }: ChangeInput) {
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

  return { chooseDataDir, restoreDefault, reveal };
}

/**
 * The settings page's state and actions: what the program says of itself
 * and of its engine, the page limit being typed, and one change at a time
 * (`busy`), whose failure shows in `error`.
 */
export function useSettings(onToast: (text: string) => void) {
  const { locale, changeLocale } = useI18n();
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [limitText, setLimitText] = useState("");
  const busyAction = useBusyAction(setError);
  const { busy } = busyAction;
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
  }, [mounted]);
  // The engine is asked after the program's own information.
  const { engine, engineFailure, refreshEngine } = useEngineStatus(mounted);

  const changes = { info, limitText, busy: busyAction, takeInfo, setError, onToast };
  return {
    info,
    engine,
    engineFailure,
    error,
    limitText,
    setLimitText,
    busy,
    ...settingChanges({ ...changes, locale, changeLocale, refreshEngine }),
    ...dataDirActions(changes),
  };
}

export type SettingsState = ReturnType<typeof useSettings>;
