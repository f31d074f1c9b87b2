import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../api/bridge";
import {
  accountStatus,
  cancelUpdate,
  checkUpdate,
  enginePing,
  engineStatus,
  installUpdate,
} from "../api/commands";
import { subscribe } from "../api/shell";
import type { AccountStatus, EngineStatus, OcrMode, UpdateProgress, UpdateStatus } from "../api/types";
import { whenConfirmed } from "../components/confirm";
import { confirmLeave } from "../components/unsavedGuard";
import { useI18n } from "../i18n/I18nProvider";
import { screens as registeredScreens } from "../screens/registry";
import { accountMark, judgeAccount, sameAccount, type AccountMark } from "./account";
import type { EngineConnection } from "./engine";
import { ErrorBoundary } from "./ErrorBoundary";
import { answerCloseRequest } from "./closeGuard";
import { ShellFrame } from "./ShellFrame";
import type { ScreenRegistry, ViewId } from "./screenProps";

export const NOTICE_MS = 2600;

export interface OpenRequest {
  jobId: string;
  page: number | null;
}

export interface UpdateState {
  status: UpdateStatus | null;
  updating: boolean;
  hint: string;
  percent: number;
  checking: boolean;
}

function clampPercent(value: unknown): number {
  const n = typeof value === "number" && Number.isFinite(value) ? Math.round(value) : 0;
  return Math.min(100, Math.max(0, n));
}

/**
 * The front-end shell: owns the view, the engine and account state, the
 * open-job hand-over between screens and the update, and draws the frame
 * inside the error boundary so that a drawing failure keeps all of it.
 */
