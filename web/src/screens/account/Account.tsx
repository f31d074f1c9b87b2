import { useCallback, useEffect, useState, type FormEvent } from "react";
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
import { DESKTOP_KEY_PREFIX, pairingUrl, startPairingPoll } from "./accountLogic";
import "../history/history.css";
import "./account.css";

/**
 * Connects the program to the web account by desktop key, e-mail login or
 * web pairing, and disconnects it. Every status it receives goes to the shell.
 *
 * The key and the password live only in this screen's state: they are sent
 * to the program and never logged, stored in the page or echoed in the clear
 * (both fields mask what is typed).
 */
export function Account({ onToast, onAccount }: AccountProps) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [keyText, setKeyText] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { busy, busyRef, run } = useBusyAction(setError);
  const mounted = useMountedRef();

  const latest = useLatest({ onToast, onAccount });

  // The answers of the user's own actions still reach the shell after the
  // screen is left; only the screen's copy is then gone. The screen's notice
  // goes first, so that the shell's notice of a changed account follows it.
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
  }, [mounted, apply]);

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

  // The link carries a one-time state from the program: without it the
  // pairing route refuses the key the page sends back.
  // Each opening gets a fresh state; the wait (one poll) starts at once.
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
      onToast("剪贴板为空");
      return;
    }
    setKeyText(text);
    await connectWithKey(text);
  };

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

  const disconnect = async () => {
    if (busyRef.current) return;
    await run(async () => {
      const next = await clearDesktopKey();
      latest.current.onToast("已退出登录");
      apply(next);
    });
  };

  const keyBlank = keyText.trim() === "";
  const keyField = (props: { id?: string; placeholder: string; onEnter?: () => void; label: string }) => (
    <input
      id={props.id}
      className="btn account-key"
      type="password"
      aria-label={props.label}
      placeholder={props.placeholder}
      autoComplete="off"
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      value={keyText}
      onChange={(event) => setKeyText(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && props.onEnter) {
          event.preventDefault();
          props.onEnter();
        }
      }}
    />
  );

  return (
    <section className="history-page account-page">
      <h1>账户</h1>

      {connected && status ? (
        <div className="card account-card">
          <div className="account-connected">
            <div>
              <strong>已连接账户</strong>
              <p className="muted account-prefix">
                密钥前缀：<code>{status.prefix}…</code>
              </p>
            </div>
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void disconnect()}>
              断开 / 移除密钥
            </button>
          </div>
          <div className="account-row account-replace">
            {keyField({ placeholder: `更换桌面密钥：粘贴新的 ${DESKTOP_KEY_PREFIX}…`, label: "新的桌面密钥" })}
            <button type="button" className="btn" disabled={busy} onClick={() => void pasteAndConnect()}>
              粘贴并更换
            </button>
            <button
              type="button"
              className="btn btn-primary"
              disabled={busy || keyBlank}
              onClick={() => void connectWithKey()}
            >
              更换密钥
            </button>
          </div>
        </div>
      ) : (
        <>
          <div className="card account-card account-key-card">
            <strong>方式一：粘贴桌面密钥（推荐）</strong>
            <p className="muted account-hint">
              在网站「连接桌面端」生成 <code>{DESKTOP_KEY_PREFIX}…</code> 密钥后粘贴到下方：
            </p>
            <div className="account-row">
              {keyField({
                id: "desktop-key",
                placeholder: `${DESKTOP_KEY_PREFIX}…`,
                onEnter: () => void connectWithKey(),
                label: "桌面密钥",
              })}
              <button type="button" className="btn" disabled={busy} onClick={() => void pasteAndConnect()}>
                一键粘贴连接
              </button>
              <button
                type="button"
                className="btn btn-primary"
                disabled={busy || keyBlank}
                onClick={() => void connectWithKey()}
              >
                {busy ? "连接中…" : "连接密钥"}
              </button>
            </div>
            <div className="account-row">
              <a
                className="btn"
                href={pairingUrl(status?.apiUrl)}
                target="_blank"
                rel="noreferrer"
                onClick={(event) => {
                  event.preventDefault();
                  void openPairingPage();
                }}
              >
                {waiting ? "等待网页授权中…" : "打开网站生成密钥 / 一键授权"}
              </a>
            </div>
          </div>

          <form className="card account-card account-login" onSubmit={(event) => void login(event)}>
            <strong>方式二：邮箱密码直接登录</strong>
            <label className="account-label">
              <span className="muted">邮箱</span>
              <input
                className="account-input"
                type="email"
                placeholder="name@example.com"
                autoComplete="username"
                value={email}
                onChange={(event) => setEmail(event.target.value)}
              />
            </label>
            <label className="account-label">
              <span className="muted">密码</span>
              <input
                className="account-input"
                type="password"
                placeholder="输入登录密码"
                autoComplete="current-password"
                value={password}
                onChange={(event) => setPassword(event.target.value)}
              />
            </label>
            <div>
              <button
                type="submit"
                className="btn btn-primary"
                disabled={busy || email.trim() === "" || password === ""}
              >
                {busy ? "登录中…" : "邮箱登录"}
              </button>
            </div>
          </form>
        </>
      )}

      {error !== null && (
        <div className="empty-state">
          <p className="fail-text">{error}</p>
        </div>
      )}
    </section>
  );
}
