import { useState } from "react";
import { errorText } from "../../api/bridge";
import { cancelJob, exportJobEbook, getJob, retryJob, retryPage, submitJob } from "../../api/commands";
import { openPath, saveDialog } from "../../api/shell";
import type { JobRecord, OcrMode } from "../../api/types";
import { confirmRetryJob, confirmRetryPage } from "../../components/retryGuard";
import { useBusyAction } from "../../components/screenHooks";
import {
  baseName,
  currentPage,
  ebookTitle,
  exportable,
  firstPdf,
  folderOf,
  formatChoice,
  keptPageNumber,
  retryNotice,
  unfinishedPages,
  type StudioFormat,
} from "./ebookLogic";
import { useFollowedJob } from "./useFollowedJob";
import { usePageImage } from "./usePageImage";

type Toast = (text: string) => void;
type SetAlert = (text: string | null) => void;
type FollowedJob = ReturnType<typeof useFollowedJob>;

/** The e-book's title and format, its export to a file the user chooses, and showing where it went. */
function useEbookExport(job: JobRecord | null, onToast: Toast, setAlert: SetAlert) {
  const [format, setFormat] = useState<StudioFormat>("epub");
  const [title, setTitle] = useState("");
  const { busy: exporting, busyRef: exportingRef, run: runExport } = useBusyAction(setAlert);
  const [exportedPath, setExportedPath] = useState<string | null>(null);

  const exportEbook = async () => {
    if (!job || !exportable(job) || exportingRef.current) return;
    const chosen = formatChoice(format);
    const bookTitle = ebookTitle(title, job.name);
    let path: string | null;
    try {
      path = await saveDialog({
        defaultPath: `${bookTitle}.${chosen.extension}`,
        filters: [{ name: chosen.label, extensions: [chosen.extension] }],
      });
    } catch (error) {
      setAlert(errorText(error));
      return;
    }
    if (path === null) return;
    await runExport(async () => {
      const result = await exportJobEbook(job.id, chosen.format, path, bookTitle);
      setExportedPath(result.path);
      onToast(`已生成 ${result.filename}`);
    });
  };

  const showExported = async () => {
    if (exportedPath === null) return;
    try {
      await openPath(folderOf(exportedPath));
    } catch (error) {
      onToast(errorText(error));
    }
  };

  return { format, setFormat, title, setTitle, exporting, exportedPath, setExportedPath, exportEbook, showExported };
}

type EbookExportState = ReturnType<typeof useEbookExport>;

/** Handing a dropped or chosen PDF to the program and following its job. */
function useSubmission(entry: OcrMode, followed: FollowedJob, output: EbookExportState, onToast: Toast,
  setAlert: SetAlert) {
  const { busy: submitting, busyRef: submittingRef, run: runSubmission } = useBusyAction(setAlert);

  const putIn = async (paths: string[]) => {
    const path = firstPdf(paths);
    if (path === null) {
      onToast("请放入一份 PDF");
      return;
    }
    if (submittingRef.current) return;
    await runSubmission(async () => {
      output.setExportedPath(null);
      const summary = await submitJob(path, entry);
      output.setTitle((typed) => (typed.trim() === "" ? baseName(path) : typed));
      const record = await getJob(summary.id);
      followed.follow(record, record.pages[0]?.index ?? 1);
      onToast("已开始识别，完成后即可导出电子书");
    });
  };

  return { submitting, putIn };
}

/** Cancelling the followed job, and reading it again whole or a page of it. */
function jobActions({ job, pageNumber, follow, applySummary }: FollowedJob, onToast: Toast) {
  const cancel = async () => {
    if (!job) return;
    const id = job.id;
    try {
      applySummary(id, await cancelJob(id));
    } catch (error) {
      onToast(`取消失败：${errorText(error)}`);
    }
  };

  const retryAll = async () => {
    if (!job || !(await confirmRetryJob(job))) return;
    const count = unfinishedPages(job).length;
    try {
      const summary = await retryJob(job.id);
      const record = await getJob(summary.id);
      follow(record, keptPageNumber(record, pageNumber));
      onToast(retryNotice(count));
    } catch (error) {
      onToast(`重试失败：${errorText(error)}`);
    }
  };

  const retryOne = async (index: number) => {
    if (!job || !(await confirmRetryPage({ index, edited: job.pages.find((p) => p.index === index)?.edited }))) return;
    try {
      await retryPage(job.id, index);
      const record = await getJob(job.id);
      follow(record, keptPageNumber(record, index));
      onToast(`第 ${index} 页已重新排队`);
    } catch (error) {
      onToast(`重试失败：${errorText(error)}`);
    }
  };

  return { cancel, retryAll, retryOne };
}

/**
 * The conversion tab's state and actions: the followed job, its page shown,
 * the fields and the timers. They live in the studio, so they stay while
 * the library tab is shown.
 */
export function useEbookStudio(onToast: Toast) {
  const [entry, setEntry] = useState<OcrMode>("books");
  const [alert, setAlert] = useState<string | null>(null);
  const followed = useFollowedJob(setAlert);
  const { job, active, pageNumber } = followed;
  const page = currentPage(job, pageNumber);
  const image = usePageImage(job?.id ?? null, page?.index ?? null, active);
  const output = useEbookExport(job, onToast, setAlert);
  const submission = useSubmission(entry, followed, output, onToast, setAlert);
  return {
    entry,
    setEntry,
    alert,
    ...followed,
    page,
    image,
    unfinished: unfinishedPages(job),
    ...output,
    ...submission,
    ...jobActions(followed, onToast),
  };
}

export type EbookStudioState = ReturnType<typeof useEbookStudio>;
