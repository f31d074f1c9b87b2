"""Framed pages of worn modern type whose light falls in two steps (the
lighter two thirds, a greyer third), in type of two sizes (the smaller set
tight, half its height between lines) and two faces: each entry reads every
line whole, across the change of light, and no rule of the frame as a line."""

import itertools
import os
import random
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from PIL import Image, ImageDraw

from kelsa_engine.analysis import upright_contrast
from kelsa_engine.blocks import sheet_box
from kelsa_engine.document import m_ocr_document
from kelsa_engine.page import m_layout_auto, m_ocr_page
from kelsa_engine.tesseract import shared_engine

from tests.make_fixtures import FACES, render_worn_modern_page
from tests.modern_pages import GREY_THIRD_TIGHT, Light, render_modern_page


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
# of its letters. Small worn type in Tibetan Machine Uni reads up to a fifth
# of a line's letters wrong however whole the line.
LINE_WRONG = 0.2
SMALL_LINE_WRONG = 0.25
# The pages, each with its share: the worn modern page of 46-pixel type a
# whole type's height apart, and the same page in 34-pixel type with 16
# pixels between lines.
PAGES = {
    "wide": (lambda rng: render_worn_modern_page(rng, FACES["noto"]), LINE_WRONG),
    "tight": (lambda rng: render_modern_page(rng, FACES["noto"], GREY_THIRD_TIGHT), LINE_WRONG),
    "tight machine": (lambda rng: render_modern_page(rng, FACES["machine"], GREY_THIRD_TIGHT), SMALL_LINE_WRONG),
}


class WornModernPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelsa-worn-modern-")
        cls.pages = {}
        for name, (render, wrong) in PAGES.items():
            img, lines = render(random.Random(5))
            path = os.path.join(cls.dir, "worn-%s.png" % name.replace(" ", "-"))
            img.save(path)
            cls.pages[name] = (path, lines, wrong)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_line_is_read_whole_across_the_change_of_light(self):
        for (entry, read), (name, (path, lines, wrong)) in itertools.product(
                (("woodblock", read_woodblock), ("books", read_books)), self.pages.items()):
            with self.subTest(entry=entry, page=name):
                out = tempfile.mkdtemp(dir=self.dir)
                text = read(path, out)["text"]
                found = [squeezed(t) for t in text.split("\n") if t.strip()]
                self.assertEqual(len(found), len(lines), text)
                for printed, got in zip(lines, found):
                    printed = squeezed(printed)
                    self.assertLessEqual(distance(printed, got), wrong * len(printed), (printed, got))


class ThinnerStrokesTest(unittest.TestCase):
    """Tesseract now and then reads a whole line of bold, worn type as
    nothing at either scale: such a line is read again from thinner strokes."""

    def test_a_line_read_as_nothing_is_read_again_from_thinner_strokes(self):
        line = Image.new("L", (400, 40), 255)
        draw = ImageDraw.Draw(line)
        for x in range(10, 390, 30):
            draw.rectangle((x - 4, 8, x + 16, 32), fill=150)  # the ink's spread rim
            draw.rectangle((x, 12, x + 12, 28), fill=30)
        engine = shared_engine()
        inked = []

        def read_scaled(api, binary, height):
            inked.append(binary.histogram()[0])
            return ("ཀ་ཀ", 0.3) if inked[-1] < inked[0] else ("", 0.0)

        with mock.patch.object(engine, "_read_scaled", side_effect=read_scaled):
            self.assertEqual(engine.read_line(line), ("ཀ་ཀ", 0.3))
            self.assertEqual(engine.read_line(line, retry=False), ("", 0.0))
        self.assertLess(inked[-2], inked[0])


class DeepShadowTest(unittest.TestCase):
    """Small, thin type in a deep shadow over the page's left third darkens
    its paper less than print in a lighter shade does: the shadow is still
    paper, not a surround to cut away with the lines' first third. Nor is a
    lighter strip of paper beside a shadow light text."""

    def test_print_in_a_deep_shadow_stays_on_the_sheet(self):
        look = GREY_THIRD_TIGHT._replace(size=31, gap=19, lines=5, width=1800, frame=False,
                                         light=Light("step-x", 207, 92, 1 / 3.0, 0.0, 24, True),
                                         spread=1, wear=1, grain=2, blur=1.0, scan=0.55, turn=-1.8)
        img, _ = render_modern_page(random.Random(20), FACES["machine"], look)
        gray = img.convert("L")
        self.assertEqual(sheet_box(gray), (0, 0) + gray.size)

    def test_a_lighter_strip_beside_a_shadow_over_the_rest_is_no_light_text(self):
        # The page's lighter fifth was taken for light text on a dark
        # ground: the page was inverted, and only the shadowed lines found.
        look = GREY_THIRD_TIGHT._replace(size=63, gap=50, lines=5, width=1970, frame=True,
                                         light=Light("step-x", 216, 117, 0.22, 0.0, 24, False),
                                         wear=2, grain=26, blur=0.1, scan=0.76, turn=0.4)
        img, _ = render_modern_page(random.Random(18), FACES["noto"], look)
        gray = img.convert("L")
        self.assertIs(upright_contrast(gray), gray)


if __name__ == "__main__":
    unittest.main()
