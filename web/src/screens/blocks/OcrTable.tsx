import type { TableRows } from "./blocks";

/** A recognised table, every cell a data cell holding plain text. */
export function OcrTable({ rows, className }: { rows: TableRows; className: string }) {
  return (
    <table className={className}>
      <tbody>
        {rows.map((cells, r) => (
          <tr key={r}>
            {cells.map((cell, c) => (
              <td key={c}>{cell}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
