import type { JobRecord, PageResult } from "../../api/types";
import { useTranslate } from "../../i18n/I18nProvider";
import { blockList, blockTooltip, parseHtmlTable, type Block } from "./blocks";
import { OcrTable } from "./OcrTable";
import { useBlockEditing, type BlockEditing } from "./useBlockEditing";
import "./blocks.css";

export { BLOCK_DISCARD_CONFIRM } from "./useBlockEditing";

export interface BlockEditorProps {
  job: JobRecord;
  page: PageResult;
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
  activeBlock: string | null;
  onActiveBlock(id: string | null): void;
  onEditingChange(editing: boolean): void;
}

/**
 * The compare view's list of blocks, one open for editing at a time. The
 * proofing screen mounts one per job and page, so another page starts with none open.
 */
export function BlockEditor(props: BlockEditorProps) {
  const { job, page, activeBlock, onActiveBlock } = props;
  const blocks = blockList(page.lines);
  const editing = useBlockEditing({ ...props, blocks });

  return (
    <div className="block-editor" ref={editing.list}>
      {blocks.map((block) =>
        block.id === editing.openId ? (
          <OpenBlock key={`${block.order}:${block.id}`} block={block} pageIndex={page.index} editing={editing} />
        ) : (
          <BlockItem
            key={`${block.order}:${block.id}`}
            block={block}
            mode={job.mode}
            active={block.id === activeBlock}
            onActiveBlock={onActiveBlock}
            onOpen={() => void editing.open(block)}
          />
        ),
      )}
    </div>
  );
}

function OpenBlock({ block, pageIndex, editing }: { block: Block; pageIndex: number; editing: BlockEditing }) {
  const { editText, setEditText, saving, close, save, onKeyDown } = editing;
  return (
    <div className="block-edit" data-block={block.id}>
      <textarea
        className="textarea block-edit-text"
        lang="bo"
        spellCheck={false}
        aria-label={`第 ${pageIndex} 页第 ${block.order + 1} 块`}
        value={editText}
        // What is typed during a save would be lost when the save closes the block.
        readOnly={saving}
        autoFocus
        onChange={(event) => setEditText(event.target.value)}
        onKeyDown={(event) => onKeyDown(event, block)}
      />
      <div className="block-edit-actions">
        <button type="button" className="btn" disabled={saving} onClick={() => close(block.id)}>
          取消
        </button>
        <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save(block)}>
          {saving ? "保存中…" : "保存"}
        </button>
      </div>
    </div>
  );
}

interface BlockItemProps {
  block: Block;
  mode: JobRecord["mode"];
  active: boolean;
  onActiveBlock(id: string | null): void;
  onOpen(): void;
}

function BlockItem({ block, mode, active, onActiveBlock, onOpen }: BlockItemProps) {
  const t = useTranslate();
  const table = parseHtmlTable(block.text);
  const trimmed = block.text.trim();
  return (
    <button
      type="button"
      data-block={block.id}
      className={`tibetan block-item${active ? " is-active" : ""}${table ? " has-table" : ""}`}
      title={blockTooltip(block, mode, t)}
      onMouseEnter={() => onActiveBlock(block.id)}
      onMouseLeave={() => onActiveBlock(null)}
      // A block reached with the keyboard is shown on the page image as a pointed one.
      onFocus={() => onActiveBlock(block.id)}
      onBlur={(event) => {
        if (!event.currentTarget.isConnected) return;
        onActiveBlock(null);
      }}
      onClick={onOpen}
    >
      {table ? (
        <OcrTable rows={table} className="ocr-doc-table" />
      ) : trimmed ? (
        trimmed
      ) : (
        <span className="muted">（空块，点击输入）</span>
      )}
    </button>
  );
}
