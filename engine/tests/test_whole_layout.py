"""The whole reading's page layout: made ahead for one page and taken only
for that page as it stands, and made without holding Python's lock the same
as tesserocr's own layout call makes it."""

import os
import random
import shutil
import tempfile
import unittest

from kelsa_engine.merge import WHOLE_LAYOUTS
from kelsa_engine.tesseract import shared_engine

from tests.make_fixtures import find_font, render_book_page


def boxes(lines):
    return [line.box for line in lines]


class WholeLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelsa-whole-layout-")
        rng = random.Random(11)
        font = find_font()
        cls.pages = []
        for n in (1, 2):
            img, _ = render_book_page(rng, font)
            # Half size: enough lines to lay out, a quarter of the time.
            img = img.resize((img.size[0] // 2, img.size[1] // 2))
            path = os.path.join(cls.dir, "page-%d.png" % n)
            img.save(path)
            cls.pages.append((path, img.size))
        cls.engine = shared_engine()
        cls.engine.load()

    @classmethod
    def tearDownClass(cls):
        WHOLE_LAYOUTS.drop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fresh(self, path):
        return boxes(self.engine.whole_page_lines(path=path))

    def take(self, path, size):
        lines, kx, ky = WHOLE_LAYOUTS.take(path, 0x7FFFFFFF, size[0], size[1])
        self.assertEqual((kx, ky), (1.0, 1.0))
        return boxes(lines)

    def test_a_layout_made_ahead_is_taken_only_for_its_page_as_it_stands(self):
        (a, size_a), (b, size_b) = self.pages
        expected_a, expected_b = self.fresh(a), self.fresh(b)
        self.assertNotEqual(expected_a, expected_b)
        self.assertGreater(len(expected_a), 5)

        WHOLE_LAYOUTS.start(a, 0x7FFFFFFF, *size_a)
        self.assertEqual(self.take(a, size_a), expected_a)

        with self.subTest("another page"):
            WHOLE_LAYOUTS.start(a, 0x7FFFFFFF, *size_a)
            self.assertEqual(self.take(b, size_b), expected_b)

        with self.subTest("the page's file replaced after the layout began"):
            moved = os.path.join(self.dir, "moved.png")
            shutil.copy(a, moved)
            WHOLE_LAYOUTS.start(moved, 0x7FFFFFFF, *size_a)
            WHOLE_LAYOUTS._future.result()  # laid out as the file was
            shutil.copy(b, moved)
            self.assertEqual(self.take(moved, size_b), expected_b)

        with self.subTest("taken once"):
            WHOLE_LAYOUTS.start(a, 0x7FFFFFFF, *size_a)
            first, _, _ = WHOLE_LAYOUTS.take(a, 0x7FFFFFFF, *size_a)
            again, _, _ = WHOLE_LAYOUTS.take(a, 0x7FFFFFFF, *size_a)
            self.assertFalse(again is first, "the layout made ahead was handed out twice")
            self.assertEqual(boxes(again), boxes(first))

    def test_layout_without_the_lock_finds_what_the_layout_call_finds(self):
        t = self.engine.tesserocr
        path, _ = self.pages[0]
        with self.engine.instance() as api:
            api.SetPageSegMode(t.PSM.AUTO)
            api.SetImageFile(path)
            direct = api.GetComponentImages(t.RIL.TEXTLINE, True)
            api.Clear()
            api.SetPageSegMode(t.PSM.AUTO)
            api.SetImageFile(path)
            ours = self.engine._text_lines(api)
            api.Clear()
        self.assertGreater(len(direct), 5)
        self.assertEqual([(b, block) for _, b, block, _ in ours], [(b, block) for _, b, block, _ in direct])
        self.assertEqual([img.tobytes() for img, _, _, _ in ours], [img.tobytes() for img, _, _, _ in direct])


if __name__ == "__main__":
    unittest.main()
