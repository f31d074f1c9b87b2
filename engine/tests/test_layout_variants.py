"""The page layout on a leaf scanned in the ways people scan: turned, at
another resolution, among wide white or dark margins, cropped into its
frame, as a coarse JPEG, at the top of an A4 page, two leaves in one image,
a strip of lines, a single line and a book-format page of such lines. Each
must come out as its blocks and every printed line once, no margin or
frame edge read as a line."""

import io
import math
import os
import random
import shutil
import tempfile
import unittest
from unittest import mock

import numpy as np
from PIL import Image, ImageDraw

from kelsa_engine.bands import Band, TextBlock, expected_lines
from kelsa_engine.document import m_ocr_document
from kelsa_engine.layout import Layout
from kelsa_engine.leaf_turns import Slab, levelled, turned_slabs
from kelsa_engine.learned_layout import without_pictures
from kelsa_engine.line import Line
from kelsa_engine.line_finder import FoundLine, shared_finder
from kelsa_engine.page import m_layout_auto, m_ocr_page
from kelsa_engine.readers import LineModelReader, TesseractLineReader, choose_reader
from kelsa_engine.road import block_runs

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


def _title_above_leaf(gap=20):
    """A title leaf (its print 1.4 times larger, a dark picture panel at each
    end) close above an ordinary leaf: (the page, the title alone, the leaf
    alone, where each lies on the page)."""
    title, _ = render_pecha(random.Random(4), find_font(), size=(3080, 784), font_size=50, lines_count=LINES)
    leaf, _ = _leaf(3)
    side = 300
    alone = _on((title.size[0] + 2 * side, title.size[1]), 255, title, (side, 0))
    draw = ImageDraw.Draw(alone)
    for x in (40, alone.size[0] - side + 40):
        draw.rectangle((x, 120, x + 220, 660), fill=40)
        draw.ellipse((x + 40, 200, x + 180, 500), fill=140)
    page = _on((alone.size[0], title.size[1] + gap + leaf.size[1]), 255, alone, (0, 0))
    page.paste(leaf, (side, title.size[1] + gap))
    return page, alone, leaf, ((0, 0), (side, title.size[1] + gap))


