import { useRef, useState, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import { cancelJob, getJob, listJobs, retryJob, retryPage, submitJob } from "../../api/commands";
import type { OcrMode } from "../../api/types";
import { whenConfirmed } from "../../components/confirm";
import { confirmRetryJob, confirmRetryPage } from "../../components/retryGuard";
import type { WorkspaceProps } from "../../shell/screenProps";
import type { WorkspaceJob } from "./useWorkspaceJob";
import { noRecordNotice, submitSequentially } from "./workspaceLogic";

/**
 * The files dropped or chosen, submitted one after another; the first job
 * submitted is shown from its start. One submission at a time.
 */
function useSubmit(mode: OcrMode, { showFromStart, setError }: WorkspaceJob, onToast: (text: string) => void) {
  const [submitting, setSubmitting] = useState(false);
  // Set before the next drawing, so a second drop cannot start meanwhile.
  const submittingRef = useRef(false);
  /** The job submitted last: the proofing screen's text takes the focus when it opens. */
  const [focusJob, setFocusJob] = useState<string | null>(null);

  const submit = async (paths: string[]) => {
    if (paths.length === 0 || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError(null);
    try {
      const { ids, failures } = await submitSequentially(paths, (path) => submitJob(path, mode));
      if (ids.length === 0) {
        setError(failures.join("\n"));
        return;
      }
      const first = await getJob(ids[0]);
      // The drop zone that had the focus is gone: the focus goes to the proofing screen's text.
      setFocusJob(first.id);
      showFromStart(first);
      if (ids.length > 1) onToast(`已排队 ${ids.length} 个任务，正在识别第一个`);
      if (failures.length > 0) onToast(`${failures.length} 个文件未能提交`);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };
  return { submit, submitting, focusJob };
}

/** Shows the newest job of the mode from its start; a failure changes nothing and says nothing. */
async function reopenNewestOf(mode: OcrMode, { showFromStart }: WorkspaceJob, onToast: (text: string) => void) {
  try {
    const newest = (await listJobs()).find((summary) => summary.mode === mode);
    if (!newest) {
      onToast(noRecordNotice(mode));
      return;
    }
    showFromStart(await getJob(newest.id));
  } catch {
    // Nothing changes and nothing is said.
  }
}

/** Shows a job from its start, as an open of the shell's request does. */
async function openJobFrom(id: string, { showFromStart, setError }: WorkspaceJob) {
  try {
    showFromStart(await getJob(id));
  } catch (failure) {
    setError(errorText(failure));
  }
}

/**
 * What the user does with a workspace's job: submit files, reopen the
 * newest job, cancel, retry the job or one page, start over with a new file.
 * Each tells its outcome in a toast or the workspace's error.
 */
export function useWorkspaceActions(
  mode: OcrMode,
  shown: WorkspaceJob,
  onToast: (text: string) => void,
  latest: RefObject<WorkspaceProps>,
) {
  const { job, show, reload } = shown;
  const { submit, submitting, focusJob } = useSubmit(mode, shown, onToast);
  const [retryingPage, setRetryingPage] = useState<number | null>(null);

  // Cancel and retry: the command, its notice, then the job as it now stands;
  // a failure of either step is told with the action's prefix.
  const actOnJob = async (command: (id: string) => Promise<unknown>, notice: string, failurePrefix: string) => {
    if (!job) return;
    const id = job.id;
    try {
      await command(id);
      onToast(notice);
      await reload(id);
    } catch (failure) {
      onToast(`${failurePrefix}${errorText(failure)}`);
    }
  };
  const cancel = () => actOnJob(cancelJob, "已取消", "取消失败：");
  const retry = () => {
    if (!job) return;
    whenConfirmed(confirmRetryJob(job), () => void actOnJob(retryJob, "已重新排队", "重试失败："));
  };

  const retryOnePage = async (index: number) => {
    if (!job) return;
    const id = job.id;
    const answer = confirmRetryPage({ index, edited: job.pages.find((p) => p.index === index)?.edited });
    if (answer !== true && !(await answer)) return;
    setRetryingPage(index);
    try {
      await retryPage(id, index);
      onToast(`第 ${index} 页已重新排队`);
      await reload(id);
    } catch (failure) {
      onToast(`重试失败：${errorText(failure)}`);
    } finally {
      setRetryingPage(null);
    }
  };

  const newFile = () => {
    if (!job) return;
    show(null);
    latest.current.onDirtyChange(false);
    latest.current.onJobId(null);
  };

  const reopenNewest = () => reopenNewestOf(mode, shown, onToast);
  const openJob = (id: string) => openJobFrom(id, shown);
  return { submit, submitting, reopenNewest, openJob, cancel, retry, retryOnePage, retryingPage, newFile, focusJob };
}
