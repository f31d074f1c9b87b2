// The window asks the page before it closes ("shell:close-requested"): an
// unsaved correction is the user's to keep or drop. The page says "asking"
// before it shows its question, so that the window waits for the person and
// not only for the page; a page that never answers is closed after a while.

import { answerClose, type CloseAnswer } from "../api/shell";
import { askConfirm } from "../components/confirm";

export const CLOSE_CONFIRM = "有未保存的校对内容，关闭窗口将丢失未保存的修改。确定关闭？";

export async function answerCloseRequest(
  unsaved: boolean,
  send: (answer: CloseAnswer) => Promise<void> = answerClose,
): Promise<void> {
  if (!unsaved) return send("close");
  await send("asking");
  await send((await askConfirm(CLOSE_CONFIRM)) ? "close" : "stay");
}
