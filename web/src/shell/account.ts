import type { AccountStatus } from "../api/types";

/** The account the shell compares each new status with. */
export interface AccountMark {
  fingerprint: string | null;
  connected: boolean;
}

export function accountMark(status: AccountStatus): AccountMark {
  return {
    fingerprint: status.connected ? (status.accountFingerprint ?? null) : null,
    connected: status.connected,
  };
}

export function sameAccount(a: AccountMark, b: AccountMark): boolean {
  return a.fingerprint === b.fingerprint && a.connected === b.connected;
}

export type AccountVerdict = "first" | "same" | "changed";

export function judgeAccount(remembered: AccountMark | null, current: AccountMark): AccountVerdict {
  if (!remembered) return "first";
  return sameAccount(remembered, current) ? "same" : "changed";
}
