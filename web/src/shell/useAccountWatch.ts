import { useCallback, useEffect, useRef, type RefObject } from "react";
import { accountStatus } from "../api/commands";
import type { AccountStatus } from "../api/types";
import { useLatest } from "../components/screenHooks";
import { confirmLeaving, type UnsavedEdits } from "../components/unsavedGuard";
import { useI18n } from "../i18n/I18nProvider";
import type { Translate } from "../i18n/translate";
import { accountMark, judgeAccount, sameAccount, type AccountMark } from "./account";

function readStatus(receive: (status: AccountStatus) => void) {
  accountStatus().then(receive, () => {
    // Background read: a failure shows nothing and judges nothing.
  });
}

/**
 * Whether the status of `current` leaves nothing to decide: the first
 * account seen is remembered, and the same account again ends a declined
 * change's wait.
 */
function settled(current: AccountMark, remembered: RefObject<AccountMark | null>,
  declined: RefObject<AccountMark | null>): boolean {
  const verdict = judgeAccount(remembered.current, current);
  if (verdict === "first") remembered.current = current;
  if (verdict === "same") declined.current = null;
  return verdict === "first" || verdict === "same";
}

/** The notice of a change of account: to another account, or to none. */
function switchedNotice(translate: Translate, current: AccountMark): string {
  return current.fingerprint !== null
    ? translate("account.switched", "账户已切换；本机历史记录仍保留")
    : translate("account.disconnected", "账户已断开；本机历史记录仍保留");
}

export interface AccountWatchOptions {
  /** What a screen holds unsaved (none: nothing), which a change of account would drop. */
  unsaved: RefObject<UnsavedEdits | null>;
  /** Drops what belonged to the account before (open and remembered jobs, the screen drawn). */
  onSwitch(): void;
  showNotice(text: string): void;
}

/**
 * The account watcher: every account status the page receives (read at the
 * start, with each poll, or handed over by the account screen) is compared
 * with the account before. A change drops what belonged to that account,
 * after asking when edits are unsaved; a change the user declined is not
 * asked about again while the edits stay unsaved, and applies at the next
 * status after they go (`recheckDeclined`).
 */
export function useAccountWatch({ unsaved, onSwitch, showNotice }: AccountWatchOptions) {
  const { t } = useI18n();
  // The texts of the language and the switch of the drawing when the status comes.
  const latest = useLatest({ t, onSwitch });
  const remembered = useRef<AccountMark | null>(null);
  const declined = useRef<AccountMark | null>(null);
  const asking = useRef(false);

  const receiveAccount = useCallback(
    function receive(status: AccountStatus) {
      const current = accountMark(status);
      if (settled(current, remembered, declined)) return;
      const apply = () => {
        declined.current = null;
        unsaved.current = null;
        latest.current.onSwitch();
        showNotice(switchedNotice(latest.current.t, current));
        remembered.current = current;
      };
      const edits = unsaved.current;
      if (edits === null) {
        apply();
        return;
      }
      // Statuses that come while the question is open wait for its answer.
      if (asking.current) return;
      if (declined.current && sameAccount(declined.current, current)) return;
      asking.current = true;
      void Promise.resolve(confirmLeaving(edits)).then((yes) => {
        asking.current = false;
        if (yes) {
          apply();
          return;
        }
        declined.current = current;
        readStatus(receive);
      });
    },
    [unsaved, latest, showNotice],
  );

  const readAccount = useCallback(() => readStatus(receiveAccount), [receiveAccount]);

  const recheckDeclined = useCallback(() => {
    if (declined.current) readAccount();
  }, [readAccount]);

  // The start's read; readAccount is the same function for the life of the page.
  useEffect(() => {
    readAccount();
  }, [readAccount]);

  return { receiveAccount, readAccount, recheckDeclined };
}
