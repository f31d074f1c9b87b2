// The pecha view's row of settings and its export button.

import type { CSSProperties } from "react";
import type { PechaOptions } from "./leaf";

const LINE_CHOICES = [4, 5, 6, 7, 8] as const;

/** What the start-folio field stores for what was typed: held within 1 to
 * 9999, 1 for an empty field, 0 or anything that is not a number. */
export function startFolioFrom(entered: string): number {
  const n = Number(entered);
  if (!n || Number.isNaN(n)) return 1;
  return Math.min(9999, Math.max(1, n));
}

const styles = {
  controls: { display: "flex", alignItems: "center", gap: 12, flexWrap: "wrap", fontSize: 12, margin: "10px 0 8px" },
  control: { display: "flex", alignItems: "center", gap: 6 },
} satisfies Record<string, CSSProperties>;

interface PechaControlsProps {
  options: PechaOptions;
  set: (change: Partial<PechaOptions>) => void;
  /** The export can start: there are faces and none is being exported. */
  canExport: boolean;
  busy: boolean;
  onExport: () => void;
}

export function PechaControls({ options, set, canExport, busy, onExport }: PechaControlsProps) {
  return (
    <div style={styles.controls}>
      <FolioControls options={options} set={set} />
      <label style={styles.control} title="镜像仅用于制版，普通阅读和打印请关闭">
        <input type="checkbox" checked={options.mirror} onChange={(e) => set({ mirror: e.target.checked })} />
        镜像制版
      </label>
      <button
        type="button"
        className="btn btn-primary ml-auto"
        style={{ marginLeft: "auto" }}
        disabled={!canExport}
        onClick={onExport}
      >
        {busy ? "生成中…" : "导出印刷版"}
      </button>
    </div>
  );
}

/** Lines per face, the first folio and the folio's letter prefix. */
function FolioControls({ options, set }: Pick<PechaControlsProps, "options" | "set">) {
  return (
    <>
      <label style={styles.control}>
        每面行数
        <select
          className="btn"
          value={options.linesPerPage}
          onChange={(e) => set({ linesPerPage: Number(e.target.value) })}
        >
          {LINE_CHOICES.map((n) => (
            <option key={n} value={n}>
              {n} 行
            </option>
          ))}
        </select>
      </label>
      <label style={styles.control}>
        起始叶码
        <input
          className="btn"
          type="number"
          min={1}
          max={9999}
          style={{ width: 80 }}
          value={options.startFolio}
          onChange={(e) => set({ startFolio: startFolioFrom(e.target.value) })}
        />
      </label>
      <label style={styles.control} title="填写藏文字母则加在叶码前，留空则只有数字">
        字母前缀
        <input
          className="btn"
          type="text"
          maxLength={4}
          placeholder="不填仅数字"
          style={{ width: 88 }}
          value={options.prefix}
          onChange={(e) => set({ prefix: e.target.value })}
        />
      </label>
    </>
  );
}
