// Prints how long the table recogniser and the block list take on block texts
// up to the program's 200,000-byte limit for one block: well-formed tables and
// malformed ones (rows or tags that never close). Both views parse every block
// of the page on every drawing, on the page's one script thread.
//
//   node bench/blocks-parse.mjs      (from web/)

import { loadSourceModules } from "../tests/browser/sourceModules.mjs";

const [{ parseHtmlTable, blockList }] = await loadSourceModules("/src/screens/blocks/blocks.ts");

const LIMIT = 200_000;
const fill = (unit, prefix = "<table>", suffix = "</table>") =>
  prefix + unit.repeat(Math.floor((LIMIT - prefix.length - suffix.length) / unit.length)) + suffix;

const cases = {
  "well-formed table": fill("<tr><td>བཀྲ་ཤིས</td><th>a<br>b</th></tr>"),
  "rows never closed": fill("<tr><td>ཀ</td>"),
  "cells never closed": "<table><tr>" + "<td>ཀ".repeat(39_000) + "</tr></table>",
  "open brackets in a cell": "<table><tr><td>" + "<".repeat(LIMIT - 40) + "</td></tr></table>",
  "tags without an end after the table": "<table></table>" + "<tr ".repeat(49_000),
  "plain Tibetan text": "བཀྲ་ཤིས་བདེ་ལེགས། ".repeat(LIMIT / 60),
};

function time(fn, runs) {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    fn();
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

console.log("parseHtmlTable on one block of at most 200,000 bytes (best of 3):");
for (const [name, text] of Object.entries(cases)) {
  const ms = time(() => parseHtmlTable(text), 3);
  console.log(`  ${name.padEnd(38)} ${String(text.length).padStart(7)} chars  ${ms.toFixed(1).padStart(9)} ms`);
}

const page = Array.from({ length: 200 }, (_, i) => ({ id: `b${i}`, tag: "text", text: "བཀྲ་ཤིས་བདེ་ལེགས། ".repeat(20), bbox: { x: 0, y: i * 10, w: 100, h: 9 } }));
const ms = time(() => blockList(page), 20);
console.log(`blockList of a 200-block page: ${ms.toFixed(3)} ms`);
