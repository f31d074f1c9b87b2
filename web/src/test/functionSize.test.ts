// The lint holds every function of the front end to 60 lines, whatever the
// file's language: TypeScript, plain JavaScript in src/, and the scripts the
// window injects into its page (injected/). A function of 60 lines passes and
// one a line longer fails in each; a test is left out.
import { resolve } from "node:path";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const web = resolve(import.meta.dirname, "../..") + "/";
const LIMIT = 60;

// A function of exactly `lines` lines, as a plain script would write it.
function functionOf(lines: number): string {
  const body = Array.from({ length: lines - 3 }, (_, i) => `  x += ${i};`);
  return ["function grow(x) {", ...body, "  return x;", "}", "grow(1);", ""].join("\n");
}

async function sizeFindings(file: string, text: string): Promise<string[]> {
  const eslint = new ESLint({ cwd: web });
  const [result] = await eslint.lintText(text, { filePath: `${web}${file}` });
  return result.messages.filter((m) => m.ruleId === "max-lines-per-function").map((m) => m.message);
}

describe("the function size limit", () => {
  it.each(["src/planted.js", "src/planted.ts", "injected/planted.js"])("holds %s", async (file) => {
    expect(await sizeFindings(file, functionOf(LIMIT))).toEqual([]);
    const over = await sizeFindings(file, functionOf(LIMIT + 1));
    expect(over).toEqual([expect.stringContaining(`too many lines (${LIMIT + 1})`)]);
  }, 60000);

  it("leaves tests out", async () => {
    expect(await sizeFindings("src/planted.test.js", functionOf(LIMIT + 20))).toEqual([]);
  }, 60000);
});
