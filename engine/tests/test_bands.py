"""The line pitch of a block's row profile."""

import math
import random
import unittest

from kelsa_engine.bands import _autocorrelation, line_pitch


class LinePitchTest(unittest.TestCase):
    def test_pitch_of_rows_of_ink_at_a_regular_distance(self):
        rng = random.Random(3)
        for pitch, rows in ((24, 400), (57, 1700), (90, 3000)):
            profile = [max(0.0, math.sin(2 * math.pi * i / pitch)) + rng.uniform(0, 0.2) for i in range(rows)]
            found = line_pitch(profile)
            self.assertLessEqual(abs(found - pitch), max(1, rows // 400), (pitch, found))

    def test_correlations_are_the_products_summed_one_after_the_other(self):
        rng = random.Random(5)
        d = [rng.gauss(0, 1) for _ in range(301)]
        var = sum(v * v for v in d)
        summed = [sum(d[i] * d[i + lag] for i in range(len(d) - lag)) / var for lag in range(len(d) // 2 + 1)]
        self.assertEqual(_autocorrelation(d, var), summed)


if __name__ == "__main__":
    unittest.main()
