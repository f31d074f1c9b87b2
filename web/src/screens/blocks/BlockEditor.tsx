import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../../api/bridge";
import { saveBlock } from "../../api/commands";
import type { JobRecord, PageResult } from "../../api/types";
import { askConfirm, whenConfirmed } from "../../components/confirm";
import { useLatest } from "../../components/screenHooks";
import { useTranslate } from "../../i18n/I18nProvider";
import { blockList, blockTooltip, parseHtmlTable, type Block } from "./blocks";
import { OcrTable } from "./OcrTable";
import "./blocks.css";

export const BLOCK_DISCARD_CONFIRM = "本块的修改尚未保存，确定放弃？";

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
export function BlockEditor({ job, page, onReplace, onToast, activeBlock, onActiveBlock, onEditingChange }: BlockEditorProps) {
  const blocks = blockList(page.lines);
  const [openId, setOpenId] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const editingChange = useLatest(onEditingChange);
  const t = useTranslate();

  // Told in the same task as the click that opens or closes a block, not from
  // an effect: an effect's state change draws the proofing screen again only in a later
  // task, and a close of the window asked before that (a loaded machine can
  // put seconds between them) would find no open edit and close at once.
  const setOpen = (id: string | null) => {
    setOpenId(id);
    editingChange.current(id !== null);
  };
  // A block that disappears with its editor (the page lost its blocks) is no longer an unsaved edit.
  useEffect(() => () => editingChange.current(false), [editingChange]);

  // A block closed from the keyboard hands the focus on (to the next block
  // after a save, back to its own after Escape), never to the page's body.
  const list = useRef<HTMLDivElement>(null);
  const focusAfterClose = useRef<string | null>(null);
  useEffect(() => {
    const id = focusAfterClose.current;
    if (openId !== null || id === null) return;
    focusAfterClose.current = null;
    list.current?.querySelector<HTMLElement>(`button[data-block="${CSS.escape(id)}"]`)?.focus();
  }, [openId]);

  const openNow = (block: Block) => {
    setOpen(block.id);
    setEditText(block.text);
    onActiveBlock(block.id);
  };

  const close = (focusTo: string | null = null) => {
    focusAfterClose.current = focusTo;
    setOpen(null);
    setEditText("");
    onActiveBlock(null);
  };

  /**
   * Sends the open block's edit text when it differs from the block's; true
   * once nothing of it is left unsaved. A failure is told and leaves the
   * block open with its text.
   */
  const commit = async (block: Block): Promise<boolean> => {
    if (editText === block.text) return true;
    savingRef.current = true;
    setSaving(true);
    try {
      const record = await saveBlock(job.id, page.index, block.id, editText);
      onReplace(record);
      onToast("已保存");
      return true;
    } catch (error) {
      onToast(`保存失败：${errorText(error)}`);
      return false;
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const save = async (block: Block) => {
    if (savingRef.current) return;
    const next = blocks[blocks.findIndex((b) => b.id === block.id) + 1] ?? block;
    if (await commit(block)) close(next.id);
  };

  // Clicking the next line is how a proofreader moves on: the correction
  // typed into the open block is saved first, never dropped.
  const open = async (block: Block) => {
    if (savingRef.current) return;
    const current = blocks.find((b) => b.id === openId);
    if (current && !(await commit(current))) return;
    openNow(block);
  };

  // Escape is easily pressed by accident: a changed text goes only when the user says so.
  const discard = (block: Block) => {
    const go = () => close(block.id);
    if (editText === block.text) go();
    else whenConfirmed(askConfirm(BLOCK_DISCARD_CONFIRM), go);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>, block: Block) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "Escape") {
      event.preventDefault();
      discard(block);
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void save(block);
    }
  };

  return (
    <div className="block-editor" ref={list}>
      {blocks.map((block) => {
        if (block.id === openId) {
          return (
            <div key={`${block.order}:${block.id}`} className="block-edit" data-block={block.id}>
              <textarea
                className="textarea block-edit-text"
                lang="bo"
                spellCheck={false}
                aria-label={`第 ${page.index} 页第 ${block.order + 1} 块`}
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
        const table = parseHtmlTable(block.text);
        const trimmed = block.text.trim();
        return (
          <button
            key={`${block.order}:${block.id}`}
            type="button"
            data-block={block.id}
            className={`tibetan block-item${block.id === activeBlock ? " is-active" : ""}${table ? " has-table" : ""}`}
            title={blockTooltip(block, job.mode, t)}
            onMouseEnter={() => onActiveBlock(block.id)}
            onMouseLeave={() => onActiveBlock(null)}
            // A block reached with the keyboard is shown on the page image as a pointed one.
            onFocus={() => onActiveBlock(block.id)}
            onBlur={(event) => {
              if (!event.currentTarget.isConnected) return;
              onActiveBlock(null);
            }}
            onClick={() => void open(block)}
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
      })}
    </div>
  );
}
