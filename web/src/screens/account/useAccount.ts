import { useCallback, useEffect, useState, type FormEvent, type RefObject } from "react";
import { errorText } from "../../api/bridge";
import {
  accountStatus,
  beginWebPairing,
  clearDesktopKey,
  loginDesktopAccount,
  saveDesktopKey,
} from "../../api/commands";
import { openUrl, readClipboardText } from "../../api/shell";
import type { AccountStatus } from "../../api/types";
import { useBusyAction, useLatest, useMountedRef } from "../../components/screenHooks";
import type { AccountProps } from "../../shell/screenProps";
import { pairingUrl, startPairingPoll } from "./accountLogic";

type Latest = RefObject<AccountProps>;
type SetError = (text: string | null) => void;
type Run = ReturnType<typeof useBusyAction>["run"];

/**
 * The account status the screen shows, asked for once when it opens. The
 * answers of the user's own actions still reach the shell after the screen
 * is left; only the screen's copy is then gone. The screen's notice goes
 * first, so that the shell's notice of a changed account follows it.
 */
function useAccountStatus(latest: Latest, mounted: RefObject<boolean>, setError: SetError) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const apply = useCallback(
    (next: AccountStatus) => {
      setStatus(next);
      latest.current.onAccount(next);
    },
    [latest],
  );

  useEffect(() => {
    accountStatus().then(
      (next) => {
        if (mounted.current) apply(next);
      },
      (failure: unknown) => {
        if (mounted.current) setError(errorText(failure));
      },
    );
  }, [mounted, apply, setError]);

  return { status, apply };
}

/**
 * Web pairing: the link carries a one-time state from the program, without
 * which the pairing route refuses the key the page sends back. Each opening
 * gets a fresh state; the wait (one poll) starts at once and ends when the
 * account is connected.
 */
function usePairing(status: AccountStatus | null, apply: (next: AccountStatus) => void, latest: Latest,
  mounted: RefObject<boolean>, setError: SetError) {
  const [waiting, setWaiting] = useState(false);
  const connected = status?.connected === true;

  useEffect(() => {
    if (!waiting || connected) return;
    return startPairingPoll(accountStatus, (next) => {
      if (!mounted.current) return;
      setWaiting(false);
      latest.current.onToast("已连接账户");
      apply(next);
    });
  }, [waiting, connected, mounted, apply, latest]);

  const openPairingPage = async () => {
    setError(null);
    setWaiting(true);
    try {
      const { state } = await beginWebPairing();
      await openUrl(pairingUrl(status?.apiUrl, state));
    } catch (failure: unknown) {
      if (!mounted.current) return;
      setWaiting(false);
      setError(errorText(failure));
    }
  };

  return { waiting, openPairingPage };
}

/** The desktop key typed or pasted, and connecting with it. */
function useKeyEntry(apply: (next: AccountStatus) => void, latest: Latest, busyRef: RefObject<boolean>, run: Run,
  setError: SetError) {
  const [keyText, setKeyText] = useState("");

  const connectWithKey = async (given?: string) => {
    const key = (given ?? keyText).trim();
    if (key === "" || busyRef.current) return;
    await run(async () => {
      const next = await saveDesktopKey(key);
      setKeyText("");
      latest.current.onToast("已连接桌面密钥");
      apply(next);
    });
  };

  const pasteAndConnect = async () => {
    let text: string;
    try {
      text = ((await readClipboardText()) ?? "").trim();
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (text === "") {
      latest.current.onToast("剪贴板为空");
      return;
    }
    setKeyText(text);
    await connectWithKey(text);
  };

  return { keyText, setKeyText, connectWithKey, pasteAndConnect };
}

/** The e-mail and password typed, and signing in with them. */
function useLogin(apply: (next: AccountStatus) => void, latest: Latest, busyRef: RefObject<boolean>, run: Run) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");

  const login = async (event: FormEvent) => {
    event.preventDefault();
    const address = email.trim();
    if (address === "" || password === "" || busyRef.current) return;
    await run(async () => {
      const next = await loginDesktopAccount(address, password);
      setEmail("");
      setPassword("");
      latest.current.onToast("已登录账户");
      apply(next);
    });
  };

  return { email, setEmail, password, setPassword, login };
}

/**
 * The account screen's state and actions. The key and the password live
 * only here: they are sent to the program and never logged or stored in the
 * page.
 */
export function useAccount(props: AccountProps) {
  const [error, setError] = useState<string | null>(null);
  const { busy, busyRef, run } = useBusyAction(setError);
  const mounted = useMountedRef();
  const latest = useLatest(props);
  const { status, apply } = useAccountStatus(latest, mounted, setError);
  const pairing = usePairing(status, apply, latest, mounted, setError);
  const key = useKeyEntry(apply, latest, busyRef, run, setError);
  const login = useLogin(apply, latest, busyRef, run);

  const disconnect = async () => {
    if (busyRef.current) return;
    await run(async () => {
      const next = await clearDesktopKey();
      latest.current.onToast("已退出登录");
      apply(next);
    });
  };

  return { status, error, busy, disconnect, ...pairing, ...key, ...login };
}

export type AccountState = ReturnType<typeof useAccount>;
