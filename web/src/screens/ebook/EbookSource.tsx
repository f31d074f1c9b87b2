import type { OcrMode } from "../../api/types";
import { DropZone } from "../../components/DropZone";
import { ChoiceCards } from "./ChoiceCards";
import { ENTRIES, PDF_FILTERS } from "./ebookLogic";

export interface EbookSourceProps {
  entry: OcrMode;
  onEntry(entry: OcrMode): void;
  /** A submission is under way or the job runs: no other PDF now. */
  disabled: boolean;
  onFiles(paths: string[]): void;
}

/** Step 1: how the PDF is read, and the PDF itself. */
export function EbookSource({ entry, onEntry, disabled, onFiles }: EbookSourceProps) {
  return (
    <section className="card ebook-source">
      <h2>1. 放入 PDF</h2>
      <ChoiceCards
        className="ebook-modes"
        label="识别方式"
        name="ebook-mode"
        choices={ENTRIES.map((choice) => ({ ...choice, value: choice.mode }))}
        selected={entry}
        onPick={onEntry}
      />
      <DropZone filters={PDF_FILTERS} disabled={disabled} onFiles={onFiles}>
        <div className="ebook-drop-title">把 PDF 拖到这里，或点选文件</div>
        <div className="muted">一次一份。识别在本机完成。</div>
      </DropZone>
    </section>
  );
}
