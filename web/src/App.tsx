import { I18nProvider, LocaleRoot } from "./i18n/I18nProvider";
import { Shell } from "./shell/Shell";

/** The page: localisation, the element carrying the language, the shell. */
export function App() {
  return (
    <I18nProvider>
      <LocaleRoot>
        <Shell />
      </LocaleRoot>
    </I18nProvider>
  );
}
