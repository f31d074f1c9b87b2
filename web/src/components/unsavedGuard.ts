export const UNSAVED_CONFIRM = "有未保存的校对内容，离开将丢失未保存修改。确定离开？";

/** Whether it is fine to leave: at once without unsaved edits, else the user's answer. */
export function confirmLeave(unsaved: boolean): boolean {
  if (!unsaved) return true;
  return window.confirm(UNSAVED_CONFIRM);
}
