import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import { getJob } from "../../api/commands";
import { jobFollower } from "../../api/jobFollower";
import type { JobRecord } from "../../api/types";
import { isActiveState } from "../../components/jobState";
import { useMountedRef } from "../../components/screenHooks";
import { whenTypingPauses } from "../../components/typingPause";
import type { WorkspaceProps } from "../../shell/screenProps";
import { openingPageIndex } from "../proofing/proofingLogic";
import { JobAnswerClock, startJobPoll } from "./jobPoll";
import { JOB_MISSING } from "./workspaceLogic";

interface NamedJobInput {
  jobId: string | null;
  openPage: number | null;
  /** The id of the job on screen, known before the next drawing. */
  shownId: RefObject<string | null>;
  show: (record: JobRecord) => void;
  setPageIndex: (index: number) => void;
  setError: (text: string | null) => void;
  latest: RefObject<WorkspaceProps>;
}

/**
 * Opens the job the shell names. Remembering or consuming the job already
 * shown changes the prop without asking for another job, so nothing reloads.
 */
function useOpenNamedJob({ jobId, openPage, shownId, show, setPageIndex, setError, latest }: NamedJobInput) {
  const mounted = useMountedRef();
  useEffect(() => {
    if (jobId === null || jobId === shownId.current) return;
    let dropped = false;
    getJob(jobId)
      .then(
        (record) => {
          if (dropped) return;
          show(record);
          setPageIndex(openingPageIndex(record.pages, openPage));
          latest.current.onJobId(record.id);
        },
        (failure: unknown) => {
          if (dropped) return;
          const text = errorText(failure);
          // The remembered job is gone: show the home as if none were remembered.
          if (text === JOB_MISSING && latest.current.onJobGone(jobId)) return;
          setError(text);
        },
      )
      // Once the workspace is gone the shell has dropped the request itself; a
      // late consume could only drop the request of the screen shown now.
      .finally(() => {
        if (mounted.current) latest.current.onConsume();
      });
    return () => {
      dropped = true;
    };
  }, [jobId, openPage, mounted, show, latest, shownId, setPageIndex, setError]);
}

/**
 * Polls the shown job while it runs, and reads the account again with each
 * poll and once more when the job ends. The poll follows the job's id and
 * state, not each copy of the job; a new state (queued, then running) starts
 * its period afresh.
 */
function useJobPoll(
  job: JobRecord | null,
  show: (record: JobRecord) => void,
  clock: JobAnswerClock,
  latest: RefObject<WorkspaceProps>,
) {
  const followedId = job?.id ?? null;
  const followedState = job?.state ?? null;
  const active = followedState !== null && isActiveState(followedState);

  useEffect(() => {
    if (followedId === null || !active) return;
    return startJobPoll({
      jobId: followedId,
      // Asks with the version it holds: an unchanged job moves no record.
      fetchJob: jobFollower(),
      onJob: show,
      onTick: () => latest.current.onAccountRefresh(),
      clock,
      // A running job's progress can wait for a pause in the typing; the key cannot.
      whenQuiet: whenTypingPauses,
    });
  }, [followedId, followedState, active, show, latest, clock]);

  const lastState = useRef<string | null>(null);
  useEffect(() => {
    const previous = lastState.current;
    lastState.current = followedState;
    if (previous !== null && isActiveState(previous) && followedState !== null && !isActiveState(followedState)) {
      latest.current.onAccountRefresh();
    }
  }, [followedState, latest]);
  return active;
}

/**
 * The job a workspace shows and its page: opened when the shell names one,
 * polled while it runs (the account read again with each poll, and once
 * more when it ends), replaced by the answers of saves in their order.
 * `latest` holds the shell's callbacks of the latest drawing.
 */
export function useWorkspaceJob(jobId: string | null, openPage: number | null, latest: RefObject<WorkspaceProps>) {
  const [job, setJob] = useState<JobRecord | null>(null);
  const [pageIndex, setPageIndex] = useState(1);
  const [error, setError] = useState<string | null>(null);
  // The id of the job on screen, known before the next drawing.
  const shownId = useRef<string | null>(null);
  const [clock] = useState(() => new JobAnswerClock());

  const show = useCallback((record: JobRecord | null) => {
    shownId.current = record?.id ?? null;
    setJob(record);
  }, []);

  const showFromStart = (record: JobRecord) => {
    show(record);
    setPageIndex(openingPageIndex(record.pages, null));
    latest.current.onJobId(record.id);
  };

  useOpenNamedJob({ jobId, openPage, shownId, show, setPageIndex, setError, latest });
  const active = useJobPoll(job, show, clock, latest);

  // Answers of text and block saves. One for a job no longer shown is dropped;
  // polls sent before it was applied may carry the older text and are dropped too.
  const replaceFromSave = (record: JobRecord) => {
    if (record.id !== shownId.current) return;
    clock.saveApplied();
    show(record);
  };

  const reload = async (id: string) => show(await getJob(id));

  return { job, active, show, showFromStart, reload, replaceFromSave, pageIndex, setPageIndex, error, setError };
}

export type WorkspaceJob = ReturnType<typeof useWorkspaceJob>;
