import { useEffect, useState } from "react";
import { listJobs } from "../../api/commands";
import type { JobSummary, OcrMode } from "../../api/types";
import { useMountedRef } from "../../components/screenHooks";
import { POLL_PERIOD_MS } from "./jobPoll";
import { jobsUnderWay } from "./workspaceLogic";

/**
 * The mode's jobs that wait or are being read, for the home while it shows
 * no job: after a restart the job the program put back in the queue is
 * remembered by no screen, and the home would show only an empty drop zone.
 * Read when the home shows, then again while any is under way; a failed
 * read keeps the list it had and says nothing.
 */
export function useJobsUnderWay(mode: OcrMode, watching: boolean): readonly JobSummary[] {
  const [jobs, setJobs] = useState<readonly JobSummary[]>([]);
  const mounted = useMountedRef();
  const [reads, setReads] = useState(0);

  useEffect(() => {
    if (!watching) return;
    listJobs().then(
      (list) => {
        if (mounted.current) setJobs(jobsUnderWay(list, mode));
      },
      () => {},
    );
  }, [mode, watching, reads, mounted]);

  const following = watching && jobs.length > 0;
  useEffect(() => {
    if (!following) return;
    const timer = setInterval(() => setReads((n) => n + 1), POLL_PERIOD_MS);
    return () => clearInterval(timer);
  }, [following]);

  return watching ? jobs : [];
}
