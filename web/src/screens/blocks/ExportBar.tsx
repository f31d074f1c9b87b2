import { useRef, useState } from "react";
import { errorText } from "../../api/bridge";
import { exportJob } from "../../api/commands";
import { saveDialog } from "../../api/shell";
import { defaultExportPath, EXPORT_FORMATS, exportedNotice, type ExportFormat } from "./exportFormats";

export interface ExportBarProps {
  jobId: string;
  jobName: string;
  onToast(text: string): void;
  disabled: boolean;
  /** The tooltip of the disabled buttons: why nothing can be exported. */
  disabledHint?: string;
}

/** Six buttons that export the open job, one format each, one export at a time. */
export function ExportBar({ jobId, jobName, onToast, disabled, disabledHint = "任务完成后才能导出" }: ExportBarProps) {
  const [running, setRunning] = useState<ExportFormat["format"] | null>(null);
  const runningRef = useRef(false);

  const run = async (entry: ExportFormat) => {
    if (disabled || runningRef.current) return;
    runningRef.current = true;
    setRunning(entry.format);
    try {
      const path = await saveDialog({
        defaultPath: defaultExportPath(jobName, entry.extension),
        filters: [{ name: entry.label, extensions: [entry.extension] }],
      });
      if (path === null) return;
      const result = await exportJob(jobId, entry.format, path);
      onToast(exportedNotice(result.filename, result.bytes));
    } catch (error) {
      onToast(`导出失败：${errorText(error)}`);
    } finally {
      runningRef.current = false;
      setRunning(null);
    }
  };

  return (
    <div className="proofing-export" role="group" aria-label="导出">
      {EXPORT_FORMATS.map((entry) => (
        <button
          key={entry.format}
          type="button"
          className="btn"
          title={disabled ? disabledHint : entry.hint}
          disabled={disabled || running !== null}
          onClick={() => void run(entry)}
        >
          {running === entry.format ? "导出中…" : entry.label}
        </button>
      ))}
    </div>
  );
}
