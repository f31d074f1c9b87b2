import type { AccountStatus, OcrMode } from "../api/types";
import type { ScreenRegistry, ToastFn, ViewId } from "./screenProps";
import type { OpenRequest, RememberedJobs } from "./useJobHandover";
import type { UpdateState } from "./useUpdate";

export interface ShellScreenProps {
  screens: ScreenRegistry;
  view: ViewId;
  generation: number;
  openRequest: OpenRequest | null;
  rememberedJobs: RememberedJobs;
  update: UpdateState;
  onToast: ToastFn;
  onOpen: (jobId: string, view: OcrMode, page?: number | null) => void;
  onConsume: () => void;
  onJobId: Record<OcrMode, (jobId: string | null) => void>;
  onJobGone: Record<OcrMode, (jobId: string) => boolean>;
  onDirtyChange: (dirty: boolean) => void;
  onLibraryDirtyChange: (dirty: boolean) => void;
  onAccountRefresh: () => void;
  onAccount: (status: AccountStatus) => void;
  onStartUpdate: () => void;
  onStopUpdate: () => void;
  onCheckUpdate: () => void;
}

/** The screen of the view shown, given exactly the props of its view. */
export function ShellScreen(props: ShellScreenProps) {
  const { screens, view, generation, onToast } = props;
  // A changed account draws a new workspace (its job belongs to the old
  // account); other screens keep their instance.
  const key = view === "tibetan" || view === "books" ? `${view}:${generation}` : view;
  switch (view) {
    case "tibetan":
    case "books":
      return <WorkspaceScreen key={key} {...props} view={view} />;
    case "ebook": {
      const Ebook = screens.ebook;
      return <Ebook key={key} onToast={onToast} onOpen={props.onOpen} onDirtyChange={props.onLibraryDirtyChange} />;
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
    case "settings":
      return <SettingsScreen key={key} {...props} />;
    default: {
      const unknownView: never = view;
      throw new Error(`unknown view ${String(unknownView)}`);
    }
  }
}

function WorkspaceScreen(props: ShellScreenProps & { view: "tibetan" | "books" }) {
  const { screens, view, openRequest, rememberedJobs } = props;
  const Workspace = screens[view];
  return (
    <Workspace
      onToast={props.onToast}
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

function SettingsScreen(props: ShellScreenProps) {
  const { screens, update } = props;
  const Settings = screens.settings;
  return (
    <Settings
      onToast={props.onToast}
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
