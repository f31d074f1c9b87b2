import { askConfirm, type Answer } from "./confirm";

export const UNSAVED_CONFIRM = "有未保存的校对内容，离开将丢失未保存修改。确定离开？";

/** Whether it is fine to leave: true at once without unsaved edits, else the user's answer. */
export function confirmLeave(unsaved: boolean): Answer {
  if (!unsaved) return true;
  return askConfirm(UNSAVED_CONFIRM);
}
