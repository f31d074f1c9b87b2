import type { RefObject } from "react";
import type { JobRecord, PageResult } from "../../api/types";
import { PechaView } from "../../print/PechaView";
import { BlockEditor } from "../blocks/BlockEditor";
import type { Block } from "../blocks/blocks";
import { StructuredView } from "../blocks/StructuredView";
import { useTranslate } from "../../i18n/I18nProvider";
import { lineLoss, neverRecognised, type ProofingView } from "./proofingLogic";
import type { PageTextEditor, PageTextState } from "./pageTextEditor";

export interface PageResultPaneProps {
  job: JobRecord;
  page: PageResult;
  blocks: readonly Block[];
  view: ProofingView;
  textState: PageTextState;
  editor: PageTextEditor<JobRecord>;
  activeBlock: string | null;
  onActiveBlock(id: string | null): void;
  onBlockEditing(editing: boolean): void;
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
  paneRef: RefObject<HTMLDivElement | null>;
  onScroll(): void;
}

function resultStatus(view: ProofingView, blockCount: number, text: PageTextState): string {
  if (view === "pecha") return "经页预览";
  if (view === "markdown") return "结构化阅读";
  if (blockCount > 0) return `${blockCount} 块 · 点击修改`;
  if (text.saving) return "保存中…";
  return text.dirty ? "未保存" : "本页文本";
}

/**
 * The current page's text pane: the proof (its blocks, else its text to
 * edit, else why there is none), or the pecha leaves or the structured
 * reading of the job.
 */
export function PageResultPane(props: PageResultPaneProps) {
  const { job, page, blocks, view, onToast } = props;
  const t = useTranslate();
  // A page's own warning: the pecha view shows the whole job.
  const loss = view === "pecha" ? null : lineLoss(page.segmentation);
  return (
    <div
      className="proofing-result"
      ref={props.paneRef}
      onScroll={props.onScroll}
      tabIndex={-1}
      role="region"
      aria-label={`第 ${page.index} 页文本`}
    >
      <div className="proofing-result-head">
        <h2>第 {page.index} 页</h2>
        <span className="muted">{resultStatus(view, blocks.length, props.textState)}</span>
        {loss && (
          <span
            className="proofing-line-loss"
            title={
              loss.expectedLines !== null
                ? `按版面约有 ${loss.expectedLines} 行，这一页读出 ${blocks.length} 行`
                : "版面的行数与文字块的高度不符"
            }
          >
            {t("proofing.missingLines", "可能漏行")}
          </span>
        )}
      </div>
      {view === "pecha" && <PechaView text={job.text} title={job.name} onToast={onToast} />}
      {view === "markdown" && (
        <StructuredView blocks={blocks} activeBlock={props.activeBlock} onActiveBlock={props.onActiveBlock} />
      )}
      {/* Stays mounted behind the other views so that an open block survives a look at them. */}
      <div className="proofing-compare" hidden={view !== "proof"}>
        <PageProof {...props} />
      </div>
    </div>
  );
}

function PageProof({ job, page, blocks, textState, editor, ...props }: PageResultPaneProps) {
  if (blocks.length > 0) {
    return (
      <BlockEditor
        key={`${job.id}:${page.index}`}
        job={job}
        page={page}
        onReplace={props.onReplace}
        onToast={props.onToast}
        activeBlock={props.activeBlock}
        onActiveBlock={props.onActiveBlock}
        onEditingChange={props.onBlockEditing}
      />
    );
  }
  if (neverRecognised(job.state, page)) {
    return <div className="empty-state">{page.error ? <p className="fail-text">{page.error}</p> : <p>本页未识别</p>}</div>;
  }
  if (page.state === "queued" || page.state === "running") {
    return (
      <div className="empty-state">
        <p>本页识别中…</p>
      </div>
    );
  }
  if (page.state === "failed") {
    return (
      <div className="empty-state">
        <p className="fail-text">{page.error || "本页识别失败"}</p>
      </div>
    );
  }
  return (
    <textarea
      className="textarea proofing-page-text"
      lang="bo"
      spellCheck={false}
      aria-label={`第 ${page.index} 页识别文本`}
      value={textState.working}
      onChange={(event) => editor.edit(event.target.value)}
      onBlur={() => editor.blur()}
    />
  );
}
