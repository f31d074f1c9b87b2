import { describe, expect, it } from "vitest";
import { graphemes, layoutFaces, lineWidth, normaliseLinesPerPage, prepareText } from "./layout";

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
  ])("lineWidth(%j) = %i", (text, width) => {
    expect(lineWidth(text)).toBe(width);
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
      if (line !== "" && lineWidth(line + t) > 1032) close();
      for (const c of graphemes(t)) {
        if (line !== "" && lineWidth(line + c) > 1032) close();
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
