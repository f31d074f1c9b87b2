// Fetching the open job again and again, as the job views poll it: each
// request names the version of the copy received last, so a job nothing
// changed costs a few bytes instead of the whole record, and the same copy
// is handed back (a screen that receives it again has nothing to redraw).

import { pollJob } from "./commands";
import type { JobRecord } from "./types";

export function jobFollower(): (id: string) => Promise<JobRecord> {
  let last: { id: string; version: number; job: JobRecord } | null = null;
  return async (id) => {
    const known = last !== null && last.id === id ? last : null;
    const answer = await pollJob(id, known?.version ?? null);
    if (answer.job === null) {
      if (known !== null && known.version === answer.version) return known.job;
      // Nothing to compare with (the copy was dropped meanwhile): ask for it whole.
      return follow(await pollJob(id, null));
    }
    return follow(answer);

    function follow(poll: { version: number; job: JobRecord | null }): JobRecord {
      if (poll.job === null) throw new Error("任务不存在");
      last = { id, version: poll.version, job: poll.job };
      return poll.job;
    }
  };
}
