import { useEffect, useRef, useState, type RefObject } from "react";
import type { UnsavedEdits } from "../components/unsavedGuard";
import { useI18n } from "../i18n/I18nProvider";
import { engineNotices } from "./engine";
import { ErrorBoundary } from "./ErrorBoundary";
import { ShellFrame } from "./ShellFrame";
import type { ScreenRegistry, ViewId } from "./screenProps";
import { useAccountWatch, type AccountWatchOptions } from "./useAccountWatch";
import { useEngineCheck } from "./useEngineCheck";
import { useJobHandover } from "./useJobHandover";
import { useCloseGuard, useNavigation, useShownView, useUnsavedReports } from "./useNavigation";
import { useNotice } from "./useNotice";
import { useUpdate } from "./useUpdate";
import { loadViewState } from "./viewState";

interface AccountSwitchInput extends Omit<AccountWatchOptions, "onSwitch"> {
  /** Forgets the jobs remembered for the previous account. */
  forgetAll: () => void;
  viewRef: RefObject<ViewId>;
  showView: (view: ViewId) => void;
}

/**
 * The account watched; a change of account forgets its jobs, draws the
 * screen shown afresh (`generation`) and leaves any screen but the account's.
 */
function useAccountSwitch({ unsaved, showNotice, forgetAll, viewRef, showView }: AccountSwitchInput) {
  const [generation, setGeneration] = useState(0);
  const account = useAccountWatch({
    unsaved,
    showNotice,
    onSwitch: () => {
      forgetAll();
      setGeneration((n) => n + 1);
      if (viewRef.current !== "account") showView("tibetan");
    },
  });
  return { account, generation };
}

/**
 * The front-end shell: owns the view, the engine and account state, the
 * open-job hand-over between screens and the update, and draws the frame
 * inside the error boundary so that a drawing failure keeps all of it.
 */
export function Shell({ screens }: { screens: ScreenRegistry }) {
  const { startNotices } = useI18n();
  const { view, viewRef, showView } = useShownView();

  // What the screen shown holds unsaved, as it last told (none: nothing).
  const unsaved = useRef<UnsavedEdits | null>(null);
  // What the start could not use (a damaged settings file, a data folder not
  // used, a model the engine could not load): shown until the user closes it.
  const [startNoticesClosed, setStartNoticesClosed] = useState(false);

  // The start sends the engine check, the account read and the update check, in that order.
  const { notice, showNotice } = useNotice();
  const { engine, availability, runEngineCheck } = useEngineCheck();
  const jobs = useJobHandover();
  const { forgetAll, setOpenRequest } = jobs;
  const { account, generation } = useAccountSwitch({ unsaved, showNotice, forgetAll, viewRef, showView });
  const { recheckDeclined } = account;
  const { update, checkForUpdate, startUpdate, stopUpdate } = useUpdate(showNotice);
  // The proofing screen's split and the folded sidebar as the last run left them.
  useEffect(() => {
    void loadViewState();
  }, []);
  useCloseGuard(unsaved);

  const { navigate, openJob } = useNavigation({ unsaved, viewRef, showView, setOpenRequest, recheckDeclined });
  const { setDirty, setLibraryDirty } = useUnsavedReports(unsaved, recheckDeclined);

  return (
    <ErrorBoundary>
      <ShellFrame
        screens={screens}
        view={view}
        generation={generation}
        engine={engine}
        availability={availability}
        openRequest={jobs.openRequest}
        rememberedJobs={jobs.rememberedJobs}
        update={update}
        notice={notice}
        startNotices={startNoticesClosed ? [] : [...startNotices, ...engineNotices(availability)]}
        onDismissStartNotices={() => setStartNoticesClosed(true)}
        onNavigate={navigate}
        onRetryEngine={runEngineCheck}
        onToast={showNotice}
        onOpen={openJob}
        onConsume={jobs.consumeOpen}
        onJobId={jobs.rememberJob}
        onJobGone={jobs.forgetGoneJob}
        onDirtyChange={setDirty}
        onLibraryDirtyChange={setLibraryDirty}
        onAccountRefresh={account.readAccount}
        onAccount={account.receiveAccount}
        onStartUpdate={startUpdate}
        onStopUpdate={stopUpdate}
        onCheckUpdate={checkForUpdate}
      />
    </ErrorBoundary>
  );
}
