"""Page images made ready for reading, on drawn pages."""

import unittest

from PIL import Image, ImageDraw

from kelsa_engine.analysis import _divided, erase_long_rules, median3


def dark_pixels(img, box):
    return sum(1 for v in img.crop(box).getdata() if v < 128)


class LongRulesTest(unittest.TestCase):
    def test_long_rules_go_and_text_stays(self):
        page = Image.new("L", (1200, 1600), 255)
        draw = ImageDraw.Draw(page)
        draw.rectangle((100, 100, 1100, 1500), outline=0, width=6)
        # Text-like ink: short strokes along a headline, broken at every syllable.
        for y in (300, 400):
            for x in range(150, 1050, 60):
                draw.rectangle((x, y, x + 44, y + 6), fill=0)
                draw.rectangle((x + 18, y, x + 26, y + 40), fill=0)
        out = erase_long_rules(page)
        frame = [(95, 95, 1105, 108), (95, 95, 108, 1505), (1092, 95, 1105, 1505), (95, 1492, 1105, 1505)]
        self.assertEqual([dark_pixels(out, side) for side in frame], [0, 0, 0, 0])
        text = (140, 290, 1060, 450)
        self.assertEqual(dark_pixels(out, text), dark_pixels(page, text))


class LightTest(unittest.TestCase):
    def test_light_divided_out_exactly_for_every_pair_of_levels(self):
        # Every (ink or paper level, background level) pair once: the
        # quotient looked up must be the quotient computed, clipped at white.
        gray = Image.frombytes("L", (256, 256), bytes(a for a in range(256) for _ in range(256)))
        bg = Image.frombytes("L", (256, 256), bytes(b for _ in range(256) for b in range(256)))
        expected = bytes(min(255, a * 255 // (b + 1)) for a in range(256) for b in range(256))
        self.assertEqual(_divided(gray, bg).tobytes(), expected)


if __name__ == "__main__":
    unittest.main()


class MedianTest(unittest.TestCase):
    def test_median_is_pillows_3x3_median_to_the_edges(self):
        import numpy as np
        from PIL import ImageFilter
        rng = np.random.default_rng(4)
        # a pixel, a row, a column, small and odd shapes: every pixel is near an edge
        for h, w in ((1, 1), (1, 7), (6, 1), (2, 3), (5, 4), (40, 33)):
            for levels in (2, 256):  # ties everywhere, and few
                img = Image.fromarray((rng.integers(0, levels, (h, w)) * (255 // (levels - 1))).astype(np.uint8))
                self.assertEqual(list(median3(img).getdata()), list(img.filter(ImageFilter.MedianFilter(3)).getdata()),
                                 (h, w, levels))
