import type { Dispatch, SetStateAction } from "react";
import type { JobRecord, PageResult } from "../../api/types";
import { pageCount } from "./ebookLogic";

export interface EbookPreviewProps {
  job: JobRecord;
  page: PageResult;
  pageNumber: number;
  onPageNumber: Dispatch<SetStateAction<number>>;
  active: boolean;
  /** The page's image, null until it is there. */
  image: string | null;
  onRetryPage(index: number): void;
}

/** Step 3: a page's scan beside its text, paged through the job. */
export function EbookPreview({ job, page, pageNumber, onPageNumber, active, image, onRetryPage }: EbookPreviewProps) {
  return (
    <section className="card ebook-preview">
      <div className="ebook-preview-head">
        <h2>3. 预览</h2>
        <div className="ebook-pager">
          {!active && page.state !== "done" && (
            <button type="button" className="btn btn-primary" onClick={() => onRetryPage(page.index)}>
              重试第 {page.index} 页
            </button>
          )}
          <button
            type="button"
            className="btn"
            disabled={pageNumber <= 1}
            onClick={() => onPageNumber((n) => Math.max(1, n - 1))}
          >
            上一页
          </button>
          <span className="ebook-page-count">
            {page.index} / {pageCount(job)}
          </span>
          <button
            type="button"
            className="btn"
            disabled={pageNumber >= pageCount(job)}
            onClick={() => onPageNumber((n) => n + 1)}
          >
            下一页
          </button>
        </div>
      </div>
      <div className="ebook-split">
        <div className="ebook-scan">
          {image ? <img src={image} alt={`第 ${page.index} 页`} /> : <p className="muted">页面图尚未生成</p>}
        </div>
        <div className="ebook-text" lang="bo">
          {page.text.trim() !== "" ? (
            page.text.trim()
          ) : (
            <span className="muted">{active ? "本页还在识别…" : "这一页没有文字"}</span>
          )}
        </div>
      </div>
    </section>
  );
}
