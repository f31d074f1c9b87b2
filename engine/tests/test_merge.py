"""How a page's lines take the surer reading of the page read whole, on
made-up lines."""

import unittest

from kelsa_engine.line import Line
from kelsa_engine.merge import merge_whole


def ours(n, text, score, top, height=60):
    return Line(id="l%d" % n, text=text, score=score, bbox={"x": 100, "y": top, "w": 1400, "h": height})


class WholePageMergeTest(unittest.TestCase):
    def merge(self, lines, whole):
        merged = merge_whole(lines, [Line(text=t, score=s, box=tuple(b)) for t, s, b in whole], 2000, 3000)
        return [(l.id, l.text, l.score) for l in merged]

    def test_each_line_keeps_the_surer_reading(self):
        two = [ours(1, "ཀཀཀཀ", 0.3, 100), ours(2, "ཁཁཁཁ", 0.8, 200)]
        cases = [
            ("the whole reading is surer on the first line",
             (two, [["གགགག", 0.7, [100, 105, 1500, 158]], ["ངངངང", 0.6, [100, 205, 1500, 258]]]),
             [("l1", "གགགག", 0.7), ("l2", "ཁཁཁཁ", 0.8)]),
            ("a surer piece of a line is no reading of it",
             (two, [["ག", 0.9, [100, 105, 300, 158]]]),
             [("l1", "ཀཀཀཀ", 0.3), ("l2", "ཁཁཁཁ", 0.8)]),
            ("pieces side by side make one line",
             (two, [["གག", 0.7, [100, 105, 700, 158]], ["ངང", 0.9, [800, 105, 1500, 158]]]),
             [("l1", "གག ངང", 0.8), ("l2", "ཁཁཁཁ", 0.8)]),
            ("a band that ran two lines together comes back as two",
             ([ours(1, "ཀཀཀཀ", 0.2, 100, 120)],
              [["གགགག", 0.7, [100, 100, 1500, 155]], ["ངངངང", 0.7, [100, 165, 1500, 220]]]),
             [("l1", "གགགག", 0.7), ("l1-2", "ངངངང", 0.7)]),
            ("a line ours missed is added where it stands, if sure",
             (two, [["ཅཅཅཅ", 0.7, [100, 400, 1500, 460]], ["ཆཆ", 0.2, [100, 600, 1500, 660]],
                    ["ཇཇཇཇ", 0.7, [100, 10, 1500, 70]]]),
             [("w2", "ཇཇཇཇ", 0.7), ("l1", "ཀཀཀཀ", 0.3), ("l2", "ཁཁཁཁ", 0.8), ("w1", "ཅཅཅཅ", 0.7)]),
            ("a line whose middle falls between two tight boxes reads the one it shares most with",
             ([ours(1, "ཀཀཀཀ", 0.3, 100, 40), ours(2, "ཁཁཁཁ", 0.8, 200, 40)],
              [["གགགག", 0.7, [100, 95, 1500, 190]]]),
             [("l1", "གགགག", 0.7), ("l2", "ཁཁཁཁ", 0.8)]),
            ("nothing read whole", (two, []), [("l1", "ཀཀཀཀ", 0.3), ("l2", "ཁཁཁཁ", 0.8)]),
            ("nothing of ours", ([], [["ཅཅཅཅ", 0.7, [100, 400, 1500, 460]]]), [("w1", "ཅཅཅཅ", 0.7)]),
        ]
        for name, (lines, whole), expected in cases:
            with self.subTest(case=name):
                self.assertEqual(self.merge(lines, whole), expected)


if __name__ == "__main__":
    unittest.main()
