// Runs every *.browser.mjs beside this file, one after the other, and fails
// when any of them fails. The shell's check needs a built web/dist.
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here).filter((name) => name.endsWith(".browser.mjs")).sort();
let failed = 0;
for (const file of files) {
  console.log(`\n# ${file}`);
  const result = spawnSync(process.execPath, [join(here, file)], { stdio: "inherit" });
  if (result.status !== 0) failed += 1;
}
if (failed > 0) {
  console.log(`\n${failed} of ${files.length} browser test file(s) failed`);
  process.exit(1);
}
