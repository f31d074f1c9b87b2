import { useEffect, useRef, useState } from "react";
import type { JobRecord } from "../../api/types";
import { secondsLeft, type ProgressMark } from "./proofingLogic";

/**
 * The seconds a running job has left, from its pace as watched from here
 * since the first look at it; null while that is not known yet, and for a
 * job that is not running.
 */
export function useTimeLeft(job: JobRecord, active: boolean): number | null {
  const watched = useRef<{ jobId: string; first: ProgressMark } | null>(null);
  const [left, setLeft] = useState<number | null>(null);
  useEffect(() => {
    if (!active) {
      watched.current = null;
      setLeft(null);
      return;
    }
    const mark = { at: Date.now(), done: job.donePages };
    if (watched.current?.jobId !== job.id || mark.done < watched.current.first.done) {
      watched.current = { jobId: job.id, first: mark };
    }
    setLeft(secondsLeft(watched.current.first, mark, job.totalPages));
  }, [active, job.id, job.donePages, job.totalPages]);
  return left;
}
