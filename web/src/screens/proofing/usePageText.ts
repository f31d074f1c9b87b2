import { useEffect, useState, useSyncExternalStore, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import { savePageText } from "../../api/commands";
import type { JobRecord, PageResult } from "../../api/types";
import { PageTextEditor } from "./pageTextEditor";

export interface PageTextCallbacks {
  /** Replaces the workspace's job with the answer of a save. */
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
}

/**
 * The shown page's text in its editor: the working text, its autosave and
 * its saves. A save's answer and failure outlive the drawing that started
 * it, so they go to the latest callbacks.
 */
export function usePageText(jobId: string, page: PageResult, callbacks: RefObject<PageTextCallbacks>) {
  const [editor] = useState(
    () =>
      new PageTextEditor<JobRecord>({
        save: ({ jobId: job, page: index, text }) => savePageText(job, index, text),
        onSaved: (record) => callbacks.current.onReplace(record),
        onFailure: (error) => callbacks.current.onToast(`保存失败：${errorText(error)}`),
      }),
  );
  const textState = useSyncExternalStore(editor.subscribe, editor.getState);

  useEffect(() => {
    editor.resume();
    return () => editor.dispose();
  }, [editor]);

  useEffect(() => {
    editor.show(jobId, page.index, page.text ?? "");
  }, [editor, jobId, page.index, page.text]);

  return { editor, textState };
}
