import { describe, expect, it } from "vitest";
import {
  estimateWidth,
  firstDifference,
  graphemes,
  groupFaces,
  LineLayout,
  normaliseLinesPerPage,
  prepareText,
  type MeasureText,
} from "./layout";

/** The text laid out whole at once, its lines grouped into faces, as the view and its export do. */
function layoutFaces(text: string, linesPerPage: number, measure: MeasureText = estimateWidth) {
  const layout = new LineLayout(measure);
  layout.setText(text);
  layout.run();
  return groupFaces(layout.lines, linesPerPage);
}

const ka = (n: number) => "ཀ".repeat(n);

describe("grapheme clusters and width", () => {
  it.each([
    ["stacked letters with vowel", "བསྒྲུབས", ["བ", "སྒྲུ", "བ", "ས"]],
    ["subjoined ya with vowel i", "ཀྱི་", ["ཀྱི", "་"]],
    ["long vowel, u and anusvara", "ཧཱུྃ", ["ཧཱུྃ"]],
    ["Latin with combining accent", "e\u0301a", ["e\u0301", "a"]],
    ["space before a subjoined letter", "ཀ ྱ", ["ཀ", " ྱ"]],
  ])("%s", (_name, text, clusters) => {
    expect(graphemes(text)).toEqual(clusters);
  });

  it.each([
    ["", 0],
    ["ཀ", 19],
    ["སྒྲུ", 19],
    ["༡", 19],
    [" ", 6],
    ["\u00a0", 6],
    ["a", 13],
    ["中", 13],
    ["ཀ་ ab", 19 + 19 + 6 + 13 + 13],
    // a space joined with a mark is one cluster holding whitespace
    ["ཀ ྱ", 19 + 6],
    [ka(54), 1026],
    [ka(55), 1045],
  ])("estimateWidth(%j) = %i", (text, width) => {
    expect(estimateWidth(text)).toBe(width);
  });
});

describe("text preparation", () => {
  it.each([
    ["ཀ་\nཁ", "ཀ་ཁ"],
    ["ཀ་ \t\r\n\t ཁ", "ཀ་ཁ"],
    ["ཀ\n\nཁ", "ཀཁ"],
    ["ཀ\rཁ", "ཀ\rཁ"],
    ["ཀ་ ཁ", "ཀ་ ཁ"],
  ])("%j -> %j", (text, prepared) => {
    expect(prepareText(text)).toBe(prepared);
  });
});

// The lines of all faces, for the line-filling cases.
const lines = (text: string) => layoutFaces(text, 8).flat();

describe("line filling", () => {
  it.each([
    ["a line break joins two syllables", prepareText("ཀ་\nཁ"), ["ཀ་ཁ"]],
    ["54 Tibetan clusters fill one line", ka(54), [ka(54)]],
    ["a 55th cluster opens the second line", ka(55), [ka(54), ka(1)]],
    ["60 clusters with no tsheg break after the 54th", ka(60), [ka(54), ka(6)]],
    [
      "a syllable crossing the limit moves whole; the closed line loses its space",
      `${ka(50)}་ ཁཁཁ་`,
      [`${ka(50)}་`, "ཁཁཁ་"],
    ],
    [
      "the token's trailing spaces count: fits without them, not with them",
      `${ka(50)}་ཁཁ་  ག`,
      [`${ka(50)}་`, "ཁཁ་  ག"],
    ],
    [
      "a token wider than a line starts a new line and breaks between clusters",
      `ཀ་ ${ka(60)}`,
      ["ཀ་", ka(54), ka(6)],
    ],
    [
      "a cluster formed across two tokens counts once",
      `${ka(53)}  ྱ`,
      [`${ka(53)}  ྱ`],
    ],
    ["a no-break space vanishes", "ཀ་\u00a0ཁ་", ["ཀ་ཁ་"]],
    ["other whitespace vanishes too", "ཀ\u3000ཁ\fག", ["ཀཁག"]],
    ["a lone carriage return splits", "ཀ་\rཁ", ["ཀ་", "ཁ"]],
    ["an empty paragraph gives an empty line", "ཀ\n\nཁ", ["ཀ", "", "ཁ"]],
    ["Latin words fit 79 clusters", `${"a".repeat(79)}b`, ["a".repeat(79), "b"]],
    ["a run of shads stays on its line", `${ka(53)}།། ཁ`, [`${ka(53)}།`, "། ཁ"]],
  ])("%s", (_name, text, expected) => {
    expect(lines(text)).toEqual(expected);
  });

  it("never splits a cluster and every line takes at least one", () => {
    // 200 clusters of a stack: every line holds whole stacks
    const stack = "སྒྲུ";
    const out = lines(stack.repeat(200));
    expect(out.map((l) => graphemes(l).length)).toEqual([54, 54, 54, 38]);
    expect(out.every((l) => graphemes(l).every((c) => c === stack))).toBe(true);
  });
});

