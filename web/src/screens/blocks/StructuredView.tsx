import type { Block } from "./blocks";
import { blockKind, parseHtmlTable, type BlockKind } from "./blocks";
import { OcrTable } from "./OcrTable";
import "./blocks.css";

export interface StructuredViewProps {
  blocks: readonly Block[];
  activeBlock: string | null;
  onActiveBlock(id: string | null): void;
}

function BlockContent({ kind, text }: { kind: BlockKind; text: string }) {
  const trimmed = text.trim();
  switch (kind) {
    case "title":
      return <h3 className="tibetan">{trimmed || "（空标题）"}</h3>;
    case "table":
      return <pre className="tibetan">{trimmed || "（空表）"}</pre>;
    case "figure":
      return <div className="md-figure">{trimmed || "图"}</div>;
    case "text":
      return <p className="tibetan">{trimmed || "（空段）"}</p>;
  }
}

/** A read-only rendering of the page's blocks as headings, tables, figures and paragraphs. */
export function StructuredView({ blocks, activeBlock, onActiveBlock }: StructuredViewProps) {
  if (blocks.length === 0) return <p className="muted proofing-empty">本页没有结构化块</p>;
  return (
    <div className="md-view" lang="bo">
      {blocks.map((block) => {
        const kind = blockKind(block.type);
        const table = parseHtmlTable(block.text);
        return (
          <article
            key={`${block.order}:${block.id}`}
            data-block={block.id}
            className={`md-block md-${kind}${block.id === activeBlock ? " is-active" : ""}`}
            onMouseEnter={() => onActiveBlock(block.id)}
            onMouseLeave={() => onActiveBlock(null)}
            onClick={() => onActiveBlock(block.id)}
          >
            {table ? <OcrTable rows={table} className="ocr-doc-table tibetan" /> : <BlockContent kind={kind} text={block.text} />}
          </article>
        );
      })}
    </div>
  );
}
