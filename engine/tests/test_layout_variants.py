"""The page layout on a leaf scanned in the ways people scan: turned, at
another resolution, among wide white or dark margins, cropped into its
frame, as a coarse JPEG, at the top of an A4 page, two leaves in one image,
a strip of lines, a single line and a book-format page of such lines. Each
must come out as its blocks and every printed line once, no margin or
frame edge read as a line."""

import io
import os
import random
import shutil
import tempfile
import unittest

from PIL import Image, ImageDraw

from kelsa_engine.document import m_ocr_document
from kelsa_engine.layout import Layout, expected_lines
from kelsa_engine.page import m_layout_auto, m_ocr_page
from kelsa_engine.readers import LineModelReader, TesseractLineReader, choose_reader

from tests.make_fixtures import find_font, render_pecha

LINES = 6


def _leaf(seed):
    img, lines = render_pecha(random.Random(seed), find_font(), size=(2200, 560), font_size=36, lines_count=LINES)
    return img, lines


def _on(canvas_size, fill, img, at):
    canvas = Image.new("L", canvas_size, fill)
    canvas.paste(img, at)
    return canvas


def _jpeg(img, quality):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=quality)
    out.seek(0)
    return Image.open(out).convert("L")


def _dark_table(size, seed):
    """A dark, textured surround (a wooden table under a camera)."""
    rng = random.Random(seed)
    noise = Image.frombytes("L", size, rng.randbytes(size[0] * size[1]))
    return noise.point(lambda v: 25 + v // 6)


def _strip(img, first, count, inside=False):
    """Rows holding `count` lines from line `first` of a rendered leaf, cut
    at the middle of the gaps between lines; inside the frame's sides, or
    across the leaf."""
    w, h = img.size
    top, bottom = int(h * 0.07) + 30, int(h * 0.93) - 30
    pitch = (bottom - top) / LINES
    x0, x1 = (int(w * 0.045) + 20, int(w * 0.975) - 20) if inside else (0, w)
    return img.crop((x0, int(top + pitch * first), x1, int(top + pitch * (first + count))))


class LayoutVariantsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.leaf, cls.text = _leaf(3)
        cls.other, cls.other_text = _leaf(4)

    def variants(self):
        """(name, image, blocks expected, lines expected)."""
        leaf, w, h = self.leaf, self.leaf.size[0], self.leaf.size[1]
        table = _dark_table((int(w * 1.4), int(h * 2.2)), 5)
        table.paste(leaf, (int(w * 0.2), int(h * 0.6)))
        white = _on((int(w * 1.5), int(h * 2.4)), 250, leaf, (w // 4, int(h * 0.7)))
        ImageDraw.Draw(white).line((4, 0, 4, white.size[1]), fill=110, width=4)  # the scanner's edge
        a4 = _on((2480, 3508), 255, leaf, (140, 220))
        two = _on((w, 2 * h + 120), 255, leaf, (0, 0))
        two.paste(self.other, (0, h + 120))
        return [
            ("as scanned", leaf, 1, LINES),
            ("turned +3", leaf.rotate(3, expand=True, fillcolor=255, resample=Image.BICUBIC), 1, LINES),
            ("turned -5", leaf.rotate(-5, expand=True, fillcolor=255, resample=Image.BICUBIC), 1, LINES),
            ("half size", leaf.resize((w // 2, h // 2), Image.LANCZOS), 1, LINES),
            ("double size", leaf.resize((w * 2, h * 2), Image.LANCZOS), 1, LINES),
            ("white margin", white, 1, LINES),
            ("dark table", table, 1, LINES),
            ("cropped into the frame", leaf.crop((int(w * 0.06), int(h * 0.10), int(w * 0.96), int(h * 0.90))), 1,
             LINES),
            ("JPEG 30", _jpeg(leaf, 30), 1, LINES),
            ("top of an A4 page", a4, 1, LINES),
            ("two leaves", two, 2, 2 * LINES),
            ("strip of three lines", _strip(leaf, 2, 3), 1, 3),
            ("one line", _strip(leaf, 1, 1), 1, 1),
        ]

    def test_every_variant_finds_its_blocks_and_lines(self):
        for name, img, blocks, lines in self.variants():
            with self.subTest(name):
                layout = Layout(img)
                self.assertEqual(len(layout.blocks), blocks)
                self.assertEqual(len(layout.lines), lines)
                self.assertEqual(sum(b.expected_lines for b in layout.blocks), lines)

    def test_a_book_format_page_of_lines_is_one_block_of_every_line(self):
        lines = [_strip(leaf, n, 1, inside=True) for leaf in (self.leaf, self.other) for n in range(LINES)]
        page = Image.new("L", (lines[0].size[0] + 200, 1800), 255)
        y = 120
        for line in lines:
            page.paste(line, (100, y))
            y += line.size[1] + 12
        layout = Layout(page)
        self.assertEqual((len(layout.blocks), len(layout.lines)), (1, 2 * LINES))

    def test_a_heavy_stroke_inside_the_text_is_no_frame_rule(self):
        # The frame's sides broke off above the middle (worn), and a heavy
        # stroke runs through the text there: the lines above it are text.
        img = self.leaf.copy()
        w, h = img.size
        draw = ImageDraw.Draw(img)
        for x in (int(w * 0.045), int(w * 0.975)):
            draw.rectangle((x - 8, int(h * 0.07) - 4, x + 8, int(h * 0.45)), fill=255)
        draw.rectangle((int(w * 0.1), int(h * 0.45), int(w * 0.9), int(h * 0.45) + 6), fill=0)
        self.assertEqual(len(Layout(img).lines), LINES)

    def test_a_single_line_is_read_as_its_whole_ink(self):
        line = _strip(self.leaf, 1, 1)
        padded = _on((line.size[0], line.size[1] + 80), 255, line, (0, 40))
        layout = Layout(padded)
        (band,) = layout.bands
        top, bottom = band.reach[1], band.reach[3]
        ink = layout.mask.getbbox()
        # Fitted to the ink (vowel signs and stacks whole), not to the paper around it.
        self.assertLessEqual(top, ink[1])
        self.assertGreaterEqual(bottom, ink[3])
        self.assertLess(bottom - top, 1.3 * (ink[3] - ink[1]))


class ExpectedLinesTest(unittest.TestCase):
    def test_a_band_missed_or_run_together_is_counted(self):
        pitch = 50
        cases = [
            ("regular", [(0, 0, 9, 50), (0, 50, 9, 100), (0, 100, 9, 150)], (0, 0, 9, 150, True), 3),
            ("one skipped", [(0, 0, 9, 50), (0, 100, 9, 150), (0, 150, 9, 200)], (0, 0, 9, 200, True), 4),
            ("two in one band", [(0, 0, 9, 50), (0, 50, 9, 150), (0, 150, 9, 200)], (0, 0, 9, 200, True), 4),
            ("first one lost under the frame", [(0, 60, 9, 110), (0, 110, 9, 160)], (0, 0, 9, 160, True), 3),
            ("no frame to measure by", [(0, 60, 9, 110), (0, 110, 9, 160)], (0, 0, 9, 160, False), 2),
        ]
        for name, bands, frame, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected_lines(bands, pitch, frame), expected)


class ReaderChoiceTest(unittest.TestCase):
    """One reader per page, chosen from its lines, whatever the page's shape."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kelsa-variants-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_modern_type_on_an_a4_page_stays_with_tesseract_in_both_entries(self):
        leaf, _ = _leaf(3)
        path = os.path.join(self.dir, "a4.png")
        _on((2480, 3508), 255, leaf, (140, 220)).save(path)
        crops = os.path.join(self.dir, "crops")
        layout = m_layout_auto({"image": path, "outDir": crops})
        page = m_ocr_page({"image": path, "cropsDir": crops, "layout": layout})
        self.assertEqual(page["segmentation"]["reader"], "tesseract")
        self.assertEqual(len(page["lines"]), LINES)
        self.assertFalse(page["segmentation"]["missingLines"])
        document = m_ocr_document({"image": path})
        self.assertEqual(document["segmentation"]["reader"], "tesseract")

    def test_leaves_on_the_a4_pages_of_a_pdf_are_each_one_block_of_every_line(self):
        from kelsa_engine.rasterize import m_rasterize
        from tests.make_fixtures import make_pdf
        pdf = os.path.join(self.dir, "two-pages.pdf")
        make_pdf(pdf, [_on((1654, 2339), 255, _leaf(seed)[0].resize((1500, 382)), (77, 120)) for seed in (3, 4)])
        pages = os.path.join(self.dir, "pages")
        rendered = m_rasterize({"input": pdf, "outputDir": pages})
        files = sorted(os.listdir(pages))
        self.assertEqual(len(files), 2, rendered)
        for name in files:
            with self.subTest(name):
                layout = Layout(Image.open(os.path.join(pages, name)))
                self.assertEqual((len(layout.blocks), len(layout.lines)), (1, LINES))

    def _chosen(self, scores, text="ཀྐྐྐཀྐྐྐ"):
        """The reader chosen for a page of as many lines as scores, Tesseract's
        probe reading each line as text at its score."""
        import kelsa_engine.readers as readers
        if readers.shared_model() is None:
            self.skipTest("no recognizer weights in this checkout")
        lines = [Image.new("L", (400, 40), 250 + n) for n in range(len(scores))]
        said = {250 + n: s for n, s in enumerate(scores)}
        probe = readers.shared_engine().read_line
        try:
            readers.shared_engine().read_line = lambda img, retry=True, first=None: (text, said[img.getpixel((0, 0))])
            return choose_reader(lines)
        finally:
            readers.shared_engine().read_line = probe

    def test_print_tesseract_reads_unsure_goes_to_the_recognizer(self):
        # The probe's scores, line by line: one line read surer than the
        # others (the first of a second leaf below the first) says nothing.
        for scores in ((0.1, 0.1, 0.1, 0.1, 0.1), (0.1, 0.31, 0.30, 0.48, 0.1)):
            with self.subTest(scores=scores):
                self.assertIsInstance(self._chosen(scores), LineModelReader)

    def test_a_line_image_stays_with_tesseract_only_when_it_reads_the_line_surely(self):
        # One line says too little of the print for the syllables to tell:
        # woodblock lines read at up to 0.43, in syllables the language has
        # as often as not, and worn modern type under 0.35.
        known = "བཀྲ་ཤིས་བདེ་ལེགས་"
        cases = (((0.42,), known, LineModelReader), ((0.3, 0.4), known, LineModelReader),
                 ((0.6,), known, TesseractLineReader), ((0.3, 0.3, 0.3), known, TesseractLineReader))
        for scores, text, chosen in cases:
            with self.subTest(scores=scores):
                self.assertIsInstance(self._chosen(scores, text), chosen)

if __name__ == "__main__":
    unittest.main()