describe("faces", () => {
  it.each(["", "   ", " \n\t\r\n\u00a0\u3000"])("whitespace-only %j gives no faces", (text) => {
    expect(layoutFaces(text, 6)).toEqual([]);
  });

  it("13 lines with 6 per face give faces of 6, 6 and 1", () => {
    const text = Array.from({ length: 13 }, (_, i) => `ཀ${i}`).join("\n");
    const faces = layoutFaces(text, 6);
    expect(faces.map((f) => f.length)).toEqual([6, 6, 1]);
    expect(faces[2]).toEqual(["ཀ12"]);
  });

  it.each([
    [6, 6],
    [4, 4],
    [8, 8],
    [4.6, 5],
    [3, 4],
    [9, 8],
    [0, 6],
    [0.4, 6],
    [Number.NaN, 6],
    [-3, 4],
  ])("linesPerPage %d is taken as %d", (given, n) => {
    expect(normaliseLinesPerPage(given)).toBe(n);
    const text = Array.from({ length: 20 }, () => "ཀ").join("\n");
    expect(layoutFaces(text, given)[0]).toHaveLength(n);
  });
});

// The rules as written, measuring the whole candidate line every time: the
// layout must give exactly the same lines on any text.
function referenceLines(text: string): string[] {
  const out: string[] = [];
  const token = /[^\s\u0F0B\u0F0D]+[\u0F0B\u0F0D]*[ \t]*|[\u0F0B\u0F0D]+[ \t]*|[ \t]+/gu;
  for (const paragraph of text.replace(/\r\n?/g, "\n").split("\n")) {
    let line = "";
    const close = () => {
      out.push(line.replace(/\s+$/u, ""));
      line = "";
    };
    for (const [t] of paragraph.matchAll(token)) {
      if (line !== "" && estimateWidth(line + t) > 1032) close();
      for (const c of graphemes(t)) {
        if (line !== "" && estimateWidth(line + c) > 1032) close();
        line += c;
      }
    }
    close();
  }
  return out;
}

describe("line filling on arbitrary text", () => {
  // Pieces that stress cluster seams: stacks and marks, a mark after a space,
  // emoji joined by ZWJ, flag pairs, combining accents, all kinds of spaces.
  const PIECES = [
    "ཀ", "སྒྲུ", "ཀྱི", "ྱ", "ི", "ུ", "ཱ", "་", "།", "༄༅", "༡", " ", "  ", "\t", "\u00a0", "\u3000",
    "\r", "\n", "\r\n", "a", "word", "e\u0301", "\u0301", "中", "👍", "\u200d", "👩\u200d👩\u200d👧", "🇨", "🇳",
    "\ufe0f", "྄", "\u0600", "각", "\u1161", "क", "्", "ཀ་ཁ་ག་ང་", "བསྒྲུབས་",
  ];
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };

  // 300 texts through the slow reference take about 2 s alone and over 10 s
  // on a machine busy with builds: the default 5 s limit failed a sound run.
  it("matches the rules measured on whole lines", { timeout: 60_000 }, () => {
    for (let round = 0; round < 300; round++) {
      const length = 1 + Math.floor(random() * 400);
      let text = "";
      for (let i = 0; i < length; i++) text += PIECES[Math.floor(random() * PIECES.length)];
      if (/^\s*$/u.test(text)) continue;
      expect(layoutFaces(text, 8).flat(), JSON.stringify(text)).toEqual(referenceLines(text));
    }
  });
});

