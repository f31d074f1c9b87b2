import type { AccountProps } from "../../shell/screenProps";
import { DESKTOP_KEY_PREFIX, pairingUrl } from "./accountLogic";
import { useAccount, type AccountState } from "./useAccount";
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
export function Account(props: AccountProps) {
  const account = useAccount(props);
  const { status, error } = account;
  return (
    <section className="history-page account-page">
      <h1>账户</h1>

      {status?.connected === true ? (
        <ConnectedCard account={account} prefix={status.prefix} />
      ) : (
        <>
          <KeyCard account={account} />
          <LoginForm account={account} />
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

interface KeyFieldProps {
  account: AccountState;
  label: string;
  placeholder: string;
  id?: string;
  onEnter?: () => void;
}

function KeyField({ account, label, placeholder, id, onEnter }: KeyFieldProps) {
  return (
    <input
      id={id}
      className="btn account-key"
      type="password"
      aria-label={label}
      placeholder={placeholder}
      autoComplete="off"
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      value={account.keyText}
      onChange={(event) => account.setKeyText(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && onEnter) {
          event.preventDefault();
          onEnter();
        }
      }}
    />
  );
}

/** The two buttons beside a key field: paste and connect, connect with what is typed. */
function KeyButtons({ account, paste, connect }: { account: AccountState; paste: string; connect: string }) {
  const { busy, keyText, pasteAndConnect, connectWithKey } = account;
  return (
    <>
      <button type="button" className="btn" disabled={busy} onClick={() => void pasteAndConnect()}>
        {paste}
      </button>
      <button
        type="button"
        className="btn btn-primary"
        disabled={busy || keyText.trim() === ""}
        onClick={() => void connectWithKey()}
      >
        {connect}
      </button>
    </>
  );
}

function ConnectedCard({ account, prefix }: { account: AccountState; prefix: string | null | undefined }) {
  return (
    <div className="card account-card">
      <div className="account-connected">
        <div>
          <strong>已连接账户</strong>
          <p className="muted account-prefix">
            密钥前缀：<code>{prefix}…</code>
          </p>
        </div>
        <button
          type="button"
          className="btn btn-danger"
          disabled={account.busy}
          onClick={() => void account.disconnect()}
        >
          断开 / 移除密钥
        </button>
      </div>
      <div className="account-row account-replace">
        <KeyField
          account={account}
          placeholder={`更换桌面密钥：粘贴新的 ${DESKTOP_KEY_PREFIX}…`}
          label="新的桌面密钥"
        />
        <KeyButtons account={account} paste="粘贴并更换" connect="更换密钥" />
      </div>
    </div>
  );
}

function KeyCard({ account }: { account: AccountState }) {
  const { status, busy, waiting, connectWithKey, openPairingPage } = account;
  return (
    <div className="card account-card account-key-card">
      <strong>方式一：粘贴桌面密钥（推荐）</strong>
      <p className="muted account-hint">
        在网站「连接桌面端」生成 <code>{DESKTOP_KEY_PREFIX}…</code> 密钥后粘贴到下方：
      </p>
      <div className="account-row">
        <KeyField
          account={account}
          id="desktop-key"
          placeholder={`${DESKTOP_KEY_PREFIX}…`}
          onEnter={() => void connectWithKey()}
          label="桌面密钥"
        />
        <KeyButtons account={account} paste="一键粘贴连接" connect={busy ? "连接中…" : "连接密钥"} />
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
  );
}

interface LoginFieldProps {
  label: string;
  type: "email" | "password";
  placeholder: string;
  autoComplete: string;
  value: string;
  onChange: (value: string) => void;
}

function LoginField({ label, type, placeholder, autoComplete, value, onChange }: LoginFieldProps) {
  return (
    <label className="account-label">
      <span className="muted">{label}</span>
      <input
        className="account-input"
        type={type}
        placeholder={placeholder}
        autoComplete={autoComplete}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

function LoginForm({ account }: { account: AccountState }) {
  const { busy, email, setEmail, password, setPassword, login } = account;
  return (
    <form className="card account-card account-login" onSubmit={(event) => void login(event)}>
      <strong>方式二：邮箱密码直接登录</strong>
      <LoginField
        label="邮箱"
        type="email"
        placeholder="name@example.com"
        autoComplete="username"
        value={email}
        onChange={setEmail}
      />
      <LoginField
        label="密码"
        type="password"
        placeholder="输入登录密码"
        autoComplete="current-password"
        value={password}
        onChange={setPassword}
      />
      <div>
        <button type="submit" className="btn btn-primary" disabled={busy || email.trim() === "" || password === ""}>
          {busy ? "登录中…" : "邮箱登录"}
        </button>
      </div>
    </form>
  );
}
