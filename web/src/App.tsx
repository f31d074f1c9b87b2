import { I18nProvider, LocaleRoot } from "./i18n/I18nProvider";
import { screens } from "./screens/registry";
import { Shell } from "./shell/Shell";

/**
 * The page: localisation, the element carrying the language, the shell with
 * its screens. The screens are handed to the shell here, since they are
 * built on the shell's props and state: the shell knows them only by those.
 */
export function App() {
  return (
    <I18nProvider>
      <LocaleRoot>
        <Shell screens={screens} />
      </LocaleRoot>
    </I18nProvider>
  );
}