describe("laying out in slices and again after a change", () => {
  const PHRASE = "བཅོམ་ལྡན་འདས་དེ་བཞིན་གཤེགས་པ་དགྲ་བཅོམ་པ་ཡང་དག་པར་རྫོགས་པའི་སངས་རྒྱས་ལ་ཕྱག་འཚལ་ལོ། །";
  const page = (n: number) => prepareText(Array.from({ length: 11 }, (_, i) => `${PHRASE}${n}${i}`).join("\n"));

  // Stops after the fewest tokens a slice takes, as if every slice ran out of time.
  function runInSlices(layout: LineLayout): number {
    let slices = 1;
    while (!layout.run(-Infinity)) slices++;
    return slices;
  }

  it.each([
    ["", "ཀ་", 0],
    ["ཀ་ཁ་", "ཀ་ཁ་ག་", 4],
    ["abc", "abd", 2],
    ["abc", "ab", 2],
    ["same", "same", 4],
  ])("the texts %j and %j first differ at %i", (a, b, at) => {
    expect(firstDifference(a, b)).toBe(at);
  });

  it("gives the same lines in slices as at once, and a growing job's text is filled again only at its end", () => {
    let text = page(0);
    for (let n = 1; n < 40; n++) text += page(n);
    const layout = new LineLayout();
    layout.setText(text);
    expect(runInSlices(layout)).toBeGreaterThan(10);
    expect(layout.lines).toEqual(layoutFaces(text, 8).flat());

    const before = layout.lines.length;
    text += page(40);
    layout.setText(text);
    expect(layout.keptLines).toBeGreaterThanOrEqual(before - 2);
    layout.run();
    expect(layout.lines).toEqual(layoutFaces(text, 8).flat());
  });

  it("follows any change, made between slices or after the end, as a fresh layout would", { timeout: 60_000 }, () => {
    const PIECES = ["ཀ", "སྒྲུ", "ཀྱི", "ྱ", "་", "།", " ", "  ", "\t", "\u00a0", "\r", "\n", "a", "e\u0301", "\u0600", "中", "👩\u200d👧", "བསྒྲུབས་", PHRASE];
    let seed = 11;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const piece = () => PIECES[random(PIECES.length)];
    const text = (length: number) => Array.from({ length }, piece).join("");
    const edits = [
      (t: string) => t + text(1 + random(30)),
      (t: string) => t.slice(0, random(t.length + 1)),
      (t: string) => {
        const at = random(t.length + 1);
        return t.slice(0, at) + text(1 + random(5)) + t.slice(at);
      },
      (t: string) => {
        const at = random(t.length + 1);
        return t.slice(0, at) + t.slice(at + 1 + random(10));
      },
    ];
    for (let round = 0; round < 200; round++) {
      const layout = new LineLayout();
      let current = text(1 + random(300));
      layout.setText(current);
      for (let change = 0; change < 4; change++) {
        for (let s = random(4); s > 0 && !layout.complete; s--) layout.run(-Infinity);
        current = edits[random(edits.length)](current);
        layout.setText(current);
      }
      runInSlices(layout);
      expect(layout.lines, JSON.stringify(current)).toEqual(layoutFaces(current, 8).flat());
      expect(layout.lines, JSON.stringify(current)).toEqual(/^\s*$/u.test(current) ? [] : referenceLines(current));
    }
  });
});
