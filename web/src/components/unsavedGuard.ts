import { askConfirm, type Answer } from "./confirm";

/**
 * What a screen holds unsaved: proofreading edits (the proofing screen) or the books
 * library's forms (contents, catalogue, title). The question names which, so
 * that the user knows what a yes drops.
 */
export type UnsavedEdits = "proofreading" | "library";

export const UNSAVED_CONFIRM = "有未保存的校对内容，离开将丢失未保存修改。确定离开？";
export const LIBRARY_UNSAVED_CONFIRM = "书库中有未保存的修改（目录、著录或书名），离开将丢失这些修改。确定离开？";

const LEAVE_QUESTIONS: Record<UnsavedEdits, string> = {
  proofreading: UNSAVED_CONFIRM,
  library: LIBRARY_UNSAVED_CONFIRM,
};

/** Whether it is fine to leave: true at once without unsaved edits, else the user's answer. */
export function confirmLeave(unsaved: boolean): Answer {
  return confirmLeaving(unsaved ? "proofreading" : null);
}

/** As `confirmLeave`, for edits of either kind (none: nothing to ask). */
export function confirmLeaving(unsaved: UnsavedEdits | null): Answer {
  if (unsaved === null) return true;
  return askConfirm(LEAVE_QUESTIONS[unsaved]);
}
