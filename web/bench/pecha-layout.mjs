// Prints how long the pecha layout takes for jobs of growing size: the whole
// text at once, and again after the job's text grew by one page (what the
// view does at each poll while a job runs). The view fills lines in slices
// of a few milliseconds on the page's one script thread; the whole-text
// figure is the work those slices share, the one-more-page figure what a
// poll costs.
//
//   node bench/pecha-layout.mjs      (from web/)

import { loadSourceModules } from "../tests/browser/sourceModules.mjs";

const [{ LineLayout, groupFaces, prepareText }] = await loadSourceModules("/src/print/layout.ts");

/** The whole text laid out at once and its lines grouped into faces, as the export does. */
function layoutFaces(text, linesPerPage) {
  const layout = new LineLayout();
  layout.setText(text);
  layout.run();
  return groupFaces(layout.lines, linesPerPage);
}

// Woodblock text drawn at random from common syllables, so that pages differ
// as real pages do: about 860 characters a page (300 pages give some 640 faces).
const SYLLABLES = ("བཅོམ ལྡན འདས དེ བཞིན གཤེགས པ དགྲ ཡང དག པར རྫོགས པའི སངས རྒྱས ལ ཕྱག འཚལ ལོ " +
  "བྱང ཆུབ སེམས དཔའ ཆེན པོ ཐམས ཅད ཤེས རབ ཀྱི ཕ རོལ ཏུ ཕྱིན སྙིང རྗེ ཆོས ཀྱི " +
  "དབྱིངས རྣམ དགེ བའི བཤེས གཉེན སྐྱབས སུ མཆི འགྲོ བ ཀུན ལས").split(" ");
let seed = 5;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor((seed / 2147483648) * n);
};
function page() {
  const lines = [];
  for (let l = 0; l < 11; l++) {
    const words = [];
    while (words.join("་").length < 74) words.push(SYLLABLES[random(SYLLABLES.length)]);
    lines.push(`${words.join("་")}། །`);
  }
  return lines.join("\n");
}

function best(runs, fn) {
  let least = Infinity;
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    fn();
    least = Math.min(least, performance.now() - start);
  }
  return least;
}

layoutFaces(prepareText(page()), 6); // warm-up
for (const pages of [1, 100, 300, 1000]) {
  const texts = Array.from({ length: pages }, page);
  const text = texts.join("\n\n");
  const runs = pages >= 300 ? 3 : 10;
  let faces = 0;
  const whole = best(runs, () => {
    faces = layoutFaces(prepareText(text), 6).length;
  });
  // One more page: the layout of the whole text stands, the grown text is
  // taken up from its last unchanged line.
  const grown = `${text}\n\n${page()}`;
  let onePage = Infinity;
  let kept = "";
  for (let i = 0; i < runs; i++) {
    const layout = new LineLayout();
    layout.setText(prepareText(text));
    layout.run();
    const start = performance.now();
    layout.setText(prepareText(grown));
    layout.run();
    onePage = Math.min(onePage, performance.now() - start);
    kept = `kept ${layout.keptLines} of ${layout.lines.length} lines`;
  }
  console.log(
    `pecha layout: ${String(pages).padStart(4)} pages, ${String(text.length).padStart(7)} characters, ` +
      `${String(faces).padStart(4)} faces: whole text ${whole.toFixed(1).padStart(7)} ms; ` +
      `after one more page ${onePage.toFixed(1).padStart(5)} ms (${kept})`,
  );
}
