// The pecha view's export: every face of the whole text laid out, written as
// one printable HTML document where the user chooses, and opened in the
// system's browser.

import { useRef, useState } from "react";
import { errorText } from "../api/bridge";
import { pechaFont, saveAndOpenHtml } from "../api/commands";
import { openPath, saveDialog } from "../api/shell";
import { pechaFileName, printDocument } from "./document";
import { groupFaces } from "./layout";
import type { PechaOptions } from "./leaf";

export interface PechaExportInput {
  title: string;
  options: PechaOptions;
  /** The lent font, or null to ask the program for it at the export. */
  font: string | null;
  /** Faces laid out so far: none, nothing to export. */
  count: number;
  whenComplete(): Promise<readonly string[]>;
  onToast: (text: string) => void;
}

export function usePechaExport({ title, options, font, count, whenComplete, onToast }: PechaExportInput) {
  const [busy, setBusy] = useState(false);
  // Set before the next drawing, so a double click starts one export.
  const busyRef = useRef(false);

  async function exportPrint() {
    if (count === 0 || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const base64 = font ?? (await pechaFont());
      const faces = groupFaces(await whenComplete(), options.linesPerPage);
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

  return { busy, exportPrint };
}
