import { useCallback, useMemo, useRef, useState } from "react";
import type { OcrMode } from "../api/types";

export interface OpenRequest {
  jobId: string;
  page: number | null;
}

export type RememberedJobs = Record<OcrMode, string | null>;

const NONE: RememberedJobs = { tibetan: null, books: null };

/**
 * The jobs handed between screens: the job another screen asked to open
 * (until its workspace has opened it), and the job each workspace showed
 * last, shown again on every return to it.
 */
export function useJobHandover() {
  const [openRequest, setOpenRequest] = useState<OpenRequest | null>(null);
  const [rememberedJobs, setRememberedJobs] = useState<RememberedJobs>(NONE);
  // Ahead of the drawing: a forgotten job answers at once whether it was
  // the one remembered, also before the state that forgot it is drawn.
  const remembered = useRef<RememberedJobs>(NONE);

  const changeRemembered = useCallback((change: (now: RememberedJobs) => RememberedJobs) => {
    remembered.current = change(remembered.current);
    setRememberedJobs(remembered.current);
  }, []);

  const rememberJob = useMemo(
    () => ({
      tibetan: (id: string | null) => changeRemembered((r) => ({ ...r, tibetan: id })),
      books: (id: string | null) => changeRemembered((r) => ({ ...r, books: id })),
    }),
    [changeRemembered],
  );

  // A remembered job that was deleted (or expired) would fail to open on
  // every return to its workspace.
  const forgetGoneJob = useMemo(() => {
    const forget = (mode: OcrMode) => (id: string) => {
      if (remembered.current[mode] !== id) return false;
      changeRemembered((r) => ({ ...r, [mode]: null }));
      return true;
    };
    return { tibetan: forget("tibetan"), books: forget("books") };
  }, [changeRemembered]);

  const consumeOpen = useCallback(() => setOpenRequest(null), []);

  /** Drops the open request and every remembered job (they belong to another account). */
  const forgetAll = useCallback(() => {
    setOpenRequest(null);
    changeRemembered(() => ({ tibetan: null, books: null }));
  }, [changeRemembered]);

  return { openRequest, setOpenRequest, consumeOpen, rememberedJobs, rememberJob, forgetGoneJob, forgetAll };
}