export function Shell({ screens = registeredScreens }: { screens?: ScreenRegistry }) {
  const { t, startNotices } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;

  const [view, setViewState] = useState<ViewId>("tibetan");
  const viewRef = useRef<ViewId>("tibetan");
  const showView = useCallback((next: ViewId) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  const [engine, setEngine] = useState<EngineConnection>({ state: "loading" });
  const [availability, setAvailability] = useState<EngineStatus | null>(null);
  const engineCheck = useRef(0);

  const [openRequest, setOpenRequest] = useState<OpenRequest | null>(null);
  const [rememberedJobs, setRememberedJobs] = useState<Record<OcrMode, string | null>>({
    tibetan: null,
    books: null,
  });
  // Bumped when the account changes, so the screen shown is drawn afresh.
  const [generation, setGeneration] = useState(0);
  const unsaved = useRef(false);

  const lastAccount = useRef<AccountStatus | null>(null);
  const rememberedAccount = useRef<AccountMark | null>(null);
  const declinedAccount = useRef<AccountMark | null>(null);
  const askingAccount = useRef(false);

  const [update, setUpdate] = useState<UpdateState>({
    status: null,
    updating: false,
    hint: "",
    percent: 0,
    checking: false,
  });
  // Set at once, before the screen is redrawn, so a double click starts one update.
  const updateInProgress = useRef(false);
  const checkInProgress = useRef(false);

  const [notice, setNotice] = useState("");
  // What the start could not use (a damaged settings file, a data folder not
  // used): shown until the user closes it.
  const [startNoticesClosed, setStartNoticesClosed] = useState(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const showNotice = useCallback((text: string, durationMs: number = NOTICE_MS) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => setNotice(""), durationMs);
  }, []);

  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const runEngineCheck = useCallback(() => {
    // Only the latest check's answer decides: a retry must not be overtaken
    // by the late failure of the check before it.
    const check = ++engineCheck.current;
    setEngine({ state: "loading" });
    enginePing().then(
      () => {
        if (check === engineCheck.current) setEngine({ state: "ok" });
      },
      (error: unknown) => {
        if (check === engineCheck.current) setEngine({ state: "error", text: errorText(error) });
      },
    );
    engineStatus().then(
      (status) => setAvailability(status),
      () => {
        // The previous availability stays.
      },
    );
  }, []);

  const readAccountRef = useRef<() => void>(() => {});

  const receiveAccount = useCallback(
    (status: AccountStatus) => {
      lastAccount.current = status;
      const current = accountMark(status);
      const verdict = judgeAccount(rememberedAccount.current, current);
      if (verdict === "first") {
        rememberedAccount.current = current;
        return;
      }
      if (verdict === "same") {
        declinedAccount.current = null;
        return;
      }
      const apply = () => {
        declinedAccount.current = null;
        setOpenRequest(null);
        setRememberedJobs({ tibetan: null, books: null });
        unsaved.current = false;
        setGeneration((n) => n + 1);
        if (viewRef.current !== "account") showView("tibetan");
        showNotice(
          current.fingerprint !== null
            ? tRef.current("account.switched", "账户已切换；本机历史记录仍保留")
            : tRef.current("account.disconnected", "账户已断开；本机历史记录仍保留"),
        );
        rememberedAccount.current = current;
      };
      if (!unsaved.current) {
        apply();
        return;
      }
      // A change the user declined is not asked about again while the
      // edits stay unsaved; it applies at the next status after they go.
      // Statuses that come while the question is open wait for its answer.
      if (askingAccount.current) return;
      if (declinedAccount.current && sameAccount(declinedAccount.current, current)) return;
      askingAccount.current = true;
      void Promise.resolve(confirmLeave(true)).then((yes) => {
        askingAccount.current = false;
        if (yes) {
          apply();
          return;
        }
        declinedAccount.current = current;
        readAccountRef.current();
      });
    },
    [showNotice, showView],
  );

  const readAccount = useCallback(() => {
    accountStatus().then(receiveAccount, () => {
      // Background read: a failure shows nothing and judges nothing.
    });
  }, [receiveAccount]);
  readAccountRef.current = readAccount;

  useEffect(() => {
    runEngineCheck();
    readAccount();
    checkUpdate().then(
      (status) => setUpdate((u) => ({ ...u, status })),
      () => {
        // The silent check at start reports nothing.
      },
    );

    // The start sequence runs once for the life of the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, with the functions of the first drawing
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
        unsaved.current = false;
        setOpenRequest(null);
        showView(target);
        if (declinedAccount.current) readAccount();
      };
      if (from === "tibetan" || from === "books") whenConfirmed(confirmLeave(unsaved.current), go);
      else go();
    },
    [readAccount, showView],
  );

  const openJob = useCallback(
    (jobId: string, target: OcrMode, page?: number | null) => {
      whenConfirmed(confirmLeave(unsaved.current), () => {
        unsaved.current = false;
        setOpenRequest({ jobId, page: page ?? null });
        showView(target);
      });
    },
    [showView],
  );

  const checkForUpdate = useCallback(() => {
    if (checkInProgress.current || updateInProgress.current) return;
    checkInProgress.current = true;
    setUpdate((u) => ({ ...u, checking: true }));
    checkUpdate()
      .then(
        (status) => {
          setUpdate((u) => ({ ...u, status }));
          showNotice(status.available ? `发现新版本 ${status.latest}` : "已是最新版本");
        },
        (error: unknown) => showNotice(errorText(error)),
      )
      .finally(() => {
        checkInProgress.current = false;
        setUpdate((u) => ({ ...u, checking: false }));
      });
  }, [showNotice]);

  const startUpdate = useCallback(() => {
    if (updateInProgress.current) return;
    updateInProgress.current = true;
    setUpdate((u) => ({ ...u, updating: true, hint: "正在下载…", percent: 0 }));
    const stop = subscribe<UpdateProgress>("update-progress", (progress) => {
      if (!progress || typeof progress !== "object") return;
      setUpdate((u) => ({
        ...u,
        hint: typeof progress.hint === "string" ? progress.hint : u.hint,
        percent: clampPercent(progress.percent),
      }));
    });
    installUpdate()
      .then(
        () => {
          // The program quits shortly; the update stays shown as installing.
          setUpdate((u) => ({ ...u, hint: "正在安装，完成后会重新打开。", percent: 100 }));
        },
        (error: unknown) => {
          updateInProgress.current = false;
          setUpdate((u) => ({ ...u, updating: false }));
          const text = errorText(error);
          if (!text.includes("已停止下载")) showNotice(text);
        },
      )
      .finally(stop);
  }, [showNotice]);

  const stopUpdate = useCallback(() => {
    cancelUpdate().catch(() => {
      // Nothing to show: the download ends on its own or has finished.
    });
  }, []);

  const consumeOpen = useCallback(() => setOpenRequest(null), []);
  const setDirty = useCallback(
    (dirty: boolean) => {
      unsaved.current = dirty;
      // A declined account change applies once the edits are saved.
      if (!dirty && declinedAccount.current) readAccount();
    },
    [readAccount],
  );
  const rememberJob = useMemo(
    () => ({
      tibetan: (id: string | null) => setRememberedJobs((r) => ({ ...r, tibetan: id })),
      books: (id: string | null) => setRememberedJobs((r) => ({ ...r, books: id })),
    }),
    [],
  );
  // A remembered job that was deleted (or expired) would fail to open on
  // every return to its workspace.
  const rememberedNow = useRef(rememberedJobs);
  rememberedNow.current = rememberedJobs;
  const forgetGoneJob = useMemo(() => {
    const forget = (mode: OcrMode) => (id: string) => {
      if (rememberedNow.current[mode] !== id) return false;
      rememberedNow.current = { ...rememberedNow.current, [mode]: null };
      setRememberedJobs((r) => (r[mode] === id ? { ...r, [mode]: null } : r));
      return true;
    };
    return { tibetan: forget("tibetan"), books: forget("books") };
  }, []);

  return (
    <ErrorBoundary>
      <ShellFrame
        screens={screens}
        view={view}
        generation={generation}
        engine={engine}
        availability={availability}
        openRequest={openRequest}
        rememberedJobs={rememberedJobs}
        update={update}
        notice={notice}
        startNotices={startNoticesClosed ? [] : startNotices}
        onDismissStartNotices={() => setStartNoticesClosed(true)}
        onNavigate={navigate}
        onRetryEngine={runEngineCheck}
        onToast={showNotice}
        onOpen={openJob}
        onConsume={consumeOpen}
        onJobId={rememberJob}
        onJobGone={forgetGoneJob}
        onDirtyChange={setDirty}
        onAccountRefresh={readAccount}
        onAccount={receiveAccount}
        onStartUpdate={startUpdate}
        onStopUpdate={stopUpdate}
        onCheckUpdate={checkForUpdate}
      />
    </ErrorBoundary>
  );
}
