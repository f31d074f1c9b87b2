import { describe, expect, it } from "vitest";
import { defaultExportPath, exportedNotice, exportSizeKb } from "./exportFormats";

describe("export texts", () => {
  it.each([
    ["scan.v2.pdf", "docx", "scan.v2.docx"],
    [".hidden", "md", ".hidden.md"],
    ["ཀུན་བཟང", "txt", "ཀུན་བཟང.txt"],
    ["book.", "csv", "book.csv"],
  ])("proposes %s as .%s -> %s", (name, ext, path) => {
    expect(defaultExportPath(name, ext)).toBe(path);
  });

  it.each([
    [0, 1],
    [500, 1],
    [1535, 1],
    [1536, 2],
    [10 * 1024, 10],
  ])("reports %i bytes as %i KB", (bytes, kb) => {
    expect(exportSizeKb(bytes)).toBe(kb);
  });

  it("writes the notice with full-width parentheses", () => {
    expect(exportedNotice("a.docx", 2048)).toBe("已导出 a.docx（2 KB）");
  });
});
