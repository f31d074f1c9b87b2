// The block editor's state: which block is open, its edit text, its save, and
// where the focus goes when it closes.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../../api/bridge";
import { saveBlock } from "../../api/commands";
import type { JobRecord, PageResult } from "../../api/types";
import { askConfirm, whenConfirmed } from "../../components/confirm";
import { useLatest } from "../../components/screenHooks";
import type { Block } from "./blocks";

export const BLOCK_DISCARD_CONFIRM = "本块的修改尚未保存，确定放弃？";

export interface BlockEditingInput {
  job: JobRecord;
  page: PageResult;
  blocks: readonly Block[];
  onReplace(record: JobRecord): void;
  onToast(text: string): void;
  onActiveBlock(id: string | null): void;
  onEditingChange(editing: boolean): void;
}

type SaveInput = Pick<BlockEditingInput, "job" | "page" | "onReplace" | "onToast">;

/**
 * Sends an open block's edit text when it differs from the block's; true
 * once nothing of it is left unsaved. A failure is told and leaves the
 * block open with its text.
 */
function useBlockSave({ job, page, onReplace, onToast }: SaveInput) {
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const commit = async (block: Block, editText: string): Promise<boolean> => {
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
  return { saving, savingRef, commit };
}

/**
 * A block closed from the keyboard hands the focus on (to the next block
 * after a save, back to its own after Escape), never to the page's body.
 */
function useFocusAfterClose(openId: string | null) {
  const list = useRef<HTMLDivElement>(null);
  const focusAfterClose = useRef<string | null>(null);
  useEffect(() => {
    const id = focusAfterClose.current;
    if (openId !== null || id === null) return;
    focusAfterClose.current = null;
    list.current?.querySelector<HTMLElement>(`button[data-block="${CSS.escape(id)}"]`)?.focus();
  }, [openId]);
  return { list, focusAfterClose };
}

/** Which block is open and what it holds, told to the proofing screen as it changes. */
function useOpenBlock({ onActiveBlock, onEditingChange }: Pick<BlockEditingInput, "onActiveBlock" | "onEditingChange">) {
  const [openId, setOpenId] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const editingChange = useLatest(onEditingChange);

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
  const { list, focusAfterClose } = useFocusAfterClose(openId);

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
  return { list, openId, editText, setEditText, openNow, close };
}

export function useBlockEditing(input: BlockEditingInput) {
  const { blocks } = input;
  const { list, openId, editText, setEditText, openNow, close } = useOpenBlock(input);
  const { saving, savingRef, commit } = useBlockSave(input);

  const save = async (block: Block) => {
    if (savingRef.current) return;
    const next = blocks[blocks.findIndex((b) => b.id === block.id) + 1] ?? block;
    if (await commit(block, editText)) close(next.id);
  };

  // Clicking the next line is how a proofreader moves on: the correction
  // typed into the open block is saved first, never dropped.
  const open = async (block: Block) => {
    if (savingRef.current) return;
    const current = blocks.find((b) => b.id === openId);
    if (current && !(await commit(current, editText))) return;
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

  return { list, openId, editText, setEditText, saving, open, close, save, onKeyDown };
}

export type BlockEditing = ReturnType<typeof useBlockEditing>;
