import type { ReactNode } from "react";
import type { JobRecord } from "../../api/types";

export interface ProofingProps {
  job: JobRecord;
  pageIndex: number;
  onPageIndex(index: number): void;
  /** Replaces the workspace's job with the answer of a text or block save. */
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
  onRetryPage?: (index: number) => void;
  retryingPage: number | null;
  onCancel?: () => void;
  onRetry?: () => void;
  onNewFile?: () => void;
  onDirtyChange(unsaved: boolean): void;
  bookSlot?: ReactNode;
  /** The job was just submitted from the keyboard's reach: the text pane takes the focus. */
  focusText?: boolean;
}
