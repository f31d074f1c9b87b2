// The screen drawn for each view of the sidebar. To plug a screen in, import
// it and replace its placeholder on its one line; the props each view gets
// are fixed in shell/screenProps.ts.

import type { ScreenRegistry } from "../shell/screenProps";
import { Account } from "./account/Account";
import { EbookStudio } from "./ebook/EbookStudio";
import { Guide } from "./guide/Guide";
import { History } from "./history/History";
import { Settings } from "./settings/Settings";
import { Workspace } from "./workspace/Workspace";

export const screens: ScreenRegistry = {
  tibetan: Workspace,
  books: Workspace,
  ebook: EbookStudio,
  history: History,
  account: Account,
  guide: Guide,
  settings: Settings,
};
