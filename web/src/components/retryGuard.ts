// Retrying re-reads pages with the engine, and a page read again loses what
// was there. The program never re-reads a page the user corrected unless that
// page itself is retried; these are the questions asked before a retry that
// replaces what the user has.

import { askConfirm, type Answer } from "./confirm";

interface RetriedJob {
  name: string;
  totalPages: number;
  donePages: number;
}

interface RetriedPage {
  index: number;
  edited?: boolean;
}

/** A job whose pages are all done is read again as a whole (but for its corrected pages). */
export function retryRereadsDonePages(job: RetriedJob): boolean {
  return job.totalPages > 0 && job.donePages >= job.totalPages;
}

export function retryJobQuestion(name: string): string {
  return `重新识别「${name}」的全部页面？校对过的页面保持不变，其余页面的识别结果将被替换。`;
}

export function retryPageQuestion(index: number): string {
  return `第 ${index} 页有校对过的内容，重新识别会替换它。确定重试本页？`;
}

/** Whether to go on with a retry of the job: at once unless it re-reads done pages, else the user's answer. */
export function confirmRetryJob(job: RetriedJob): Answer {
  return !retryRereadsDonePages(job) || askConfirm(retryJobQuestion(job.name));
}

/** Whether to go on with a retry of one page: at once unless the user corrected it, else the user's answer. */
export function confirmRetryPage(page: RetriedPage): Answer {
  return page.edited !== true || askConfirm(retryPageQuestion(page.index));
}
