import { unreadableFile } from "../../components/jobState";
import { useLatest } from "../../components/screenHooks";
import type { WorkspaceProps } from "../../shell/screenProps";
import { Proofing } from "../proofing/Proofing";
import { AddToBook } from "./AddToBook";
import { useJobsUnderWay } from "./useJobsUnderWay";
import { useOfferedBooks } from "./useOfferedBooks";
import { useWorkspaceActions } from "./useWorkspaceActions";
import { useWorkspaceJob } from "./useWorkspaceJob";
import { WorkspaceHome } from "./WorkspaceHome";
import { MODE_TEXTS } from "./workspaceLogic";
import "./workspace.css";

/**
 * A recognition workspace: hands files to the program, then follows and
 * proofreads the job it shows. It owns that job; the proofing screen only renders and
 * edits it.
 */
export function Workspace(props: WorkspaceProps) {
  const { mode, onToast } = props;
  // The shell's callbacks change with its drawings; answers that come later reach the latest.
  const latest = useLatest(props);
  const shown = useWorkspaceJob(props.jobId, props.openPage, latest);
  const actions = useWorkspaceActions(mode, shown, onToast, latest);
  const { job, error } = shown;
  const books = useOfferedBooks(job?.id ?? null, mode, onToast);
  const underWay = useJobsUnderWay(mode, job === null);

  if (job && job.pages.length > 0) {
    return (
      <>
        {error && (
          <div className="empty-state banner">
            <p className="fail-text workspace-error">{error}</p>
          </div>
        )}
        <Proofing
          job={job}
          pageIndex={shown.pageIndex}
          onPageIndex={shown.setPageIndex}
          onReplace={shown.replaceFromSave}
          onToast={onToast}
          onRetryPage={(index) => void actions.retryOnePage(index)}
          retryingPage={actions.retryingPage}
          onCancel={() => void actions.cancel()}
          onRetry={actions.retry}
          onNewFile={actions.newFile}
          onDirtyChange={props.onDirtyChange}
          bookSlot={
            // A file that cannot be read never gives a book a page.
            books.offered.length > 0 && !unreadableFile(job) ? (
              <AddToBook books={books.offered} onAttach={(bookId) => void books.attach(bookId)} />
            ) : undefined
          }
          focusText={actions.focusJob === job.id}
        />
      </>
    );
  }

  return (
    <WorkspaceHome
      texts={MODE_TEXTS[mode]}
      job={job}
      underWay={underWay}
      active={shown.active}
      submitting={actions.submitting}
      error={error}
      onReopenNewest={() => void actions.reopenNewest()}
      onOpenJob={(id) => void actions.openJob(id)}
      onFiles={(paths) => void actions.submit(paths)}
      onCancel={() => void actions.cancel()}
      onNewFile={actions.newFile}
    />
  );
}
