import { ChoiceCards } from "./ChoiceCards";
import type { JobRecord } from "../../api/types";
import { exportable, exportLabel, FORMATS, type StudioFormat } from "./ebookLogic";

export interface EbookExportProps {
  title: string;
  onTitle(title: string): void;
  format: StudioFormat;
  onFormat(format: StudioFormat): void;
  /** The followed job: only one done with a page read can be exported. */
  job: JobRecord | null;
  exporting: boolean;
  onExport(): void;
  /** Where the last export was written, or null. */
  exportedPath: string | null;
  onShowExported(): void;
}

/** Step 4: the book's title and format, the export and the folder it went to. */
export function EbookExport({ title, onTitle, format, onFormat, job, exporting, ...props }: EbookExportProps) {
  return (
    <section className="card ebook-export">
      <h2>4. 导出电子书</h2>
      <label className="ebook-title">
        <span className="muted">书名</span>
        <input
          className="btn"
          value={title}
          placeholder="阅读器里显示的书名"
          onChange={(event) => onTitle(event.target.value)}
        />
      </label>
      <ChoiceCards
        className="ebook-formats"
        label="导出格式"
        name="ebook-format"
        choices={FORMATS.map((choice) => ({ ...choice, value: choice.format }))}
        selected={format}
        onPick={onFormat}
      />
      <div className="ebook-actions">
        <button type="button" className="btn btn-primary" disabled={!exportable(job) || exporting} onClick={props.onExport}>
          {exportLabel(exporting, job, format)}
        </button>
        {props.exportedPath !== null && (
          <button type="button" className="btn" onClick={props.onShowExported}>
            打开所在文件夹
          </button>
        )}
      </div>
      <p className="muted">EPUB 内嵌藏文字体。双层 PDF 保留原页图并加上可检索文字。未完成的任务不能导出。</p>
    </section>
  );
}
