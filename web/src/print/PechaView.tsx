// The pecha view: the woodblock job's text laid out as pecha faces, previewed
// in the page and exported as one printable HTML document that the system's
// browser opens. The layout runs here; the program only lends the Tibetan
// font and writes the file.

import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { errorText } from "../api/bridge";
import { pechaFont, saveAndOpenHtml } from "../api/commands";
import { openPath, saveDialog } from "../api/shell";
import { pechaFileName, printDocument } from "./document";
import { FaceList } from "./FaceList";
import { faceCount, faceOf, type Face } from "./layout";
import { DEFAULT_PECHA_OPTIONS, type PechaOptions } from "./leaf";
import { faceTextMeasure } from "./measure";
import { usePechaLines } from "./usePechaLines";

export { faceCaption } from "./FaceList";

export interface PechaViewProps {
  /** The job's whole text; it may still grow while the job runs. */
  text: string;
  /** The job's name: the document's title and the base of the file name. */
  title: string;
  onToast: (text: string) => void;
}

const LINE_CHOICES = [4, 5, 6, 7, 8] as const;
const FONT_FAMILY = "PechaTibetan";

/** What the start-folio field stores for what was typed: held within 1 to
 * 9999, 1 for an empty field, 0 or anything that is not a number. */
export function startFolioFrom(entered: string): number {
  const n = Number(entered);
  if (!n || Number.isNaN(n)) return 1;
  return Math.min(9999, Math.max(1, n));
}

const styles = {
  head: { display: "flex", alignItems: "baseline", gap: 8, flexWrap: "wrap" },
  heading: { fontSize: 13, fontWeight: 700, margin: 0 },
  small: { fontSize: 11 },
  controls: { display: "flex", alignItems: "center", gap: 12, flexWrap: "wrap", fontSize: 12, margin: "10px 0 8px" },
  control: { display: "flex", alignItems: "center", gap: 6 },
  status: { fontSize: 11, marginBottom: 10 },
} satisfies Record<string, CSSProperties>;

function allFaces(lines: readonly string[], linesPerPage: number): Face[] {
  const faces: Face[] = [];
  for (let i = 0; i < faceCount(lines.length, linesPerPage); i++) faces.push(faceOf(lines, i, linesPerPage));
  return faces;
}

export function PechaView({ text, title, onToast }: PechaViewProps) {
  const [options, setOptions] = useState<PechaOptions>(DEFAULT_PECHA_OPTIONS);
  const [font, setFont] = useState<string | null>(null);
  const [fontError, setFontError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Set before the next drawing, so a double click starts one export.
  const busyRef = useRef(false);

  // The lines follow the text and the face's font, measured once it is
  // there (or known to be missing: then the serif the faces fall back to);
  // the line count per face only groups them.
  const fontSettled = font !== null || fontError !== null;
  const measure = useMemo(() => (fontSettled ? faceTextMeasure(FONT_FAMILY) : null), [fontSettled]);
  const { lines, complete, whenComplete } = usePechaLines(text, measure);
  const count = faceCount(lines.length, options.linesPerPage);

  useEffect(() => {
    let shown = true;
    let registered: FontFace | null = null;
    pechaFont().then(
      async (base64) => {
        if (!shown) return;
        try {
          const face = new FontFace(FONT_FAMILY, `url(data:font/ttf;base64,${base64})`);
          await face.load();
          if (shown) {
            document.fonts.add(face);
            registered = face;
          }
        } catch {
          // The preview keeps the serif fallback; the export embeds the file anyway.
        }
        if (shown) setFont(base64);
      },
      (error: unknown) => {
        if (shown) setFontError(errorText(error));
      },
    );
    return () => {
      shown = false;
      // Each showing registers the font afresh; drop this one's copy.
      if (registered) document.fonts.delete(registered);
    };
  }, []);

  const set = (change: Partial<PechaOptions>) => setOptions((o) => ({ ...o, ...change }));

  async function exportPrint() {
    if (count === 0 || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const base64 = font ?? (await pechaFont());
      const faces = allFaces(await whenComplete(), options.linesPerPage);
      const html = printDocument(faces, title, options, base64);
      const path = await saveDialog({
        defaultPath: pechaFileName(title),
        filters: [{ name: "打印文件", extensions: ["html"] }],
      });
      if (path === null) return;
      const written = await saveAndOpenHtml(path, html);
      onToast("已生成印刷文件，可在浏览器中打印或保存 PDF");
      // The file is saved; a browser that does not open is not worth a message.
      openPath(written).catch(() => {});
    } catch (error) {
      onToast(`生成印刷文件失败：${errorText(error)}`);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  let status: string;
  if (fontError !== null) status = `藏文字体加载失败：${fontError}`;
  else if (font !== null && complete) status = `${count} 叶面 · Unicode 藏文排版`;
  else if (font !== null) status = count > 0 ? `正在排版… 已排 ${count} 叶面` : "正在排版…";
  else status = "正在加载藏文字体…";

  return (
    <div className="pecha-embed">
      <div style={styles.head}>
        <h2 style={styles.heading}>Pecha 经页</h2>
        <span className="muted" style={styles.small}>
          藏文长条经页 · 黑白双框 · 叶码与正反面
        </span>
      </div>
      <div style={styles.controls}>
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
        <label style={styles.control} title="镜像仅用于制版，普通阅读和打印请关闭">
          <input type="checkbox" checked={options.mirror} onChange={(e) => set({ mirror: e.target.checked })} />
          镜像制版
        </label>
        <button
          type="button"
          className="btn btn-primary ml-auto"
          style={{ marginLeft: "auto" }}
          disabled={count === 0 || busy}
          onClick={() => void exportPrint()}
        >
          {busy ? "生成中…" : "导出印刷版"}
        </button>
      </div>
      <div className="muted" style={styles.status}>
        {status}
      </div>
      {count === 0 ? (
        complete && <div className="empty-state">识别完成后，在这里预览并排版经页</div>
      ) : (
        <FaceList lines={lines} count={count} options={options} fontSettled={fontSettled} />
      )}
    </div>
  );
}

