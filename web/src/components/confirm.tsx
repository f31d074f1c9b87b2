// Questions put to the user before an action that loses or replaces work.
// They are asked in the page's own dialog, in the interface language: the
// web view's own dialog is titled with the page's address and has buttons in
// the system's language. The page cannot wait for an answer the way the web
// view's dialog makes it wait, so a question is a promise; a guard that has
// nothing to ask answers true at once, without a promise, so that the action
// goes on in the same turn.

import { useEffect, useRef, useSyncExternalStore } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { createStore } from "./store";

/** A guard's answer: true or false at once, or the user's answer to come. */
export type Answer = boolean | Promise<boolean>;

interface Question {
  text: string;
  answer(yes: boolean): void;
}

const questions = createStore<readonly Question[]>([]);

function askInDialog(text: string): Promise<boolean> {
  return new Promise((resolve) => {
    const question: Question = {
      text,
      answer: (yes) => {
        questions.set(questions.get().filter((q) => q !== question));
        resolve(yes);
      },
    };
    questions.set([...questions.get(), question]);
  });
}

let asker: (text: string) => Promise<boolean> = askInDialog;

/** Puts a question in the dialog (one after another when several come at once). */
export function askConfirm(text: string): Promise<boolean> {
  return asker(text);
}

/** Replaces the dialog (for the suites, which answer through a stand-in); none restores it. */
export function setConfirmAsker(replacement: ((text: string) => Promise<boolean>) | null): void {
  asker = replacement ?? askInDialog;
}

/** Runs `go` once the answer is yes: in the same turn when it is known already. */
export function whenConfirmed(answer: Answer, go: () => void): void {
  if (answer === true) go();
  else if (answer !== false) void answer.then((yes) => yes && go());
}

const firstQuestion = () => questions.get()[0] ?? null;

/** The dialog: the first open question, over the whole window, until it is answered. */
export function ConfirmHost() {
  const question = useSyncExternalStore(questions.subscribe, firstQuestion);
  const { t } = useI18n();
  const cancel = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  // The safe answer has the focus; the focus goes back where it was after.
  useEffect(() => {
    if (!question) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancel.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [question]);

  if (!question) return null;
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      question.answer(false);
    } else if (event.key === "Tab") {
      // The focus stays in the dialog.
      const buttons = [...(dialog.current?.querySelectorAll("button") ?? [])];
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      event.preventDefault();
      buttons[(at + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
    }
    event.stopPropagation();
  };
  return (
    <div className="confirm-backdrop">
      <div
        ref={dialog}
        className="confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-question"
        onKeyDown={onKeyDown}
      >
        <p id="confirm-question" lang="zh-CN">
          {question.text}
        </p>
        <div className="confirm-actions">
          <button ref={cancel} type="button" className="btn" onClick={() => question.answer(false)}>
            {t("common.cancel", "取消")}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => question.answer(true)}>
            {t("common.confirm", "确定")}
          </button>
        </div>
      </div>
    </div>
  );
}
