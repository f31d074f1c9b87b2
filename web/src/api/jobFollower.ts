// Fetching the open job again and again, as the job views poll it: each
// request names the version of the copy received last, so a job nothing
// changed costs a few bytes instead of the whole record, and the same copy
// is handed back (a screen that receives it again has nothing to redraw).
// While a job runs the answer carries only the pages done since that
// version: they replace their places in the copy held, and every page not
// among them keeps its object (a screen that compares pages redraws only
// the new ones).

import { pollJob } from "./commands";
import type { JobDelta, JobPoll, JobRecord, PageResult } from "./types";

export function jobFollower(): (id: string) => Promise<JobRecord> {
  let last: { id: string; version: number; job: JobRecord } | null = null;
  return async (id) => {
    const known = last !== null && last.id === id ? last : null;
    const answer = await pollJob(id, known?.version ?? null);
    if ("delta" in answer) {
      if (known !== null && known.version === answer.since) {
        return keep(answer.version, withDelta(known.job, answer.delta));
      }
      // Changes to a copy this follower no longer holds: ask for it whole.
      return follow(await pollJob(id, null));
    }
    if (answer.job === null) {
      if (known !== null && known.version === answer.version) return known.job;
      // Nothing to compare with (the copy was dropped meanwhile): ask for it whole.
      return follow(await pollJob(id, null));
    }
    return follow(answer);

    function follow(poll: JobPoll): JobRecord {
      if (!("job" in poll) || poll.job === null) throw new Error("任务不存在");
      return keep(poll.version, poll.job);
    }

    function keep(version: number, job: JobRecord): JobRecord {
      last = { id, version, job };
      return job;
    }
  };
}

/** The record held, brought up to date by a poll's changes. */
export function withDelta(held: JobRecord, delta: JobDelta): JobRecord {
  // The delta carries the whole head: a member it leaves out (one written
  // only when present, as `errorKind`) is gone, not kept from the held copy.
  const { pages: changed, ...head } = delta;
  if (changed.length === 0) {
    // The same pages, the same text: as it stands, or still to be made by the
    // held copy's own maker (never through the held copy, which would keep
    // every earlier copy alive in a chain).
    const text = Object.getOwnPropertyDescriptor(held, "text") ?? { value: held.text, enumerable: true };
    return Object.defineProperty({ ...head, pages: held.pages }, "text", text) as JobRecord;
  }
  const byIndex = new Map<number, PageResult>(changed.map((page) => [page.index, page]));
  const pages = held.pages.map((page) => byIndex.get(page.index) ?? page);
  return withLazyText({ ...head, pages }, () => jobText(pages));
}

// The whole job's text is the join of every page (half a megabyte and more on
// a long job), and only the pecha view reads it: made with each poll of a
// running job, it cost the page several milliseconds (far more on a busy
// machine) for a text nobody looked at. It is made when first read, then kept;
// copies of the record (a spread, JSON) read it as any member.

function withLazyText(record: Omit<JobRecord, "text">, make: () => string): JobRecord {
  let text: string | undefined;
  return Object.defineProperty(record, "text", {
    get: () => (text ??= make()),
    enumerable: true,
    configurable: true,
  }) as JobRecord;
}

// Unicode White_Space, as the program trims: String.prototype.trim also
// takes U+FEFF and leaves U+0085, which would make another job text.
const EDGE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

/** The job text the program makes of the pages: each page's text trimmed, blank ones left out, joined by a blank line. */
export function jobText(pages: readonly PageResult[]): string {
  const texts: string[] = [];
  for (const page of pages) {
    const text = page.text.replace(EDGE_SPACE, "");
    if (text !== "") texts.push(text);
  }
  return texts.join("\n\n");
}