class TwoPrintsTest(unittest.TestCase):
    """Two leaves of different print in one image: each laid out and read as
    it is alone."""

    def test_each_leaf_has_its_own_block_pitch_and_bands(self):
        page, title, leaf, places = _title_above_leaf()
        layout = Layout(page)
        self.assertEqual(len(layout.blocks), 2)
        for n, (alone, (dx, dy)) in enumerate(zip((title, leaf), places)):
            own = Layout(alone)
            with self.subTest(leaf=n):
                self.assertAlmostEqual(layout.blocks[n].pitch, own.pitch, delta=0.1 * own.pitch)
                bands = [b.box for b in layout.bands if b.block == n]
                self.assertEqual(len(bands), len(own.lines))
                for band, (x0, y0, x1, y1) in zip(bands, own.lines):
                    self.assertAlmostEqual(band[1], y0 + dy, delta=0.15 * own.pitch, msg=band)
                    self.assertAlmostEqual(band[3], y1 + dy, delta=0.15 * own.pitch, msg=band)
                    across = min(band[2], x1 + dx) - max(band[0], x0 + dx)
                    self.assertGreater(across, 0.9 * (x1 - x0), msg=band)

    def test_the_line_finder_reads_each_leaf_on_its_own_at_its_own_pitch(self):
        # Read as one page at the page's pitch, a leaf of a pair was cut at
        # another phase of the network's downscaling than alone: lines' ends
        # ran past the frame's rule, and the pair read a point worse than
        # its leaves alone (0047 above 0004: 5.90 % for 4.85 %).
        page, title, leaf, _ = _title_above_leaf(gap=120)
        finder = shared_finder()
        find, reads = finder.find, []

        def recorded(gray, pitch_guess=None):
            reads.append((gray.size[1], pitch_guess))
            return find(gray, pitch_guess)

        with mock.patch.object(finder, "find", recorded):
            Layout(page)
        own = [(alone.size[1], Layout(alone).pitch) for alone in (title, leaf)]
        slabs = [(height, pitch) for height, pitch in reads if height < page.size[1] - 120]
        self.assertEqual(len(slabs), 2, reads)
        for (height, pitch), (alone_height, alone_pitch) in zip(slabs, own):
            self.assertLessEqual(abs(height - alone_height), 120, slabs)
            self.assertAlmostEqual(pitch, alone_pitch, delta=0.1 * alone_pitch)

    def test_leaves_turned_apart_are_each_levelled_as_alone(self):
        # Two leaves laid on the glass together, turned 0.6 degrees apart:
        # straightened as one, each kept half the difference, its lines ran
        # uphill across their bands, and the bands grew by the climb.
        top, bottom = (_leaf(seed)[0] for seed in (3, 5))
        turned = [leaf.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=255)
                  for leaf, angle in ((top, 0.3), (bottom, -0.3))]
        gap = 120
        page = _on((max(t.size[0] for t in turned), turned[0].size[1] + gap + turned[1].size[1]), 255,
                   turned[0], (0, 0))
        page.paste(turned[1], (0, turned[0].size[1] + gap))
        layout = Layout(page)
        self.assertEqual(len(layout.blocks), 2)
        for n, alone in enumerate(turned):
            own = Layout(alone)
            with self.subTest(leaf=n):
                heights = [b.box[3] - b.box[1] for b in layout.bands if b.block == n]
                self.assertEqual(len(heights), len(own.lines))
                for height, (_, y0, _, y1) in zip(heights, own.lines):
                    self.assertLessEqual(height, y1 - y0 + 3)
        # The boxes on the page are where the lines lie there.
        for band, (_, y0, _, y1) in zip([b for b in layout.bands if b.block == 1], Layout(turned[1]).lines):
            box = layout.page_box(band.box)
            self.assertAlmostEqual(box["y"] + box["h"] / 2.0, turned[0].size[1] + gap + (y0 + y1) / 2.0, delta=4)

    def test_each_leaf_of_a_pair_is_turned_by_the_angle_it_is_straightened_by_alone(self):
        # Levelled by the median slope of its learned lines, a leaf in a pair
        # was turned a tenth of a degree or more off its angle alone (0.3
        # apart: -0.57 for -0.25), and read a point worse than alone. The
        # second page's own angle is its lines' (0.09), no multiple of the
        # rows' steps.
        for angles in ((0.3, -0.3), (-0.45, 0.2)):
            turned = [leaf.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=255)
                      for leaf, angle in zip((_leaf(seed)[0] for seed in (3, 5)), angles)]
            gap = 120
            page = _on((max(t.size[0] for t in turned), turned[0].size[1] + gap + turned[1].size[1]), 255,
                       turned[0], (0, 0))
            page.paste(turned[1], (0, turned[0].size[1] + gap))
            layout = Layout(page)
            turns = [next((s.angle for s in layout.slabs if s.holds((b.box[1] + b.box[3]) / 2.0)), 0.0)
                     for b in layout.blocks]
            with self.subTest(angles=angles):
                self.assertEqual(len(turns), 2)
                for turn, alone in zip(turns, turned):
                    self.assertAlmostEqual(layout.angle + turn, Layout(alone).angle, delta=0.01)

    def test_a_leaf_whose_frame_was_found_at_its_paper_s_edges_is_turned_by_its_print(self):
        # A leaf scanned on gray paper, its print turned 0.5 degree inside
        # the paper's level edges and their shadows, on white beside another leaf: the frame
        # found there was the paper's edges (0005 below 0029), and the rows
        # of the frame's box, the paper's edges among them, said +0.125 for
        # its +0.5 alone. Its learned lines lean by a rougher 0.35.
        leaf = _leaf(5)[0].rotate(0.5, resample=Image.BICUBIC, fillcolor=255).point(lambda v: int(v * 0.8))
        (w, h), at, pitch = leaf.size, 60, (0.86 * 560 - 60) / LINES
        # The scanner's shadows along the paper's top and bottom edges.
        for top in (0, h - 10):
            ImageDraw.Draw(leaf).rectangle((0, top, w, top + 10), fill=70)
        page = _on((w + 2 * at, h + 2 * at), 255, leaf, (at, at))
        slope = -math.tan(math.radians(0.35))
        lines = [FoundLine(at + 0.07 * h + 30 + pitch * (n + 0.5) - slope * (at + w / 2.0), slope, at + 140.0,
                           at + w - 140.0, 0.36 * pitch, 0.99) for n in range(LINES)]
        paper = (at, at, at + w, at + h)
        block = TextBlock(paper, paper, True, int(pitch), LINES, by_finder=True)
        slabs = turned_slabs((lines, pitch), [((0, 0) + page.size, block)], page, 0.0)
        self.assertEqual([round(s.angle, 3) for s in slabs], [Layout(leaf).angle])

    def test_a_leaf_levelled_on_a_straightened_page_is_resampled_once(self):
        # Turned once with the page and again by itself, a leaf's strokes
        # were blurred twice, and the line finder lost the start of a
        # smeared line that it found in the leaf alone.
        page = _leaf(3)[0]
        size = page.size
        whole = Slab((0, 0) + size, 0.4, (0, 0) + size)
        norm = page.rotate(0.5, resample=Image.BICUBIC, fillcolor=255)
        levelled_page, _ = levelled(page, 0.5, norm, [whole])
        once = np.asarray(page.rotate(0.9, resample=Image.BICUBIC, fillcolor=255), np.int16)
        self.assertLessEqual(int(np.abs(np.asarray(levelled_page, np.int16) - once).max()), 1)

    def test_each_leaf_is_read_by_the_reader_chosen_for_its_print(self):
        # Tesseract is unsure of the title's print (its lines are the tall
        # ones) and reads the ordinary leaf surely: the title goes to the
        # recognizer, the leaf stays with Tesseract.
        import kelsa_engine.readers as readers
        if readers.shared_model() is None:
            self.skipTest("no recognizer weights in this checkout")
        folder = tempfile.mkdtemp(prefix="kelsa-two-prints-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "pair.png")
        _title_above_leaf()[0].save(path)

        # Readings as long as the lines: a line read as a few syllables lost its text.
        title, leaf = "ག་" * 40, "ཁ་" * 40

        def read_line(img, retry=True, first=None):
            return ("ཀྐྐྐཀྐྐྐ", 0.1) if img.size[1] > 90 else (leaf, 0.8)

        with mock.patch.object(readers.shared_engine(), "read_line", side_effect=read_line), \
                mock.patch.object(LineModelReader, "read", lambda self, images: [readers.Reading(title, 0.9)] * len(images)):
            page = m_ocr_page({"image": path})
        self.assertEqual([l["text"] for l in page["lines"]], [title] * LINES + [leaf] * LINES)
        self.assertFalse(page["segmentation"]["missingLines"])

    def test_books_mode_knows_two_leaves_print_by_their_lines_not_the_streaks_between_them(self):
        # Between two leaves, their paper's edges and the streaks along them
        # come out as short bands of their own, which Tesseract may read
        # surely. The page's middle lines, once the probe of its print, were
        # those bands: two leaves of print it cannot read stayed with it.
        import kelsa_engine.readers as readers
        if readers.shared_model() is None:
            self.skipTest("no recognizer weights in this checkout")
        folder = tempfile.mkdtemp(prefix="kelsa-two-leaves-")
        self.addCleanup(shutil.rmtree, folder, True)
        top, _ = _leaf(3)
        bottom, _ = _leaf(4)
        (w, h), gap = top.size, 300
        page = _on((w, 2 * h + gap), 255, top, (0, 0))
        page.paste(bottom, (0, h + gap))
        draw = ImageDraw.Draw(page)
        for n, y in enumerate((h + 50, h + 180)):
            for x in range(300 + 200 * n, 1300 + 200 * n, 40):
                draw.rectangle((x, y, x + 12, y + 44), fill=120)
        path = os.path.join(folder, "pair.png")
        page.save(path)

        def read_line(img, retry=True, first=None):
            return ("ཀྐྐྐཀྐྐྐ", 0.1) if img.size[0] > 1500 else ("ཁ་ཁ་", 0.8)

        with mock.patch.object(readers.shared_engine(), "read_line", side_effect=read_line), \
                mock.patch.object(LineModelReader, "read",
                                  lambda self, images: [readers.Reading("ག་ག་", 0.9)] * len(images)):
            document = m_ocr_document({"image": path})
        # The leaves' lines are the recognizer's (the line finder takes the
        # streaks, drawn as dashes, for lines of their own).
        self.assertEqual(document["segmentation"]["reader"], "line-model")
        self.assertGreaterEqual([l["text"] for l in document["lines"]].count("ག་ག་"), 2 * LINES)


    def test_the_line_finder_reads_the_page_without_its_pictures(self):
        from kelsa_engine.analysis import ink_mask
        _, title, _, _ = _title_above_leaf()
        painted = without_pictures(title, ink_mask(title), Layout(title).pitch)
        for name, box in (("left panel", (40, 120, 260, 660)), ("right panel", (title.size[0] - 260, 120,
                                                                                 title.size[0] - 40, 660))):
            with self.subTest(name):
                self.assertEqual(painted.crop(box).getextrema(), (255, 255))
        # The leaf's frame and the print inside it (its folio label, beside a panel, may go).
        text = (430, 0, title.size[0] - 360, title.size[1])
        self.assertEqual(painted.crop(text).tobytes(), title.crop(text).tobytes())

    def test_marks_along_a_leaf_s_edge_and_beside_its_print_are_no_lines(self):
        # What the network marked on scanned title pairs, each a line too
        # many: the scanner's dark edge atop the lower leaf, a short mark
        # (under half a line) as thick as three quarters of its lines'
        # cores, at 0.74 where printed lines are marked 0.97 and more; and
        # a picture panel's lighter parts beside a leaf's first line, outside
        # its block, a little thicker than its lines' cores, at 0.93.
        import kelsa_engine.layout as layout_module
        page, title, leaf, (_, (side, top)) = _title_above_leaf(gap=160)
        page_lines, leaves_lines = layout_module.learned_lines, layout_module.each_leafs_lines

        def edge(lines, pitch):
            core = float(np.median([l.core for l in lines if l.middle > top]))
            return FoundLine(top + 15, 0.0, 700.0, 700.0 + 0.4 * leaf.size[0], 0.75 * core, 0.74)

        def panel(lines, pitch):
            first = min((l for l in lines if l.middle > top), key=lambda l: l.middle)
            beside = side + leaf.size[0] + 150
            return FoundLine(first.middle, 0.0, beside, beside + 190.0, 1.3 * first.core, 0.93)

        for name, mark in (("the paper's edge atop the lower leaf", edge), ("a panel beside the lower leaf", panel)):
            def marked(found):
                lines, pitch = found
                return sorted(lines + [mark(lines, pitch)], key=lambda l: l.middle), pitch

            # The marks in the page's pixels, read on the whole page or leaf by leaf (a slab's reading is unmarked).
            def on_page(norm, *args, **kwargs):
                found = page_lines(norm, *args, **kwargs)
                return marked(found) if found and norm.size[1] > title.size[1] + leaf.size[1] else found

            with self.subTest(name), mock.patch.object(layout_module, "learned_lines", on_page), \
                    mock.patch.object(layout_module, "each_leafs_lines", lambda *a: marked(leaves_lines(*a))):
                layout = Layout(page)
                self.assertEqual((len(layout.blocks), len(layout.lines)), (2, 2 * LINES))

    def test_a_block_too_short_to_probe_goes_with_its_neighbour(self):
        # Blocks of lines, top to bottom: each run of lines read by one reader.
        cases = (((6, 6), [6, 6]), ((6, 1), [7]), ((1, 6), [7]), ((2, 6, 5), [8, 5]), ((8,), [8]))
        for sizes, runs in cases:
            with self.subTest(sizes=sizes):
                blocks = [object() for _ in sizes]
                bands = [Band((0, 10 * n, 100, 10 * n + 9), None, b)
                         for n, b in enumerate(b for b, size in enumerate(sizes) for _ in range(size))]
                layout = mock.Mock(blocks=blocks, bands=bands)
                lines = [Line(box=band.box) for band in bands]
                self.assertEqual([len(run) for _, run in block_runs(layout, lines)], runs)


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

    def _chosen(self, scores, text="ཀྐྐྐཀྐྐྐ", read=None):
        """The reader chosen for a page of as many lines as scores, Tesseract's
        probe reading each line as text (a text per line, or one for all) at
        its score; read collects the lines it read."""
        import kelsa_engine.readers as readers
        if readers.shared_model() is None:
            self.skipTest("no recognizer weights in this checkout")
        lines = [Image.new("L", (400, 40), 250 + n) for n in range(len(scores))]
        texts = text if isinstance(text, tuple) else (text,) * len(scores)
        read = [] if read is None else read

        def read_line(img, retry=True, first=None):
            n = img.getpixel((0, 0)) - 250
            read.append(n)
            return texts[n], scores[n]

        with mock.patch.object(readers.shared_engine(), "read_line", side_effect=read_line):
            return choose_reader(lines)

    def test_print_tesseract_reads_unsure_goes_to_the_recognizer(self):
        # The probe's scores, line by line: one line read surer than the
        # others (the first of a second leaf below the first) says nothing.
        for scores in ((0.1, 0.1, 0.1, 0.1, 0.1), (0.1, 0.31, 0.30, 0.48, 0.1)):
            with self.subTest(scores=scores):
                self.assertIsInstance(self._chosen(scores), LineModelReader)

    def test_the_probe_stops_at_its_middle_line_only_when_that_line_is_surely_unfamiliar(self):
        # Read very unsurely in few known syllables, the middle line alone
        # sends the page to the recognizer; read surely, or in known
        # syllables, it does not decide, and the three lines decide together.
        unknown, known = "ཀྐྐྐཀྐྐྐ", "བཀྲ་ཤིས་བདེ་ལེགས་"
        cases = (((0.1, 0.1, 0.1, 0.1, 0.1), unknown, [2], LineModelReader),
                 ((0.1, 0.1, 0.6, 0.1, 0.1), unknown, [2, 1, 3], LineModelReader),
                 ((0.1, 0.1, 0.1, 0.1, 0.1), (unknown, unknown, known, unknown, unknown), [2, 1, 3],
                  LineModelReader),
                 ((0.1, 0.6, 0.6, 0.6, 0.1), known, [2, 1, 3], TesseractLineReader),
                 ((0.1, 0.6, 0.2, 0.6, 0.1), known, [2, 1, 3], TesseractLineReader))
        for scores, text, lines_read, chosen in cases:
            with self.subTest(scores=scores, text=text):
                read = []
                self.assertIsInstance(self._chosen(scores, text, read), chosen)
                self.assertEqual(sorted(read[1:]), lines_read[1:])
                self.assertEqual(read[0], lines_read[0])

    def test_a_probe_that_keeps_tesseract_narrowly_is_widened_to_the_whole_block(self):
        # Three middle lines of a woodblock leaf read unsurely, half in known
        # syllables by chance, kept it with Tesseract (28 % of a pair of
        # leaves read wrong, where the recognizer reads each under 2 %); its
        # other lines say what print it is, and a whole leaf read that
        # unsurely and only half in known syllables is woodblock print too.
        # Worn modern type is read mostly in known syllables.
        unknown, half, most, known = "ཀྐྐྐཀྐྐྐ", "བཀྲ་ཤིས་ཀྐྐྐཀྐ", "བཀྲ་ཤིས་བདེ་ཀྐྐྐ", "བཀྲ་ཤིས་བདེ་ལེགས་"
        probe = (2, 3, 4)
        cases = (("woodblock, its probe half known", (0.15,) * 8,
                  tuple(half if n in probe else unknown for n in range(8)), LineModelReader, 8),
                 ("woodblock, every line half known", (0.15,) * 8, (half,) * 8, LineModelReader, 8),
                 ("worn modern, its other lines known", (0.15,) * 8,
                  tuple(half if n in probe else known for n in range(8)), TesseractLineReader, 8),
                 ("worn modern, its probe mostly known", (0.15,) * 8,
                  tuple(most if n in probe else unknown for n in range(8)), TesseractLineReader, 3),
                 ("read surely", (0.6,) * 8, tuple(half if n in probe else unknown for n in range(8)),
                  TesseractLineReader, 3))
        for name, scores, texts, chosen, lines_read in cases:
            with self.subTest(name):
                read = []
                self.assertIsInstance(self._chosen(scores, texts, read), chosen)
                self.assertEqual(len(read), lines_read)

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
