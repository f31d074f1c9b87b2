import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { jobFollower } from "../../api/jobFollower";
import type { JobRecord, JobSummary } from "../../api/types";
import { useLatest } from "../../components/screenHooks";
import { isActive, keptPageNumber, startFollowing, withSummary } from "./ebookLogic";

/**
 * The studio's job and the page shown of it: followed by a poll while it
 * runs. Copies and summaries of a job that is no longer followed are
 * dropped; a failed poll is told to `onPollFailure` and the poll goes on.
 */
export function useFollowedJob(onPollFailure: (text: string) => void) {
  const [job, setJob] = useState<JobRecord | null>(null);
  const [pageNumber, setPageNumber] = useState(1);
  // The id of the followed job, known before the next drawing.
  const followedId = useRef<string | null>(null);
  const failure = useLatest(onPollFailure);

  const follow = (record: JobRecord, page: number) => {
    followedId.current = record.id;
    setJob(record);
    setPageNumber(page);
  };

  const receive = useCallback((record: JobRecord) => {
    if (record.id !== followedId.current) return;
    setJob(record);
    setPageNumber((current) => keptPageNumber(record, current));
  }, []);

  /** The answer of an action on the job (a cancel) that carries its summary only. */
  const applySummary = (id: string, summary: JobSummary) => {
    if (followedId.current === id) setJob((current) => (current ? withSummary(current, summary) : current));
  };

  const jobId = job?.id ?? null;
  const active = isActive(job);

  // Restarted when another job is followed or the job starts or stops being
  // active, not with every copy.
  useEffect(() => {
    if (jobId === null || !active) return;
    return startFollowing({
      jobId,
      // Asks with the version it holds: an unchanged job moves no record.
      fetchJob: jobFollower(),
      onJob: receive,
      onError: (error) => failure.current(errorText(error)),
    });
  }, [jobId, active, receive, failure]);

  return { job, active, pageNumber, setPageNumber, follow, applySummary };
}
