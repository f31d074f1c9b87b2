// Polling of the open job, and the order of the answers that replace it.

export const POLL_PERIOD_MS = 1500;

/**
 * Orders the job copies that reach the workspace. A poll sent before a save's
 * answer was applied may have read the job before that save was written; its
 * answer would bring the old text back, so it is dropped.
 */
export class JobAnswerClock {
  private now = 0;
  private lastSaveApplied = 0;

  /** Taken when a poll is sent. */
  stamp(): number {
    return ++this.now;
  }

  /** Called when the answer of a text or block save replaces the job. */
  saveApplied(): void {
    this.lastSaveApplied = ++this.now;
  }

  isStale(stamp: number): boolean {
    return stamp < this.lastSaveApplied;
  }
}

export interface JobPollOptions<J> {
  jobId: string;
  fetchJob(id: string): Promise<J>;
  onJob(job: J): void;
  /** Runs with every tick (the shell reads the account status again). */
  onTick(): void;
  clock: JobAnswerClock;
  periodMs?: number;
  /**
   * Holds an answer back until it may be applied (by default at once). Only
   * the latest answer held is applied; one read before a save that was
   * applied meanwhile is dropped then.
   */
  whenQuiet?: (apply: () => void) => void;
}

/** Starts the repeating poll; the first tick comes one period after the start. */
export function startJobPoll<J>(options: JobPollOptions<J>): () => void {
  let stopped = false;
  let held: { job: J; stamp: number } | null = null;
  const applyHeld = () => {
    const answer = held;
    held = null;
    if (answer && !stopped && !options.clock.isStale(answer.stamp)) options.onJob(answer.job);
  };
  const timer = setInterval(() => {
    options.onTick();
    const stamp = options.clock.stamp();
    options.fetchJob(options.jobId).then(
      (job) => {
        if (stopped || options.clock.isStale(stamp)) return;
        // Each answer is the whole job as it stands: a newer one replaces one still held.
        const waiting = held !== null;
        held = { job, stamp };
        if (waiting) return;
        if (options.whenQuiet) options.whenQuiet(applyHeld);
        else applyHeld();
      },
      () => {
        // A failed poll is silent; the next tick asks again.
      },
    );
  }, options.periodMs ?? POLL_PERIOD_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
