// Draws the whole page against the fake bridge, with probe screens that hand
// their props to the test, so the shell's callbacks can be driven directly.

import { act, render } from "@testing-library/react";
import type { ComponentType } from "react";
import { installFakeBridge, type FakeBridge } from "../api/fakeBridge";
import { I18nProvider, LocaleRoot } from "../i18n/I18nProvider";
import { Shell } from "../shell/Shell";
import { DEFAULT_VIEW_STATE } from "../shell/viewState";
import type {
  AccountProps,
  EbookStudioProps,
  HistoryProps,
  ScreenRegistry,
  SettingsProps,
  WorkspaceProps,
} from "../shell/screenProps";
import { accountFixture, appInfoFixture, updateFixture } from "./fixtures";

export interface Probes {
  workspace?: WorkspaceProps;
  ebook?: EbookStudioProps;
  history?: HistoryProps;
  account?: AccountProps;
  settings?: SettingsProps;
}

export function probeScreens(probes: Probes, overrides: Partial<ScreenRegistry> = {}): ScreenRegistry {
  const Workspace: ComponentType<WorkspaceProps> = (props) => {
    probes.workspace = props;
    return <p data-testid="screen">workspace {props.mode} {props.jobId ?? "none"} {props.openPage ?? "-"}</p>;
  };
  return {
    tibetan: Workspace,
    books: Workspace,
    ebook: (props) => {
      probes.ebook = props;
      return <p data-testid="screen">ebook</p>;
    },
    history: (props) => {
      probes.history = props;
      return <p data-testid="screen">history</p>;
    },
    account: (props) => {
      probes.account = props;
      return <p data-testid="screen">account</p>;
    },
    guide: () => <p data-testid="screen">guide</p>,
    settings: (props) => {
      probes.settings = props;
      return <p data-testid="screen">settings</p>;
    },
    ...overrides,
  };
}

/** A bridge that answers the start sequence: Chinese, engine up, no account, an update available, the default layout. */
export function startBridge(): FakeBridge {
  const bridge = installFakeBridge();
  bridge
    .reply("app_info", appInfoFixture())
    .reply("engine_ping", "pong")
    .reply("engine_status", { local: { available: true } })
    .reply("account_status", accountFixture(null))
    .reply("check_update", updateFixture({ available: false, latest: "0.1.9" }))
    .reply("cancel_update", null)
    .reply("get_view_state", DEFAULT_VIEW_STATE);
  return bridge;
}

export function renderShell(screens: ScreenRegistry) {
  return render(
    <I18nProvider>
      <LocaleRoot>
        <Shell screens={screens} />
      </LocaleRoot>
    </I18nProvider>,
  );
}

/** Lets pending answers of the fake bridge arrive. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}
