"""The plausibility check of a page's lines, whatever found them: on drawn
masks and layouts, and on a rendered page whose lines collapsed."""

import os
import random
import shutil
import tempfile
import unittest
from dataclasses import replace
from unittest import mock

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from kelsa_engine import layout as layout_module
from kelsa_engine.analysis import flag_runs
from kelsa_engine.bands import Band, TextBlock
from kelsa_engine import readers
from kelsa_engine.layout import Layout, plausible_layout
from kelsa_engine.document import m_ocr_document
from kelsa_engine.page import m_ocr_page
from kelsa_engine.plausibility import layout_doubts, reading_lost, short_reading
from kelsa_engine.readers import LineModelReader

from tests.make_fixtures import fill_lines, find_font, render_book_page
from tests.test_line_finding import SIZE, frame_of, rendered_leaf, worn

PITCH = 40
WIDTH = 1200
ROWS = 8


def letters_mask(rows=ROWS, pitch=PITCH, width=WIDTH, top=60, seed=1):
    """An ink mask of rows of letters: short strokes half a pitch high,
    parted by gaps, a row to each pitch."""
    mask = Image.new("L", (width, top * 2 + rows * pitch), 0)
    draw = ImageDraw.Draw(mask)
    rng = random.Random(seed)
    for n in range(rows):
        y, x = top + n * pitch + pitch // 4, 40
        while x < width - 60:
            w = rng.randint(6, 18)
            draw.rectangle((x, y, x + w, y + pitch // 2), fill=255)
            x += w + rng.randint(4, 14)
    return mask


def band(y0, y1, x0=40, x1=WIDTH - 60, block=0):
    return Band((x0, y0, x1, y1), (x0, y0 - 4, x1, y1 + 4), block)


def row_bands(rows, top=60, pitch=PITCH):
    return [band(top + n * pitch, top + (n + 1) * pitch) for n in rows]


class DoubtsTest(unittest.TestCase):
    def test_a_layout_its_ink_does_not_bear_out_is_doubted_and_a_good_one_is_not(self):
        mask = letters_mask()
        cases = [
            ("a band to each row of ink", row_bands(range(ROWS)), set()),
            ("one band over the first five rows", [band(60, 60 + 5 * PITCH)] + row_bands(range(5, ROWS)), {"tall"}),
            ("the last four rows under no band", row_bands(range(4)), {"uncovered"}),
            ("a row's band found twice", row_bands(range(ROWS)) + [band(62 + 2 * PITCH, 60 + 3 * PITCH)],
             {"overlap"}),
            ("one band over all, none elsewhere", [band(60, 60 + ROWS * PITCH)], {"tall"}),
        ]
        for name, bands, kinds in cases:
            with self.subTest(name):
                self.assertEqual({d.kind for d in layout_doubts(mask, bands)}, kinds)

    def test_a_reading_far_shorter_than_its_line_is_doubted(self):
        syllables = "བཀྲ་ཤིས་བདེ་ལེགས་" * 9
        cases = [(syllables, 1600, 46, False), ("ཀ", 1600, 46, True), ("ཀ", 1200, 343, True),
                 ("བཀྲ་ཤིས་", 90, 46, False)]
        for text, width, pitch, short in cases:
            with self.subTest(text=text[:8], width=width):
                self.assertEqual(short_reading(text, width, pitch), short)
        read = [(syllables, 1600, 46)] * 7
        self.assertFalse(reading_lost(read + [("ཀ", 1600, 46)]))
        self.assertTrue(reading_lost([("ཀ", 1200, 343), (syllables, 1600, 46)]))

    def test_a_doubted_region_is_laid_out_again_by_its_rows_where_the_network_finds_nothing(self):
        mask = letters_mask()
        paper = mask.point(lambda v: 255 - v)
        block = TextBlock((40, 60, WIDTH - 60, 60 + ROWS * PITCH), (40, 60, WIDTH - 60, 60 + ROWS * PITCH), False,
                          ROWS * PITCH, 1, by_finder=True)
        collapsed = [band(60, 60 + ROWS * PITCH)]
        real = layout_module.find_blocks

        def rows_only(norm, region, size, learned, *args, **kwargs):
            return ([], [], None) if learned else real(norm, region, size, learned, *args, **kwargs)

        with mock.patch.object(layout_module, "find_blocks", side_effect=rows_only):
            blocks, bands, doubtful = plausible_layout(paper, mask, True, [block], collapsed)
        self.assertFalse(doubtful)
        self.assertEqual(len(bands), ROWS)
        self.assertTrue(all(b.box[3] - b.box[1] < 2 * PITCH for b in bands))
        with mock.patch.object(layout_module, "find_blocks", return_value=([], [], None)):
            blocks, bands, doubtful = plausible_layout(paper, mask, True, [block], collapsed)
        self.assertTrue(doubtful)
        self.assertEqual(bands, collapsed)
        # A line found twice, found again once: the block calls for the lines it still holds.
        twice = row_bands(range(ROWS)) + [band(62 + 2 * PITCH, 60 + 3 * PITCH)]
        with mock.patch.object(layout_module, "find_blocks", side_effect=rows_of_letters):
            blocks, bands, doubtful = plausible_layout(paper, mask, True, [replace(block, expected_lines=ROWS + 1)],
                                                       twice)
        self.assertFalse(doubtful)
        self.assertEqual(sum(b.expected_lines for b in blocks), len(bands))


def rows_of_letters(norm, mask, size, learned, *args, **kwargs):
    """A layout of a strip of letters_mask: a band to each whole row of letters in it."""
    runs = [(a, b) for a, b in flag_runs((np.asarray(mask) > 127).any(axis=1).tolist()) if b - a >= PITCH // 4]
    bands = [band(max(0, a - PITCH // 4), b + PITCH // 4) for a, b in runs]
    box = (40, 0, WIDTH - 60, mask.size[1])
    return [TextBlock(box, box, False, PITCH, len(bands), by_finder=True)], bands, None


def title_leaf(seed, lines=3, font_size=64):
    """A title leaf: a few lines of large print between two dark picture
    panels in a ruled frame, ink black on white."""
    img = Image.new("L", SIZE, 255)
    draw = ImageDraw.Draw(img)
    frame = frame_of(SIZE)
    draw.rectangle(frame, outline=0, width=5)
    draw.rectangle((frame[0] + 15, frame[1] + 15, frame[2] - 15, frame[3] - 15), outline=0, width=2)
    rng = random.Random(seed)
    panel = int(0.12 * (frame[2] - frame[0]))
    top, bottom = frame[1] + 30, frame[3] - 30
    for x in (frame[0] + 25, frame[2] - 25 - panel):
        draw.rectangle((x, top, x + panel, bottom), fill=30)
        for _ in range(5):
            cx, cy, r = rng.uniform(x, x + panel), rng.uniform(top, bottom), rng.uniform(0.1, 0.3) * panel
            draw.ellipse((cx - r, cy - 1.5 * r, cx + r, cy + 1.5 * r), fill=rng.randint(70, 150))
    font = ImageFont.truetype(find_font(), font_size, layout_engine=ImageFont.Layout.RAQM)
    left, right = frame[0] + 45 + panel, frame[2] - 45 - panel
    pitch = (bottom - top) / lines
    for i, line in enumerate(fill_lines(rng, font, right - left, lines)):
        draw.text((left, top + pitch * (i + 0.5) - font_size * 0.95), line, font=font, fill=0)
    return img


def whole_scan(leaf, seed):
    """A leaf's whole scan: its paper to the scan's edges, the scanner's dark
    shadow along its top and bottom and a dark edge at its right."""
    a = np.asarray(leaf, np.float32)
    shadow = np.ones((a.shape[0], 1), np.float32)
    shadow[:14, 0], shadow[-14:, 0] = np.linspace(0.15, 1, 14), np.linspace(1, 0.2, 14)
    a = a * shadow
    a[:, -10:] *= 0.35
    noise = np.random.default_rng(seed).normal(0, 3, a.shape)
    return Image.fromarray(np.clip(a + noise, 0, 255).astype(np.uint8))


def two_whole_scans(seed=3, gap=20):
    """A title leaf's whole scan above an ordinary framed leaf's, a strip of
    the bed's paper shade between them."""
    top = whole_scan(worn(title_leaf(seed), seed), seed)
    bottom = whole_scan(worn(rendered_leaf(seed + 2)[0], seed + 2), seed + 1)
    page = Image.new("L", (top.size[0], top.size[1] + gap + bottom.size[1]), int(np.median(np.asarray(bottom))) - 30)
    page.paste(top, (0, 0))
    page.paste(bottom, (0, top.size[1] + gap))
    return page, top.size[1] + gap


class TwoWholeScansTest(unittest.TestCase):
    def test_a_title_leaf_s_scan_above_an_ordinary_one_keeps_both_leaves_lines(self):
        # Read at the title's pitch, the ordinary leaf's smaller print was
        # marked nowhere, and the shadows between the scans made them one
        # block: its lines were lost without a word.
        page, lower = two_whole_scans()
        layout = Layout(page)
        middles = [(b.box[1] + b.box[3]) / 2.0 for b in layout.bands]
        self.assertEqual(sum(1 for m in middles if m < lower), 3)
        self.assertEqual(sum(1 for m in middles if m >= lower), 6)
        self.assertFalse(layout.doubtful)

    def test_two_small_leaves_on_one_bed_are_read_by_the_recognizer(self):
        # Under a megapixel and of no leaf's shape, the pair was taken for a
        # coarse book page, which Tesseract reads, and read 60 % wrong.
        if readers.shared_model() is None:
            self.skipTest("no recognizer weights in this checkout")
        upper, lower = worn(rendered_leaf(3)[0], 3), worn(rendered_leaf(5)[0], 5)
        bed = Image.new("L", (upper.size[0], upper.size[1] + 60 + lower.size[1]), 235)
        bed.paste(upper, (0, 0))
        bed.paste(lower, (0, upper.size[1] + 60))
        small = bed.resize((bed.size[0] * 3 // 5, bed.size[1] * 3 // 5), Image.LANCZOS)
        folder = tempfile.mkdtemp(prefix="kelsa-small-pair-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "pair.png")
        small.save(path)
        with mock.patch.object(readers.shared_engine(), "read_line", return_value=("ཀྐྐྐཀྐྐྐ", 0.1)), \
                mock.patch.object(LineModelReader, "read",
                                  lambda self, images: [readers.Reading("ག་" * 40, 0.9)] * len(images)):
            page = m_ocr_page({"image": path})
        self.assertEqual(page["segmentation"]["reader"], "line-model")


class ReadingTest(unittest.TestCase):
    def read_with(self, method, page, text):
        """The page read by an entry, every line Tesseract reads read as `text`."""
        folder = tempfile.mkdtemp(prefix="kelsa-short-reading-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "page.png")
        page.save(path)
        with mock.patch.object(readers.shared_engine(), "read_line", return_value=(text, 0.9)):
            return method({"image": path})

    def test_a_page_read_far_shorter_than_its_lines_says_lines_may_be_missing(self):
        leaf = worn(rendered_leaf(3)[0], 3)
        book = render_book_page(random.Random(5), find_font())[0].convert("L")
        for method, page in ((m_ocr_page, leaf), (m_ocr_document, book)):
            for text, missing in (("ཀ", True), ("བཀྲ་ཤིས་བདེ་ལེགས་" * 8, False)):
                with self.subTest(method=method.__name__, text=text[:8]):
                    reply = self.read_with(method, page, text)
                    self.assertEqual(reply["segmentation"]["missingLines"], missing)


if __name__ == "__main__":
    unittest.main()
