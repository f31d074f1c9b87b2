import type { JobSummary, PublicBook } from "../../api/types";
import type { EbookStudioProps } from "../../shell/screenProps";
import { fileStatusLabel, pageRangeText } from "./booksLogic";

/** The book's files in reading order, each movable, openable and removable, and the choice of a job to add. */
export function BookFiles(props: {
  book: PublicBook;
  attachable: readonly JobSummary[];
  attachChoice: string;
  onAttach: (jobId: string) => void;
  onMove: (index: number, delta: -1 | 1) => void;
  onDetach: (jobId: string) => void;
  onOpen: EbookStudioProps["onOpen"];
}) {
  const { book, attachable, attachChoice, onAttach, onMove, onDetach, onOpen } = props;
  return (
    <>
      {book.files.length === 0 ? (
        <div className="empty-state">
          <p>这本书还没有文件</p>
          <p className="muted">从下方选择已识别的任务挂上去。入口必须与书一致。</p>
        </div>
      ) : (
        <ol className="book-files">
          {book.files.map((file, i) => (
            <li key={file.jobId}>
              <span className="book-file-name">
                {file.order}. {file.fileName}
              </span>
              <span className="muted">
                {pageRangeText(file)}
                {fileStatusLabel(file.status)}
              </span>
              <span className="book-file-actions">
                <button type="button" className="btn" disabled={i === 0} onClick={() => onMove(i, -1)}>
                  上移
                </button>
                <button type="button" className="btn" disabled={i === book.files.length - 1} onClick={() => onMove(i, 1)}>
                  下移
                </button>
                {file.status !== "missing" && (
                  <button type="button" className="btn" onClick={() => onOpen(file.jobId, book.mode)}>
                    去校对
                  </button>
                )}
                <button type="button" className="btn" onClick={() => onDetach(file.jobId)}>
                  移出
                </button>
              </span>
            </li>
          ))}
        </ol>
      )}

      <AttachChoice attachable={attachable} attachChoice={attachChoice} onAttach={onAttach} />
    </>
  );
}

function AttachChoice(props: { attachable: readonly JobSummary[]; attachChoice: string; onAttach: (jobId: string) => void }) {
  const { attachable, attachChoice, onAttach } = props;
  if (attachable.length === 0) return null;
  return (
    <label className="book-attach">
      <span className="muted">加入文件</span>
      <select className="btn" value={attachChoice} onChange={(event) => onAttach(event.target.value)}>
        <option value="">选择已有任务…</option>
        {attachable.map((job) => (
          <option key={job.id} value={job.id}>
            {job.name}
          </option>
        ))}
      </select>
    </label>
  );
}
