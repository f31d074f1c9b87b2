"""A line image reads as its one line, as cut or padded out with its paper
or with white, whatever its print: short, small, its strokes thin or thick,
its paper light or dark."""

import random
import unittest

import numpy as np

from PIL import Image, ImageDraw, ImageFilter, ImageFont

from kelsa_engine.layout import Layout
from kelsa_engine.road import model_may_read

from tests.make_fixtures import FACES, fill_lines
from tests.test_line_finding import SCAN, SIZE, frame_of, rendered_leaf, worn


def cut_line(part=1.0):
    """The third line of a worn leaf cut with a third of a line of its
    neighbours above and below: its first `part` of the frame's width."""
    img, pitch, _ = rendered_leaf(3)
    leaf, frame = worn(img, 3), frame_of(SIZE)
    pitch *= SCAN
    centre = (frame[1] + 30) * SCAN + 2.5 * pitch
    x0, x1 = int(frame[0] * SCAN + 20), int(frame[2] * SCAN - 20)
    return leaf.crop((x0, int(centre - 0.8 * pitch), int(x0 + part * (x1 - x0)), int(centre + 0.8 * pitch)))


def modern_line(seed, face="monlam", size=60, pitch=128, share=0.4):
    """The middle of three lines of modern type, clean on white, cut with
    `share` of a pitch of its neighbours above and below."""
    font = ImageFont.truetype(FACES[face], size, layout_engine=ImageFont.Layout.RAQM)
    lines = fill_lines(random.Random(seed), font, 1700, 3)
    page = Image.new("L", (1780, 3 * pitch + 2 * size), 255)
    draw = ImageDraw.Draw(page)
    for k, text in enumerate(lines):
        draw.text((40, size + k * pitch), text, font=font, fill=0, language="bo")
    box = draw.textbbox((40, size + pitch), lines[1], font=font, language="bo")
    centre = (box[1] + box[3]) / 2.0
    return page.crop((0, int(centre - (0.5 + share) * pitch), page.size[0], int(centre + (0.5 + share) * pitch)))


def scaled(image, k):
    return image.resize((int(image.size[0] * k), int(image.size[1] * k)), Image.BICUBIC)


def on_paper(image, paper, ink=60):
    """The image with its paper at the shade `paper`, levels up to `ink` kept."""
    was = float(np.percentile(np.asarray(image), 90))
    return image.point(lambda v: v if v <= ink else min(255, int(ink + (v - ink) * (paper - ink) / (was - ink))))


def padded(image, by, white):
    fill = 255 if white else int(np.percentile(np.asarray(image), 90))
    page = Image.new("L", (image.size[0] + 2 * by, image.size[1] + 2 * by), fill)
    page.paste(image, (by, by))
    return page


class PaddedLineImageTest(unittest.TestCase):
    def test_a_short_line_image_is_one_line_as_cut_and_padded_with_white(self):
        # A third of a line, its ink less than six times as wide as high:
        # read at the ladder of pitches, its strokes were marked as lines a
        # few pixels apart, whose distances came out near the pitch read at.
        line = cut_line(0.3)
        for by in (0, 150):
            with self.subTest(pad=by):
                self.assertEqual(len(Layout(padded(line, by, True)).lines), 1)

    def test_a_short_line_image_padded_out_goes_to_the_reader_it_goes_to_as_cut(self):
        # A small page that is no leaf stays with Tesseract; padded out, a
        # short line image was no leaf by the page's shape, and read so.
        line = cut_line(0.3)
        self.assertTrue(model_may_read(Layout(line)))
        for by, white in ((150, True), (200, False)):
            with self.subTest(pad=by, white=white):
                self.assertTrue(model_may_read(Layout(padded(line, by, white))))

    def test_line_images_of_other_prints_are_one_line_however_padded(self):
        whole = cut_line()
        prints = {
            "short": cut_line(0.3),
            "small, thick strokes": scaled(whole, 0.6).filter(ImageFilter.MinFilter(3)),
            "large, dark paper": on_paper(scaled(whole, 1.5), 170),
            # Read at a small rung of the ladder, its strokes were marked
            # unsurely as four lines, near the pitch read at.
            "modern type": modern_line(4),
        }
        for name, line in prints.items():
            for by, white in ((0, True), (40, False), (40, True), (150, True), (200, False)):
                with self.subTest(line=name, pad=by, white=white):
                    self.assertEqual(len(Layout(padded(line, by, white)).lines), 1)


if __name__ == "__main__":
    unittest.main()
