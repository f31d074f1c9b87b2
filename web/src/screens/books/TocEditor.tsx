import type { TocNode } from "../../api/types";
import { TOC_LEVELS, addedTocRow, readPageNumber, tocIndent, tocRows, type TocEntry, type TocRow } from "./booksLogic";

export interface TocEditorProps {
  rows: readonly TocRow[];
  onRows: (rows: TocRow[]) => void;
  /** The review's automatic headings; "填入标题候选" is offered when there are some. */
  candidates: readonly TocNode[];
  /** The saved table is the user's own: "恢复自动" is offered. */
  edited: boolean;
  /** The add row, which belongs to the screen and outlives the selected book. */
  entry: TocEntry;
  onEntry: (entry: TocEntry) => void;
  busy: boolean;
  onSave: () => void;
  onRestoreAuto: () => void;
}

function LevelChoice({ level, onLevel, label }: { level: number; onLevel: (level: number) => void; label: string }) {
  // An automatic heading can carry a level outside 1 to 6; it is shown as it is
  // until the user picks another, so the choice never pretends otherwise.
  const levels = TOC_LEVELS.includes(level) ? TOC_LEVELS : [...TOC_LEVELS, level];
  return (
    <select className="btn" aria-label={label} value={level} onChange={(event) => onLevel(Number(event.target.value))}>
      {levels.map((n) => (
        <option key={n} value={n}>
          {n} 级
        </option>
      ))}
    </select>
  );
}

/** The table-of-contents editor: rows stay local until "保存目录". */
export function TocEditor(props: TocEditorProps) {
  const { rows, onRows, edited, busy, onSave, onRestoreAuto } = props;

  const change = (key: number, update: Partial<TocNode>) =>
    onRows(rows.map((row) => (row.key === key ? { key, node: { ...row.node, ...update } } : row)));

  return (
    <section className="book-toc">
      <div className="page-head">
        <h2>目录</h2>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={onSave}>
          保存目录
        </button>
        {edited && (
          <button type="button" className="btn" disabled={busy} onClick={onRestoreAuto}>
            恢复自动
          </button>
        )}
      </div>
      <p className="muted">电子书目录从这里出。可改标题、页码和层级。</p>
      <ol className="book-toc-list">
        {rows.map((row, i) => (
          <TocRowItem
            key={row.key}
            row={row}
            position={i + 1}
            onChange={(update) => change(row.key, update)}
            onRemove={() => onRows(rows.filter((r) => r.key !== row.key))}
          />
        ))}
      </ol>
      <TocAddRow {...props} />
    </section>
  );
}

interface TocRowItemProps {
  row: TocRow;
  /** The row's place in the list, from 1. */
  position: number;
  onChange: (update: Partial<TocNode>) => void;
  onRemove: () => void;
}

function TocRowItem({ row, position, onChange, onRemove }: TocRowItemProps) {
  return (
    <li style={{ paddingLeft: `${tocIndent(row.node.level)}px` }}>
      <input
        className="btn book-toc-title"
        aria-label={`第 ${position} 条标题`}
        value={row.node.title}
        onChange={(event) => onChange({ title: event.target.value })}
      />
      <input
        className="btn book-toc-page"
        type="number"
        min={1}
        aria-label={`第 ${position} 条页码`}
        defaultValue={row.node.pageNumber}
        onChange={(event) => {
          const page = readPageNumber(event.target.value);
          if (page !== null) onChange({ pageNumber: page });
        }}
      />
      <LevelChoice label={`第 ${position} 条层级`} level={row.node.level} onLevel={(level) => onChange({ level })} />
      <button type="button" className="btn" onClick={onRemove}>
        删除
      </button>
    </li>
  );
}

/** The add row, and the offer of the review's headings. */
function TocAddRow({ rows, onRows, candidates, entry, onEntry }: TocEditorProps) {
  return (
    <div className="book-toc-add">
      <input
        className="btn book-toc-title"
        placeholder="新条目标题"
        value={entry.title}
        onChange={(event) => onEntry({ ...entry, title: event.target.value })}
      />
      <input
        className="btn book-toc-page"
        type="number"
        min={1}
        aria-label="新条目页码"
        value={entry.page}
        onChange={(event) => onEntry({ ...entry, page: event.target.value })}
      />
      <LevelChoice label="新条目层级" level={entry.level} onLevel={(level) => onEntry({ ...entry, level })} />
      <button
        type="button"
        className="btn"
        disabled={entry.title.trim() === ""}
        onClick={() => {
          onRows([...rows, addedTocRow(entry.title, entry.page, entry.level)]);
          onEntry({ ...entry, title: "" });
        }}
      >
        添加
      </button>
      {candidates.length > 0 && (
        <button type="button" className="btn" onClick={() => onRows(tocRows(candidates))}>
          填入标题候选
        </button>
      )}
    </div>
  );
}
