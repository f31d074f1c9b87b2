"""The pages of modern type drawn from their traits: the same generator
draws the same page, and the light falls where the traits say."""

import random
import unittest

import numpy as np

from tests.make_fixtures import FACES
from tests.modern_pages import GREY_THIRD_TIGHT, Light, light_map, render_modern_page


class LightMapTest(unittest.TestCase):
    def test_the_light_steps_or_falls_where_it_is_told(self):
        size = (300, 120)
        cases = [
            # light, (x, y) of a pixel, its shade
            (Light("step-x", 225, 100, 2 / 3.0, 0, 4, False), (100, 60), 225),
            (Light("step-x", 225, 100, 2 / 3.0, 0, 4, False), (250, 60), 125),
            (Light("step-y", 230, 80, 0.5, 0, 4, True), (150, 20), 150),
            (Light("step-y", 230, 80, 0.5, 0, 4, True), (150, 100), 230),
            (Light("gradient", 240, 90, 0, 0.0, 0, False), (0, 60), 240),
            (Light("gradient", 240, 90, 0, 0.0, 0, False), (299, 60), 150),
            (Light("gradient", 240, 90, 0, 90.0, 0, False), (150, 119), 150),
            (Light("even", 210, 0, 0, 0, 0, False), (5, 5), 210),
        ]
        for light, (x, y), shade in cases:
            with self.subTest(light=light, at=(x, y)):
                self.assertAlmostEqual(light_map(light, size).getpixel((x, y)), shade, delta=12)


class ModernPageTest(unittest.TestCase):
    def test_one_generator_draws_one_page(self):
        look = GREY_THIRD_TIGHT._replace(width=900, lines=3)
        first, lines = render_modern_page(random.Random(3), FACES["noto"], look)
        again, same = render_modern_page(random.Random(3), FACES["noto"], look)
        self.assertEqual(lines, same)
        self.assertEqual(len(lines), 3)
        self.assertTrue(np.array_equal(np.asarray(first), np.asarray(again)))
        self.assertEqual(first.size[0], int(900 * look.scan))


if __name__ == "__main__":
    unittest.main()
