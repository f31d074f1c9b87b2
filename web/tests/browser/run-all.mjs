// Runs every *.browser.mjs beside this file and fails when any of them
// fails. The shell's check needs a built web/dist.
//
// Each file serves dist on a free port of its own and starts its own
// browser with a fresh profile, so files run side by side: up to half the
// processors at once (KELSA_BROWSER_JOBS sets it), one on a machine of two
// or three, which the rest of a test run keeps busy. A file's output is
// printed whole when it ends, so that files never interleave in the log.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here).filter((name) => name.endsWith(".browser.mjs")).sort();
const jobs = Math.max(1, Number(process.env.KELSA_BROWSER_JOBS) || Math.floor(availableParallelism() / 2));

function runFile(file) {
  return new Promise((done) => {
    const child = spawn(process.execPath, [join(here, file)], { stdio: ["ignore", "pipe", "pipe"] });
    const output = [];
    child.stdout.on("data", (chunk) => output.push(chunk));
    child.stderr.on("data", (chunk) => output.push(chunk));
    child.on("close", (status) => {
      process.stdout.write(`\n# ${file}\n${Buffer.concat(output).toString()}`);
      done(status === 0);
    });
  });
}

const queue = [...files];
let failed = 0;
async function worker() {
  while (queue.length > 0) {
    if (!(await runFile(queue.shift()))) failed += 1;
  }
}
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
if (failed > 0) {
  console.log(`\n${failed} of ${files.length} browser test file(s) failed`);
  process.exit(1);
}
