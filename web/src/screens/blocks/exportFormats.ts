// The job export bar's formats and the texts it derives from a job's name.

export interface ExportFormat {
  format: "docx" | "txtPlain" | "md" | "jsonl" | "csv" | "pdfLayered";
  label: string;
  hint: string;
  extension: string;
}

export const EXPORT_FORMATS: readonly ExportFormat[] = [
  { format: "docx", label: "Word", hint: "可直接编辑的 .docx", extension: "docx" },
  { format: "txtPlain", label: "纯文本", hint: "只保留识别文字", extension: "txt" },
  { format: "md", label: "Markdown", hint: "带页码分节", extension: "md" },
  { format: "jsonl", label: "JSONL", hint: "每页一条，含行坐标", extension: "jsonl" },
  { format: "csv", label: "CSV", hint: "每页一行，可导入表格", extension: "csv" },
  { format: "pdfLayered", label: "可搜索 PDF", hint: "原图 + 隐藏文字层", extension: "pdf" },
];

/** The name cut before its last dot, unless that dot is its first character. */
export function stripExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function defaultExportPath(jobName: string, extension: string): string {
  return `${stripExtension(jobName)}.${extension}`;
}

/** Size in KB for the success notice: at least 1, halves rounded up. */
export function exportSizeKb(bytes: number): number {
  return Math.max(1, Math.round(bytes / 1024));
}

export function exportedNotice(filename: string, bytes: number): string {
  return `已导出 ${filename}（${exportSizeKb(bytes)} KB）`;
}
