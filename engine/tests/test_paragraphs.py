"""How a book page's lines are grouped into paragraphs, on made-up line boxes."""

import unittest
from dataclasses import replace

from kelsa_engine.line import Line
from kelsa_engine.paragraphs import group_paragraphs

LEFT, RIGHT, HEIGHT, PITCH = 100, 1500, 60, 80
BODY = "ཀ་" * 30  # a first syllable of 2 of 60 code points: ~47 px of a full line


def line(row, x0=LEFT, x1=RIGHT, block=0, text=BODY, top=None, height=HEIGHT):
    y = row * PITCH if top is None else top
    return Line(box=(x0, y, x1, y + height), block=block, text=text, score=0.5)


def prose(rows, block=0):
    return [line(r, block=block) for r in rows]


class ParagraphGroupingTest(unittest.TestCase):
    def group(self, cases):
        return [group_paragraphs(lines) for lines in cases]

    def test_rules(self):
        cases = [
            ("one justified paragraph", prose(range(4)), [4]),
            ("a blank line between paragraphs", prose(range(3)) + prose(range(4, 6)), [3, 2]),
            ("a heading over its text", [line(0, 600, 1000, height=100)] + prose(range(2, 5)), [1, 3]),
            ("an indented first line", prose(range(2)) + [line(2, x0=LEFT + 80)] + prose(range(3, 5)), [2, 3]),
            ("a short last line with room for the next syllable",
             prose(range(2)) + [line(2, x1=900)] + prose(range(3, 5)), [3, 2]),
            # Ragged right: the next line's first syllable did not fit.
            ("ragged lines without room for the next syllable",
             [line(0, x1=1440), line(1, text="ཀཀཀཀཀཀ་" + "ཀ" * 34), line(2, x1=1460), line(3)], [4]),
            ("centred verse stays one paragraph",
             [line(r, x0=LEFT + d, x1=RIGHT - d) for r, d in enumerate((300, 200, 320, 240))], [4]),
            ("a new layout block", prose(range(2)) + prose(range(2, 4), block=1), [4]),
            ("lines read as nothing are dropped",
             prose(range(2)) + [line(2, text="")] + prose(range(3, 5)), [4]),
            ("no lines", [], []),
            # Books mode reads each line in its script: a Chinese note is a paragraph of its own.
            ("a change of script",
             [replace(l, script="bo") for l in prose(range(2))] + [replace(l, script="zh") for l in prose(range(2, 4))],
             [2, 2]),
        ]
        results = self.group([lines for _, lines, _ in cases])
        for (name, lines, expected), blocks in zip(cases, results):
            with self.subTest(name):
                self.assertEqual([b["lineCount"] for b in blocks], expected)
                kept = [l for l in lines if l.text]
                self.assertEqual("\n".join(b["text"] for b in blocks).split("\n") if blocks else [],
                                 [l.text for l in kept])
                for b, script in zip(blocks, ("bo", "zh") if name == "a change of script" else ()):
                    self.assertEqual(b["script"], script)
                for b in blocks:
                    self.assertEqual(sorted(set(b) - {"script"}), ["box", "lineCount", "lineHeight", "score", "text"])

    def test_paragraph_box_and_score(self):
        lines = [line(0, x0=140, x1=1400), line(1, x1=1500)]
        lines[0].score, lines[1].score = 0.4, 0.8
        block, = self.group([lines])[0]
        self.assertEqual(block["box"], (100, 0, 1500, PITCH + HEIGHT))
        self.assertAlmostEqual(block["score"], 0.6)
        self.assertEqual(block["lineHeight"], HEIGHT)


if __name__ == "__main__":
    unittest.main()
