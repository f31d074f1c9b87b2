"""Framed pages of worn modern type whose light falls in two steps (the
lighter two thirds, a greyer third), in type of two sizes (the smaller set
tight, a third of its height between lines): each entry reads every line
whole, across the change of light, and no rule of the frame as a line."""

import itertools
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
# The pages: the type's size and the white between its lines (None: the
# type's own height), as the renderer takes them.
PAGES = {"wide": {"font_size": 46, "line_gap": None}, "tight": {"font_size": 34, "line_gap": 16}}


class WornModernPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelsa-worn-modern-")
        cls.pages = {}
        for name, size in PAGES.items():
            img, lines = render_worn_modern_page(random.Random(5), FACES["noto"], **size)
            path = os.path.join(cls.dir, "worn-%s.png" % name)
            img.save(path)
            cls.pages[name] = (path, lines)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_line_is_read_whole_across_the_change_of_light(self):
        for (entry, read), (name, (path, lines)) in itertools.product(
                (("woodblock", read_woodblock), ("books", read_books)), self.pages.items()):
            with self.subTest(entry=entry, page=name):
                out = tempfile.mkdtemp(dir=self.dir)
                text = read(path, out)["text"]
                found = [squeezed(t) for t in text.split("\n") if t.strip()]
                self.assertEqual(len(found), len(lines), text)
                for printed, got in zip(lines, found):
                    printed = squeezed(printed)
                    self.assertLessEqual(distance(printed, got), LINE_WRONG * len(printed), (printed, got))


if __name__ == "__main__":
    unittest.main()
