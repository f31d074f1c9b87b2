import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { errorText } from "../api/bridge";
import { cancelUpdate, checkUpdate, installUpdate } from "../api/commands";
import { subscribe } from "../api/shell";
import type { UpdateProgress, UpdateStatus } from "../api/types";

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

type SetUpdate = Dispatch<SetStateAction<UpdateState>>;

/** The silent check at the start, and the check on demand, one at a time and never during an update. */
function useUpdateCheck(setUpdate: SetUpdate, updateInProgress: RefObject<boolean>, showNotice: (text: string) => void) {
  const checkInProgress = useRef(false);
  useEffect(() => {
    checkUpdate().then(
      (status) => setUpdate((u) => ({ ...u, status })),
      () => {
        // The silent check at start reports nothing.
      },
    );
  }, [setUpdate]);

  return useCallback(() => {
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
  }, [setUpdate, updateInProgress, showNotice]);
}

/**
 * The software update: a silent check at the start, a check on demand, the
 * download and install with its progress, and its stop. One check and one
 * update at a time.
 */
export function useUpdate(showNotice: (text: string) => void) {
  const [update, setUpdate] = useState<UpdateState>({
    status: null,
    updating: false,
    hint: "",
    percent: 0,
    checking: false,
  });
  // Set at once, before the screen is redrawn, so a double click starts one update.
  const updateInProgress = useRef(false);

  const checkForUpdate = useUpdateCheck(setUpdate, updateInProgress, showNotice);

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

  return { update, checkForUpdate, startUpdate, stopUpdate };
}
