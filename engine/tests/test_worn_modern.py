"""A framed page of worn modern type whose light falls in two steps (the
lighter two thirds, a greyer third): each entry reads every line whole,
across the change of light, and no rule of the frame as a line."""

import os
import random
import shutil
import sys
import tempfile
import unittest

from kelsa_engine.document import m_ocr_document
from kelsa_engine.page import m_layout_auto, m_ocr_page

from tests.make_fixtures import FACES, render_worn_modern_page


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from cer import distance, normalise as squeezed  # noqa: E402


def read_woodblock(path, out):
    layout = m_layout_auto({"image": path, "outDir": out, "pageIndex": 1})
    return m_ocr_page({"image": path, "cropsDir": out, "pageIndex": 1, "layout": layout})


def read_books(path, out):
    return m_ocr_document({"image": path, "pageIndex": 1})


# At most this share of a printed line's letters read wrong: the page is worn
# (the plain tesseract command gets 32 % of it wrong, the greyer third read
# as little or nothing), and a line cut at the change of light loses a third
# of its letters.
LINE_WRONG = 0.2


class WornModernPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelsa-worn-modern-")
        img, cls.lines = render_worn_modern_page(random.Random(5), FACES["noto"])
        cls.path = os.path.join(cls.dir, "worn.png")
        img.save(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_line_is_read_whole_across_the_change_of_light(self):
        for entry, read in (("woodblock", read_woodblock), ("books", read_books)):
            with self.subTest(entry):
                out = tempfile.mkdtemp(dir=self.dir)
                text = read(self.path, out)["text"]
                found = [squeezed(t) for t in text.split("\n") if t.strip()]
                self.assertEqual(len(found), len(self.lines), text)
                for printed, got in zip(self.lines, found):
                    printed = squeezed(printed)
                    self.assertLessEqual(distance(printed, got), LINE_WRONG * len(printed), (printed, got))


if __name__ == "__main__":
    unittest.main()
