"""How a page's lines take the surer reading of the page read whole, and how
long rules leave a page, on made-up lines and images.

The rules run in a worker module loaded by a child interpreter, so that
loading it (it takes over fd 1 for its protocol) leaves this process alone.
"""

import json
import os
import subprocess
import sys
import unittest

ENGINE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MERGE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import worker
cases = json.load(sys.stdin)
out = [worker._merge_whole(lines, [(t, s, tuple(b)) for t, s, b in whole], 2000, 3000)
       for lines, whole in cases]
json.dump([[(l["id"], l["text"], l["score"]) for l in lines] for lines in out], worker._PROTOCOL)
"""

RULES = """
import json, sys
sys.path.insert(0, sys.argv[1])
import worker
from PIL import Image, ImageDraw
page = Image.new("L", (1200, 1600), 255)
draw = ImageDraw.Draw(page)
draw.rectangle((100, 100, 1100, 1500), outline=0, width=6)
# Text-like ink: short strokes along a headline, broken at every syllable.
for y in (300, 400):
    for x in range(150, 1050, 60):
        draw.rectangle((x, y, x + 44, y + 6), fill=0)
        draw.rectangle((x + 18, y, x + 26, y + 40), fill=0)
out = worker.erase_long_rules(page)
ink = lambda box: sum(1 for v in out.crop(box).getdata() if v < 128)
json.dump({"frame": [ink((95, 95, 1105, 108)), ink((95, 95, 108, 1505)), ink((1092, 95, 1105, 1505)),
                     ink((95, 1492, 1105, 1505))],
           "text": ink((140, 290, 1060, 450)),
           "text before": sum(1 for v in page.crop((140, 290, 1060, 450)).getdata() if v < 128)},
          worker._PROTOCOL)
"""


def ours(n, text, score, top, height=60):
    return {"id": "l%d" % n, "text": text, "score": score, "bbox": {"x": 100, "y": top, "w": 1400, "h": height}}


class WholePageMergeTest(unittest.TestCase):
    def run_child(self, script, cases=None):
        done = subprocess.run([sys.executable, "-c", script, ENGINE_DIR], input=json.dumps(cases),
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)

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
            ("nothing read whole", (two, []), [("l1", "ཀཀཀཀ", 0.3), ("l2", "ཁཁཁཁ", 0.8)]),
            ("nothing of ours", ([], [["ཅཅཅཅ", 0.7, [100, 400, 1500, 460]]]), [("w1", "ཅཅཅཅ", 0.7)]),
        ]
        results = self.run_child(MERGE, [case for _, case, _ in cases])
        for (name, _, expected), got in zip(cases, results):
            with self.subTest(case=name):
                self.assertEqual([tuple(l) for l in got], expected)

    def test_long_rules_go_and_text_stays(self):
        got = self.run_child(RULES)
        self.assertEqual(got["frame"], [0, 0, 0, 0])
        self.assertEqual(got["text"], got["text before"])


if __name__ == "__main__":
    unittest.main()
