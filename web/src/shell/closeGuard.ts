// The window asks the page before it closes ("shell:close-requested"): an
// unsaved correction is the user's to keep or drop. The page says "asking"
// before it shows its question, so that the window waits for the person and
// not only for the page; a page that never answers is closed after a while.

import { answerClose, type CloseAnswer } from "../api/shell";
import { askConfirm } from "../components/confirm";
import type { UnsavedEdits } from "../components/unsavedGuard";

export const CLOSE_CONFIRM = "有未保存的校对内容，关闭窗口将丢失未保存的修改。确定关闭？";
export const LIBRARY_CLOSE_CONFIRM = "书库中有未保存的修改（目录、著录或书名），关闭窗口将丢失这些修改。确定关闭？";

const CLOSE_QUESTIONS: Record<UnsavedEdits, string> = {
  proofreading: CLOSE_CONFIRM,
  library: LIBRARY_CLOSE_CONFIRM,
};

export async function answerCloseRequest(
  unsaved: UnsavedEdits | null,
  send: (answer: CloseAnswer) => Promise<void> = answerClose,
): Promise<void> {
  if (unsaved === null) return send("close");
  await send("asking");
  await send((await askConfirm(CLOSE_QUESTIONS[unsaved])) ? "close" : "stay");
}
