import { useCallback, useEffect, useRef, useState } from "react";
import { subscribe } from "../api/shell";
import type { OcrMode } from "../api/types";
import { whenConfirmed } from "../components/confirm";
import { confirmLeaving, type UnsavedEdits } from "../components/unsavedGuard";
import { useI18n } from "../i18n/I18nProvider";
import { screens as registeredScreens } from "../screens/registry";
import { ErrorBoundary } from "./ErrorBoundary";
import { answerCloseRequest } from "./closeGuard";
import { ShellFrame } from "./ShellFrame";
import type { ScreenRegistry, ViewId } from "./screenProps";
import { useAccountWatch } from "./useAccountWatch";
import { useEngineCheck } from "./useEngineCheck";
import { useJobHandover } from "./useJobHandover";
import { useNotice } from "./useNotice";
import { useUpdate } from "./useUpdate";
import { loadViewState } from "./viewState";

/**
 * The front-end shell: owns the view, the engine and account state, the
 * open-job hand-over between screens and the update, and draws the frame
 * inside the error boundary so that a drawing failure keeps all of it.
 */
export function Shell({ screens = registeredScreens }: { screens?: ScreenRegistry }) {
  const { startNotices } = useI18n();

  const [view, setViewState] = useState<ViewId>("tibetan");
  // The view shown, known before the next drawing.
  const viewRef = useRef<ViewId>("tibetan");
  const showView = useCallback((next: ViewId) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  // Bumped when the account changes, so the screen shown is drawn afresh.
  const [generation, setGeneration] = useState(0);
  // What the screen shown holds unsaved, as it last told (none: nothing).
  const unsaved = useRef<UnsavedEdits | null>(null);
  // What the start could not use (a damaged settings file, a data folder not
  // used): shown until the user closes it.
  const [startNoticesClosed, setStartNoticesClosed] = useState(false);

  // The start sends the engine check, the account read and the update check, in that order.
  const { notice, showNotice } = useNotice();
  const { engine, availability, runEngineCheck } = useEngineCheck();
  const jobs = useJobHandover();
  const { forgetAll, setOpenRequest } = jobs;
  const account = useAccountWatch({
    unsaved,
    showNotice,
    onSwitch: () => {
      forgetAll();
      setGeneration((n) => n + 1);
      if (viewRef.current !== "account") showView("tibetan");
    },
  });
  const { recheckDeclined } = account;
  const { update, checkForUpdate, startUpdate, stopUpdate } = useUpdate(showNotice);
  // The proofing screen's split and the folded sidebar as the last run left them.
  useEffect(() => {
    void loadViewState();
  }, []);

  // The window's close asks first, as leaving a screen does.
  useEffect(
    () =>
      subscribe("shell:close-requested", () => {
        answerCloseRequest(unsaved.current).catch(() => {
          // The window closes by itself when no answer comes.
        });
      }),
    [],
  );

  const navigate = useCallback(
    (target: ViewId) => {
      const from = viewRef.current;
      if (target === from) return;
      const go = () => {
        unsaved.current = null;
        setOpenRequest(null);
        showView(target);
        recheckDeclined();
      };
      // Only the screen shown reports, and leaving it clears the report: any
      // screen with a form to save asks, not only the workspaces.
      whenConfirmed(confirmLeaving(unsaved.current), go);
    },
    [recheckDeclined, setOpenRequest, showView],
  );

  const openJob = useCallback(
    (jobId: string, target: OcrMode, page?: number | null) => {
      whenConfirmed(confirmLeaving(unsaved.current), () => {
        unsaved.current = null;
        setOpenRequest({ jobId, page: page ?? null });
        showView(target);
      });
    },
    [setOpenRequest, showView],
  );

  const reportUnsaved = useCallback(
    (edits: UnsavedEdits | null) => {
      unsaved.current = edits;
      // A declined account change applies once the edits are saved.
      if (edits === null) recheckDeclined();
    },
    [recheckDeclined],
  );
  const setDirty = useCallback((dirty: boolean) => reportUnsaved(dirty ? "proofreading" : null), [reportUnsaved]);
  const setLibraryDirty = useCallback((dirty: boolean) => reportUnsaved(dirty ? "library" : null), [reportUnsaved]);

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
        startNotices={startNoticesClosed ? [] : startNotices}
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
