import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { appInfo, setLocale } from "../api/commands";
import type { AppInfo, AppLocale } from "../api/types";
import { translate, type Translate } from "./translate";

export interface I18nValue {
  locale: AppLocale;
  t: Translate;
  /** Saves the language; applies the one the program answers. Rejects with the failure. */
  changeLocale(locale: AppLocale): Promise<AppInfo>;
  /**
   * What the program's start could not use, from the same app_info that gives
   * the language (the page reads it once at start).
   */
  startNotices: readonly string[];
}

const I18nContext = createContext<I18nValue | null>(null);

function applyToDocument(locale: AppLocale) {
  const root = document.documentElement;
  root.lang = locale;
  root.dataset.locale = locale;
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setCurrent] = useState<AppLocale>("zh");
  const [startNotices, setStartNotices] = useState<readonly string[]>([]);

  const apply = useCallback((next: AppLocale) => {
    setCurrent(next);
    applyToDocument(next);
  }, []);

  useEffect(() => {
    let live = true;
    appInfo().then(
      (info) => {
        if (!live) return;
        apply(info.locale);
        setStartNotices(info.startNotices ?? []);
      },
      () => {
        // The page stays Chinese; nothing to report.
      },
    );
    return () => {
      live = false;
    };
  }, [apply]);

  const changeLocale = useCallback(
    async (next: AppLocale) => {
      const info = await setLocale(next);
      apply(info.locale);
      return info;
    },
    [apply],
  );

  const value = useMemo<I18nValue>(
    () => ({ locale, t: (key, fallback) => translate(locale, key, fallback), changeLocale, startNotices }),
    [locale, changeLocale, startNotices],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider");
  return value;
}

/**
 * The lookup of the interface language; Chinese outside a provider, so that
 * a screen drawn on its own (in a suite) shows its Chinese texts.
 */
export function useTranslate(): Translate {
  return useContext(I18nContext)?.t ?? chinese;
}

const chinese: Translate = (key, fallback) => translate("zh", key, fallback);

/** The element that carries the language for styles and assistive technology. */
export function LocaleRoot({ children }: { children: ReactNode }) {
  const { locale } = useI18n();
  return (
    <div className={`locale-root locale-${locale}`} lang={locale}>
      {children}
    </div>
  );
}
