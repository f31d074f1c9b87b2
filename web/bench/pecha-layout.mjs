// Prints how long the pecha layout takes for jobs of growing size. The view
// lays the faces out again each time the job's text grows, on the page's one
// script thread, so this is time the page does not answer.
//
//   node bench/pecha-layout.mjs      (from web/)

import { loadSourceModules } from "../tests/browser/sourceModules.mjs";

const [{ layoutFaces, prepareText }] = await loadSourceModules("/src/print/layout.ts");

// About one woodblock page of recognised text: 20 lines of a common phrase.
const PHRASE = "བཅོམ་ལྡན་འདས་དེ་བཞིན་གཤེགས་པ་དགྲ་བཅོམ་པ་ཡང་དག་པར་རྫོགས་པའི་སངས་རྒྱས་ལ་ཕྱག་འཚལ་ལོ། །";
const PAGE = Array.from({ length: 20 }, () => PHRASE).join("\n");

layoutFaces(prepareText(PAGE), 6); // warm-up
for (const pages of [1, 10, 100, 500]) {
  const text = Array.from({ length: pages }, () => PAGE).join("\n\n");
  const runs = pages >= 100 ? 3 : 10;
  let best = Infinity;
  let faces = 0;
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    faces = layoutFaces(prepareText(text), 6).length;
    best = Math.min(best, performance.now() - start);
  }
  console.log(
    `pecha layout: ${pages} pages, ${text.length} characters, ${faces} faces: ${best.toFixed(1)} ms (best of ${runs})`,
  );
}
