// Constants and the pairing poll of the account screen.

import type { AccountStatus } from "../../api/types";

/**
 * Every desktop key begins with this; it must equal the prefix of the
 * program's key rule (account::kKeyPrefix), or the hint shows a key the
 * program refuses.
 */
export const DESKTOP_KEY_PREFIX = "kelsa_ocr_desk_";

/** The built-in account service address (account::kDefaultApiUrl). */
export const DEFAULT_ACCOUNT_API = "https://account.kelsa-ocr.app/ocr";

export const PAIRING_POLL_MS = 2000;

// The account service addresses the program accepts: https, or plain http to
// this computer only (the host exactly, then a port, a path or the end).
const ALLOWED_API = /^(https:\/\/|http:\/\/(127\.0\.0\.1|localhost)(?=[:/]|$))/;

/**
 * The account web page where the user authorises this program; it then
 * hands a key to the program's pairing route. Built on the service address
 * of the status when it is one the program accepts, else on the built-in one.
 */
export function pairingUrl(apiUrl: string | null | undefined, state?: string): string {
  const base = (apiUrl && ALLOWED_API.test(apiUrl) ? apiUrl : DEFAULT_ACCOUNT_API).replace(/\/+$/, "");
  const url = new URL(`${base}/account`);
  url.searchParams.set("desktop_pair", "1");
  // The page hands the state back to the program's pairing route, which
  // stores a key only for a state it issued itself.
  if (state) url.searchParams.set("state", state);
  return url.toString();
}

/**
 * Reads the account status every period until it says connected; only the
 * first connected answer is passed on, and none after the stop. Failed and
 * not-connected reads change nothing. The first read comes one period after
 * the start.
 */
export function startPairingPoll(
  read: () => Promise<AccountStatus>,
  onConnected: (status: AccountStatus) => void,
  periodMs: number = PAIRING_POLL_MS,
): () => void {
  let stopped = false;
  const timer = setInterval(() => {
    read().then(
      (status) => {
        if (stopped || !status.connected) return;
        stopped = true;
        clearInterval(timer);
        onConnected(status);
      },
      () => {
        // Silent: the next tick asks again.
      },
    );
  }, periodMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
