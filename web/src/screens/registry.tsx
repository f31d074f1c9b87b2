// The screen drawn for each view of the sidebar. To plug a screen in, import
// it and replace its placeholder on its one line; the props each view gets
// are fixed in shell/screenProps.ts.

import type { ScreenRegistry } from "../shell/screenProps";
import {
  AccountPlaceholder,
  EbookPlaceholder,
  GuidePlaceholder,
} from "./placeholders";
import { History } from "./history/History";
import { Settings } from "./settings/Settings";
import { Workspace } from "./workspace/Workspace";

export const screens: ScreenRegistry = {
  tibetan: Workspace,
  books: Workspace,
  ebook: EbookPlaceholder,
  history: History,
  account: AccountPlaceholder,
  guide: GuidePlaceholder,
  settings: Settings,
};
