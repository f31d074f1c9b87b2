// What the shell hands each screen. A screen's component takes exactly the
// props of its view; the views registry (screens/registry.tsx) binds them.

import type { ComponentType } from "react";
import type { AccountStatus, OcrMode, UpdateStatus } from "../api/types";

export type ViewId = "tibetan" | "books" | "ebook" | "history" | "account" | "guide" | "settings";

/** Shows a text in the shell's toast (2,600 ms unless a duration is given). */
export type ToastFn = (text: string, durationMs?: number) => void;

export interface WorkspaceProps {
  onToast: ToastFn;
  /** The view id, which is also the recognition mode. */
  mode: OcrMode;
  /** The job another screen asked to open, else the one this mode showed last, else null. */
  jobId: string | null;
  /** The 1-based page the open request asks for, or null. */
  openPage: number | null;
  /** Drops the open request once the workspace has opened it. */
  onConsume: () => void;
  /** Remembers the job this mode shows (null: none). */
  onJobId: (jobId: string | null) => void;
  /**
   * The job no longer exists: the shell forgets it when it is this mode's
   * remembered job, and answers whether it was (nobody asked for it then).
   */
  onJobGone: (jobId: string) => boolean;
  /** Tells the shell whether there are unsaved proofreading edits. */
  onDirtyChange: (dirty: boolean) => void;
  /** Asks the shell to read the account status again. */
  onAccountRefresh: () => void;
}

export interface EbookStudioProps {
  onToast: ToastFn;
  /** Opens a job in the workspace of its mode, at a page when given. */
  onOpen: (jobId: string, view: OcrMode, page?: number | null) => void;
  /** Tells the shell whether the books library holds unsaved edits (contents, catalogue, title). */
  onDirtyChange: (dirty: boolean) => void;
}

export interface HistoryProps {
  onToast: ToastFn;
  onOpen: (jobId: string, view: OcrMode) => void;
}

export interface AccountProps {
  onToast: ToastFn;
  /** Hands every account status the screen receives to the shell. */
  onAccount: (status: AccountStatus) => void;
}

export interface SettingsProps {
  onToast: ToastFn;
  update: UpdateStatus | null;
  updating: boolean;
  updateHint: string;
  updatePercent: number;
  checking: boolean;
  onStartUpdate: () => void;
  onStopUpdate: () => void;
  onCheckUpdate: () => void;
}

// The guide screen takes nothing from the shell.
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- kept an interface like every screen's props
export interface GuideProps {}

export interface ScreenRegistry {
  tibetan: ComponentType<WorkspaceProps>;
  books: ComponentType<WorkspaceProps>;
  ebook: ComponentType<EbookStudioProps>;
  history: ComponentType<HistoryProps>;
  account: ComponentType<AccountProps>;
  guide: ComponentType<GuideProps>;
  settings: ComponentType<SettingsProps>;
}
