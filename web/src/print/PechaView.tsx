// The pecha view: the woodblock job's text laid out as pecha faces, previewed
// in the page and exported as one printable HTML document that the system's
// browser opens. The layout runs here; the program only lends the Tibetan
// font and writes the file.

import { useMemo, useState, type CSSProperties } from "react";
import { FaceList } from "./FaceList";
import { faceCount } from "./layout";
import { DEFAULT_PECHA_OPTIONS, type PechaOptions } from "./leaf";
import { faceTextMeasure } from "./measure";
import { PechaControls } from "./PechaControls";
import { pechaStatus } from "./status";
import { FONT_FAMILY, usePechaFont } from "./usePechaFont";
import { usePechaExport } from "./usePechaExport";
import { usePechaLines } from "./usePechaLines";

export { faceCaption } from "./FaceList";
export { startFolioFrom } from "./PechaControls";

export interface PechaViewProps {
  /** The job's whole text; it may still grow while the job runs. */
  text: string;
  /** The job's name: the document's title and the base of the file name. */
  title: string;
  onToast: (text: string) => void;
}

const styles = {
  head: { display: "flex", alignItems: "baseline", gap: 8, flexWrap: "wrap" },
  heading: { fontSize: 13, fontWeight: 700, margin: 0 },
  small: { fontSize: 11 },
  status: { fontSize: 11, marginBottom: 10 },
} satisfies Record<string, CSSProperties>;

export function PechaView({ text, title, onToast }: PechaViewProps) {
  const [options, setOptions] = useState<PechaOptions>(DEFAULT_PECHA_OPTIONS);
  const { font, fontError } = usePechaFont();

  // The lines follow the text and the face's font, measured once it is
  // there (or known to be missing: then the serif the faces fall back to);
  // the line count per face only groups them.
  const fontSettled = font !== null || fontError !== null;
  const measure = useMemo(() => (fontSettled ? faceTextMeasure(FONT_FAMILY) : null), [fontSettled]);
  const { lines, complete, whenComplete } = usePechaLines(text, measure);
  const count = faceCount(lines.length, options.linesPerPage);
  const { busy, exportPrint } = usePechaExport({ title, options, font, count, whenComplete, onToast });

  const set = (change: Partial<PechaOptions>) => setOptions((o) => ({ ...o, ...change }));

  return (
    <div className="pecha-embed">
      <div style={styles.head}>
        <h2 style={styles.heading}>Pecha 经页</h2>
        <span className="muted" style={styles.small}>
          藏文长条经页 · 黑白双框 · 叶码与正反面
        </span>
      </div>
      <PechaControls
        options={options}
        set={set}
        canExport={count > 0 && !busy}
        busy={busy}
        onExport={() => void exportPrint()}
      />
      <div className="muted" style={styles.status}>
        {pechaStatus({ font, fontError, complete, count })}
      </div>
      {count === 0 ? (
        complete && <div className="empty-state">识别完成后，在这里预览并排版经页</div>
      ) : (
        <FaceList lines={lines} count={count} options={options} fontSettled={fontSettled} />
      )}
    </div>
  );
}
