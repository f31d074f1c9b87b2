"""Every printed line of a leaf, once, and nothing else: the scans that
threw the line finding by rules off (a frame's worn rule cut as a line, a
boxed folio label read into the lines, large print in a faint frame cut two
lines to a band, a turned leaf falling apart, a line image holding its
neighbours' slivers, a strip of three lines read as its middle one, the
last of a book page of stacked line images lost, a small leaf on an A4
page read as one line), each on a small rendered leaf, and how many lines
a block says it holds."""

import math
import random
import unittest
from unittest import mock

import numpy as np

from PIL import Image, ImageDraw, ImageFont

from kelsa_engine.analysis import upright_contrast
from kelsa_engine.blocks import sheet_box
from kelsa_engine.frame import prepared_sheet
from kelsa_engine import layout as layout_module
from kelsa_engine.layout import Layout
from kelsa_engine.learned_layout import _printed_rows, _without_thin_ends, learned_block, learned_expected_lines
from kelsa_engine.line_finder import (CORE_SHARE, NOMINAL_PITCH, FoundLine, LineFinder, _joined, _without_edge_marks,
                                      shared_finder)
from kelsa_engine.params import DEFAULT_MAX_PAGE_PIXELS

from tests.make_fixtures import degrade, fill_lines, find_font

SIZE = (2200, 560)
LINES = 6
FONT = 36
# make_fixtures.degrade scans the leaf at three quarters of its size.
SCAN = 0.75


def frame_of(size):
    w, h = size
    return (int(w * 0.045), int(h * 0.07), int(w * 0.975), int(h * 0.93))


def rendered_leaf(seed, left_of_text=None, decorate=None, font_size=FONT, inner_frame=0):
    """A six-line leaf in a ruled frame, ink black on white: (image, pitch,
    the text's left edge). left_of_text(draw, frame, pitch) draws what
    stands left of the text and returns where the text starts; inner_frame
    is the gray of the frame's inner rule."""
    font_path = find_font()
    img = Image.new("L", SIZE, 255)
    draw = ImageDraw.Draw(img)
    frame = frame_of(SIZE)
    draw.rectangle(frame, outline=0, width=5)
    draw.rectangle((frame[0] + 15, frame[1] + 15, frame[2] - 15, frame[3] - 15), outline=inner_frame, width=2)
    top, bottom = frame[1] + 30, frame[3] - 30
    pitch = (bottom - top) / LINES
    left = left_of_text(draw, frame, pitch) if left_of_text else frame[0] + 40
    font = ImageFont.truetype(font_path, font_size, layout_engine=ImageFont.Layout.RAQM)
    for i, line in enumerate(fill_lines(random.Random(seed), font, frame[2] - 40 - left, LINES)):
        draw.text((left, top + pitch * (i + 0.5) - font_size * 0.95), line, font=font, fill=0)
    if decorate:
        decorate(draw, frame, top)
    return img, pitch, left


def worn(img, seed):
    return degrade(img, random.Random(seed), tilt=0.6).convert("L")


def dashed_rule(draw, frame, top):
    """A worn rule across the frame just above the first line, broken every few letters."""
    y = int(top - 8)
    for x in range(frame[0] + 20, frame[2] - 20, 60):
        draw.rectangle((x, y, x + 34, y + 6), fill=0)


def boxed_label(draw, frame, pitch):
    """The folio label boxed in the left margin inside the frame, beside the middle lines."""
    font = ImageFont.truetype(find_font(), 30, layout_engine=ImageFont.Layout.RAQM)
    mid = (frame[1] + frame[3]) / 2.0
    box = (frame[0] + 16, int(mid - 1.25 * pitch), frame[0] + 76, int(mid + 1.25 * pitch))
    draw.rectangle(box, outline=0, width=3)
    for k, mark in enumerate(("ཀ", "༡", "༢")):
        draw.text((box[0] + 14, box[1] + 8 + k * (box[3] - box[1] - 20) / 3), mark, font=font, fill=0)
    boxed_label.right = box[2]
    return box[2] + 10


def smeared_label(draw, frame, pitch):
    """The boxed label with its right rule wiped beside the third line and
    a gray smear left across the gap to the text, as the wiped annotation
    boxes of a scan leave them: ink runs from the label into the line."""
    left = boxed_label(draw, frame, pitch)
    row = frame[1] + 30 + 2.5 * pitch
    draw.rectangle((boxed_label.right - 40, int(row - 0.3 * pitch), boxed_label.right + 2, int(row + 0.3 * pitch)),
                   fill=255)
    draw.text((boxed_label.right - 34, int(row - 0.35 * pitch)), "ཕུ",
              font=ImageFont.truetype(find_font(), 30, layout_engine=ImageFont.Layout.RAQM), fill=0)
    draw.rectangle((boxed_label.right - 12, int(row - 0.25 * pitch), left + 4, int(row + 0.25 * pitch)), fill=150)
    return left


def worn_line_image():
    """The third line of a worn leaf cut as another edition's line images
    are: half of its neighbours' lines above and below, inside the frame."""
    img, pitch, _ = rendered_leaf(3)
    leaf, frame = worn(img, 3), frame_of(SIZE)
    centre, pitch = (frame[1] + 30 + 2.5 * pitch) * SCAN, pitch * SCAN
    return leaf.crop((int(frame[0] * SCAN + 20), int(centre - pitch), int(frame[2] * SCAN - 20), int(centre + pitch)))


def stacked_cut_line_images(paper=None):
    """Line images cut from two worn leaves with half of their neighbours'
    lines above and below, on their own gray paper (lightened to the shade
    `paper` where given, their ink kept), stacked on a white page a few
    pixels apart: (images, their tops on the page, the page)."""
    images = []
    for seed in (3, 5):
        img, pitch, _ = rendered_leaf(seed)
        leaf, frame = worn(img, seed), frame_of(SIZE)
        pitch *= SCAN
        for n in range(1, LINES - 1):
            centre = (frame[1] + 30) * SCAN + pitch * (n + 0.5)
            images.append(leaf.crop((int(frame[0] * SCAN + 20), int(centre - pitch), int(frame[2] * SCAN - 20),
                                     int(centre + pitch))))
    if paper is not None:
        images = [lightened(image, paper) for image in images]
    gap = 12
    page = Image.new("L", (images[0].size[0] + 320, 320 + len(images) * (images[0].size[1] + gap)), 255)
    tops = [160 + n * (images[0].size[1] + gap) for n in range(len(images))]
    for top, image in zip(tops, images):
        page.paste(image, (160, top))
    return images, tops, page


def lightened(image, paper, ink=60):
    """The image with its paper at the shade `paper`, levels up to `ink` kept."""
    was = float(np.percentile(np.asarray(image), 90))
    return image.point(lambda v: v if v <= ink else min(255, int(ink + (v - ink) * (paper - ink) / (was - ink))))


class WornLeafTest(unittest.TestCase):
    def test_a_worn_rule_above_the_text_is_no_line(self):
        img, _, _ = rendered_leaf(3, decorate=dashed_rule)
        self.assertEqual(len(Layout(worn(img, 3)).lines), LINES)

    def test_a_boxed_label_is_not_read_into_the_lines(self):
        img, _, left = rendered_leaf(3, left_of_text=boxed_label)
        layout = Layout(img)
        self.assertEqual(len(layout.lines), LINES)
        starts = [layout.page_box(b)["x"] for b in layout.lines]
        self.assertGreaterEqual(min(starts), boxed_label.right, starts)

    def test_a_label_smeared_into_a_line_stays_out_of_it(self):
        img, pitch, left = rendered_leaf(3, left_of_text=smeared_label)
        layout = Layout(worn(img, 3))
        self.assertEqual(len(layout.lines), LINES)
        starts = [layout.page_box(b)["x"] / SCAN for b in layout.lines]
        self.assertGreater(min(starts), left - 0.5 * pitch, starts)

    def test_large_print_in_a_faint_frame_is_cut_a_line_to_a_band_at_its_pitch(self):
        img, pitch, _ = rendered_leaf(3, font_size=42, inner_frame=180)
        layout = Layout(img)
        self.assertEqual(len(layout.lines), LINES)
        self.assertAlmostEqual(layout.pitch * layout.scale / pitch, 1.0, delta=0.1)
        self.assertLess(max(b.box[3] - b.box[1] for b in layout.bands) * layout.scale, 1.6 * pitch)
        self.assertEqual(sum(b.expected_lines for b in layout.blocks), LINES)

    def test_a_turned_worn_leaf_keeps_every_line_in_a_band_of_its_own(self):
        img, pitch, _ = rendered_leaf(5)
        for degrees in (3, -3):
            with self.subTest(degrees=degrees):
                turned = worn(img, 5).rotate(degrees, expand=True, fillcolor=255, resample=Image.BICUBIC)
                layout = Layout(turned)
                # The grain streaks this wear draws along the frame may still
                # give one mark too many; no line may be lost in another's band.
                self.assertIn(len(layout.lines), (LINES, LINES + 1))
                heights = [(b.box[3] - b.box[1]) * layout.scale for b in layout.bands]
                self.assertLess(max(heights), 1.6 * pitch * SCAN)

    def test_a_line_image_with_its_neighbours_slivers_is_one_line(self):
        img, pitch, _ = rendered_leaf(3)
        frame = frame_of(SIZE)
        centre = frame[1] + 30 + pitch * 2.5
        for reach in (0.7, 0.9):
            with self.subTest(reach=reach):
                line = img.crop((0, int(centre - reach * pitch), SIZE[0], int(centre + reach * pitch)))
                layout = Layout(line)
                (band,) = layout.bands
                middle = (band.box[1] + band.box[3]) / 2.0 * layout.scale
                self.assertLess(abs(middle - reach * pitch), 0.25 * pitch)

    def test_a_line_image_cut_through_its_neighbours_is_read_as_its_one_line(self):
        # Another edition's line images: a third to a half of the
        # neighbouring lines' height above and below, their letters cut
        # through at the edges, as cut or on their own paper. Wiped of its
        # slivers, a line image's rows tell no pitch: read at a ladder of
        # pitches, the rims of the wiped strokes were found as lines (seed 5).
        # Padded, the image is deskewed by a hair: its cut edges no longer lie along rows.
        cases = [(3, 2.5, share, pad) for share in (1 / 3.0, 1 / 2.0) for pad in (0, 30, 40, 150)]
        cases.append((5, 4.5, 1 / 2.0, 0))
        leaves = {}
        for seed, at, share, pad in cases:
            with self.subTest(seed=seed, share=round(share, 2), pad=pad):
                if seed not in leaves:
                    leaves[seed] = worn(rendered_leaf(seed)[0], seed)
                pitch, frame = rendered_leaf(seed)[1] * SCAN, frame_of(SIZE)
                centre = (frame[1] + 30) * SCAN + at * pitch
                line = leaves[seed].crop((int(frame[0] * SCAN + 20), int(centre - (0.5 + share) * pitch),
                                          int(frame[2] * SCAN - 20), int(centre + (0.5 + share) * pitch)))
                fill = 255 if pad > 40 else int(np.percentile(np.asarray(line), 90)) if pad else 0
                page = Image.new("L", (line.size[0] + 2 * pad, line.size[1] + 2 * pad), fill)
                page.paste(line, (pad, pad))
                layout = Layout(page)
                (band,) = layout.bands
                read = np.asarray(layout.crop(band.reach)) < 128
                # No neighbour's letters cut through at the edges of what is read.
                edge = max(1, int(0.06 * pitch / layout.scale))
                self.assertLess(read[:edge].any(axis=0).mean(), 0.05)
                self.assertLess(read[-edge:].any(axis=0).mean(), 0.05)

    def test_a_line_image_whose_line_is_found_again_short_once_wiped_is_read_at_its_pitch(self):
        # Wiped of its slivers, a line image's rows tell no pitch, and read
        # at the pitch its ink suggests the network now and then marked only
        # some of its line (0474_03 of the slivers: 1,850 of 3,310 pixels,
        # read 43 % wrong). Its line found before the wipe says its pitch.
        line = worn_line_image()
        real_lines, real_wipe, wiped = layout_module.learned_lines, layout_module.without_slivers, []

        def without_slivers(norm, mask, lines):
            out = real_wipe(norm, mask, lines)
            wiped.append(out is not None)
            return out

        def learned_lines(norm, mask, page_pitch, use_finder, read_at=None):
            found = real_lines(norm, mask, page_pitch, use_finder, read_at)
            if found and any(wiped) and read_at is None:
                # Only the right half of each line.
                return [FoundLine(l.a, l.b, (l.x0 + l.x1) / 2.0, l.x1, l.core, l.score) for l in found[0]], found[1]
            return found

        with mock.patch.object(layout_module, "learned_lines", learned_lines), \
                mock.patch.object(layout_module, "without_slivers", without_slivers):
            layout = Layout(line)
        self.assertEqual(wiped, [True])
        (band,) = layout.bands
        ink = layout.mask.getbbox()
        self.assertGreater(band.box[2] - band.box[0], 0.9 * (ink[2] - ink[0]))

    def test_a_small_line_image_padded_out_is_analysed_as_the_image_itself(self):
        # Enlarged for analysis before its sheet was found, the padding
        # blended into the image's edges and a rim of it stayed along the
        # cut edges, where the neighbours' slivers are told.
        line = worn_line_image()
        alone = prepared_sheet(line, DEFAULT_MAX_PAGE_PIXELS)
        paper = int(np.percentile(np.asarray(line), 90))
        for pad, fill in ((30, paper), (40, paper), (150, 255)):
            with self.subTest(pad=pad, fill=fill):
                page = Image.new("L", (line.size[0] + 2 * pad, line.size[1] + 2 * pad), fill)
                page.paste(line, (pad, pad))
                self.assertEqual(prepared_sheet(page, DEFAULT_MAX_PAGE_PIXELS).upright.size, alone.upright.size)

    def test_a_strip_of_three_lines_cut_close_to_its_outer_lines_keeps_them(self):
        # Cut from a leaf a little nearer its outer lines than halfway to
        # the next, through the neighbours' tallest strokes: the outer lines
        # are whole, and neither is a neighbour's sliver.
        img, pitch, _ = rendered_leaf(3)
        leaf, frame = worn(img, 3), frame_of(SIZE)
        centre, pitch = (frame[1] + 30 + 2.5 * pitch) * SCAN, pitch * SCAN
        strip = leaf.crop((0, int(centre - 1.38 * pitch), leaf.size[0], int(centre + 1.38 * pitch)))
        self.assertEqual(len(Layout(strip).lines), 3)

    def test_a_page_of_stacked_line_images_keeps_every_line(self):
        # Line images cut from leaves with their neighbours' slivers, set one
        # under the other on white paper with a blank between them: the
        # page's pitch is twice the print's, and its letters small for it.
        lines = []
        for seed in (3, 5):
            img, pitch, _ = rendered_leaf(seed, font_size=44)
            top = frame_of(SIZE)[1] + 30
            for n in range(LINES):
                centre = top + pitch * (n + 0.5)
                lines.append(img.crop((60, int(centre - 0.75 * pitch), SIZE[0] - 60, int(centre + 0.75 * pitch))))
        gap = int(0.8 * pitch)
        page = Image.new("L", (SIZE[0] + 200, 200 + len(lines) * (lines[0].size[1] + gap)), 255)
        for n, line in enumerate(lines):
            page.paste(line, (160, 100 + n * (line.size[1] + gap)))
        layout = Layout(page)
        self.assertEqual(len(layout.lines), len(lines))

    def test_a_page_of_stacked_line_images_cut_through_their_neighbours_reads_each_line_once(self):
        # A reprint's page: line images cut with a half of their neighbours'
        # lines above and below, on their own gray paper, one under the
        # other on white a few pixels apart. The slivers of two images
        # meeting across the gap looked like a line of their own. A light
        # paper, evened with the page's light, came near the page's white:
        # the page was taken for lines set apart by paper, slivers and all.
        for paper in (None, 220):
            with self.subTest(paper=paper):
                images, tops, page = stacked_cut_line_images(paper)
                layout = Layout(page)
                middles = sorted((b.box[1] + b.box[3]) / 2.0 * layout.scale for b in layout.bands)
                holding = [sum(1 for m in middles if top <= m < top + images[0].size[1]) for top in tops]
                self.assertEqual(holding, [1] * len(images), middles)

    def test_each_stacked_line_image_is_read_as_the_line_image_alone(self):
        # Laid out at the page's pitch, twice the print's, each line's cut
        # took in the white between the images and its neighbours' edges,
        # and their letters shrank in the recognizer's input.
        images, tops, page = stacked_cut_line_images()
        layout = Layout(page)
        reaches = sorted((tuple(v * layout.scale for v in b.reach) for b in layout.bands), key=lambda r: r[1])
        for n, (image, top, reach) in enumerate(zip(images, tops, reaches)):
            with self.subTest(image=n):
                self.assertGreaterEqual(reach[1], top - 1)
                self.assertLessEqual(reach[3], top + image.size[1] + 1)
                alone = Layout(image)
                if len(alone.bands) == 1:
                    height = (alone.bands[0].reach[3] - alone.bands[0].reach[1]) * alone.scale
                    self.assertLess(abs(reach[3] - reach[1] - height), 0.1 * height)

    def test_a_small_leaf_on_its_own_paper_atop_an_a4_page_keeps_every_line(self):
        # The leaf's gray paper reads as ink from the A4 page's white: its
        # rows of "ink" are a whole leaf high, not one line's.
        img, _, _ = rendered_leaf(3)
        leaf = worn(img, 3).point(lambda v: int(v * 0.65))
        leaf = leaf.resize((leaf.size[0] // 2, leaf.size[1] // 2))
        page = Image.new("L", (2480, 3508), 255)
        page.paste(leaf, (140, 200))
        self.assertEqual(len(Layout(page).lines), LINES)

    def test_two_leaves_in_one_image_keep_their_lines_and_call_for_none_between_them(self):
        top, _, _ = rendered_leaf(3)
        bottom, _, _ = rendered_leaf(5, font_size=42)
        page = Image.new("L", (SIZE[0], 2 * SIZE[1] + 120), 255)
        page.paste(top, (0, 0))
        page.paste(bottom, (0, SIZE[1] + 120))
        layout = Layout(worn(page, 3))
        self.assertEqual(len(layout.lines), 2 * LINES)
        self.assertEqual(sum(b.expected_lines for b in layout.blocks), 2 * LINES)

    def test_white_paper_between_two_gray_leaves_is_neither_sheet_nor_ground(self):
        # Two leaves of gray paper on a white page: the white between them
        # was taken for the sheet on a darker table, and nothing was read.
        top, bottom = (worn(rendered_leaf(seed)[0], seed).point(lambda v: int(v * 0.8)) for seed in (3, 5))
        page = Image.new("L", (top.size[0], top.size[1] + bottom.size[1] + 250), 255)
        page.paste(top, (0, 0))
        page.paste(bottom, (0, top.size[1] + 250))
        self.assertEqual(sheet_box(page), (0, 0) + page.size)
        # Nor is the page a negative: the white is a fifth of it, no text.
        self.assertIs(upright_contrast(page), page)
        middles = [(b[1] + b[3]) / 2.0 for b in Layout(page).lines]
        self.assertTrue(any(m < top.size[1] for m in middles) and any(m > page.size[1] - bottom.size[1] for m in middles),
                        middles)

    def test_the_paper_edge_atop_the_lower_leaf_is_no_line(self):
        # Scanned leaves of gray paper on white: along the lower leaf's top
        # edge the network marks a faint mark half as high as a line's core
        # (0.6 where printed lines are marked 0.97 and more). The leaves lie
        # apart enough to be blocks of their own, and the edge was the first
        # line of the lower one: 17 lines found for 16.
        top, _, _ = rendered_leaf(3)
        bottom, _, _ = rendered_leaf(5)
        gap = 120
        page = Image.new("L", (SIZE[0], 2 * SIZE[1] + gap), 255)
        page.paste(top, (0, 0))
        page.paste(bottom, (0, SIZE[1] + gap))
        finder = shared_finder()
        network_lines = finder.find

        def with_paper_edge(gray, pitch_guess=None):
            lines, pitch = network_lines(gray, pitch_guess)
            core = float(np.median([l.core for l in lines]))
            edge = FoundLine(SIZE[1] + gap + 15, 0.0, 500.0, SIZE[0] - 500.0, 0.55 * core, 0.62)
            return sorted(lines + [edge], key=lambda l: l.middle), pitch

        with mock.patch.object(finder, "find", with_paper_edge):
            layout = Layout(page)
        self.assertEqual(len(layout.blocks), 2)
        self.assertEqual(len(layout.lines), 2 * LINES)
        self.assertEqual(sum(b.expected_lines for b in layout.blocks), 2 * LINES)


class ReadingScaleTest(unittest.TestCase):
    """The page is read at the pitch its lines bear out."""

    def test_lines_marked_unsurely_at_the_guessed_pitch_are_read_at_half_and_twice_it_too(self):
        # What the network found on two scanned leaves of pitch 45 to 47
        # whose rules' pitch came out twice that: read there, pairs of lines
        # ran into four faint marks spaced near enough to it to be taken,
        # the page's other twelve lines lost; read at half of it, all
        # sixteen, sure. The faint marks' gaps may be the clearer (0474
        # above 0004): sure marks rank before gaps.
        def marks(count, pitch, score):
            return [FoundLine(100.0 + n * pitch, 0.0, 200.0, 1800.0, CORE_SHARE * pitch, score) for n in range(count)]

        cases = (("unsure", 90.0, 81.5, 0.75, 0.45, 16, [90.0, 45.0, 180.0]),
                 ("sure", 90.0, 81.5, 0.99, 0.45, 4, [90.0]),
                 ("unsure, clearer gaps", 93.0, 74.6, 0.62, 0.12, 16, [93.0, 46.5, 186.0]))
        for name, guess, apart, score, gaps, found, read_at in cases:
            readings = {guess: (marks(4, apart, score), apart, gaps),
                        guess / 2.0: (marks(16, 46.0, 0.99), 46.0, 0.2)}
            asked = []

            def find_at(finder, gray, scale, box):
                asked.append(round(NOMINAL_PITCH / scale, 1))
                return readings.get(asked[-1], ([], None, 1.0))

            with self.subTest(name), mock.patch.object(LineFinder, "_find_at", find_at):
                lines, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (2000, 1400), 255), guess)
                self.assertEqual((len(lines), asked), (found, read_at))


    def test_only_faint_marks_at_the_guessed_pitch_and_no_sure_lines_near_it_fall_back_to_the_ladder(self):
        # A title leaf of pitch 62 above a leaf of pitch 47 whose rules'
        # pitch came out 180: read there, two faint marks spaced near it;
        # at half of it, lines spaced 63 (no fit); at twice, none. Read near
        # the pages' own pitches (the ladder), all fourteen, sure. A line
        # image found as one line at the guessed pitch stays one line: the
        # ladder's small pitches find its neighbours' slivers as lines.
        def lines(count, pitch, score):
            return [FoundLine(100.0 + n * pitch, 0.0, 200.0, 1800.0, CORE_SHARE * pitch, score) for n in range(count)]

        two_prints = {180.0: (lines(2, 179.0, 0.73), 179.0, 0.0), 90.0: (lines(7, 63.0, 0.98), 63.0, 0.2),
                      50.0: (lines(14, 48.0, 0.99), 48.0, 0.18)}
        line_image = {35.5: (lines(2, 49.0, 0.66), 49.0, 0.18), 15.0: (lines(9, 14.5, 0.85), 14.5, 1.1)}
        cases = (("two prints", 180.0, two_prints, ([], None, 1.0), True),
                 ("a line image", 71.0, line_image, (lines(1, 71.0, 0.99), None, 1.0), False))
        for name, guess, readings, elsewhere, laddered in cases:
            asked = []

            def find_at(finder, gray, scale, box):
                pitch = NOMINAL_PITCH / scale
                asked.append(pitch)
                near = min(readings, key=lambda p: abs(math.log(pitch / p)))
                return readings[near] if abs(math.log(pitch / near)) < 0.2 else elsewhere

            with self.subTest(name), mock.patch.object(LineFinder, "_find_at", find_at):
                # A blank page's ink is its whole height: the ladder starts at a 40th of it.
                found, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (2000, 400), 255), guess)
                self.assertEqual(min(asked) < 0.3 * guess, laddered, asked)
                if laddered:
                    self.assertEqual(len(found), 14)


    def test_sure_marks_rank_first_only_where_the_gaps_between_them_are_clear(self):
        # A line image cut through its neighbours (0007_06 of the slivers),
        # as the network found it: read at the rows' pitch, its line (0.99)
        # and a sliver (0.71), gaps 0.19; read at half of it, three marks
        # (0.87 to 0.97) with two thirds of the ink along them in the gaps,
        # the line and its own halves. Those sure marks are no lines: the
        # first reading is kept, and the slivers are wiped from it.
        def marks(scores, pitch):
            return [FoundLine(40.0 + n * pitch, 0.0, 100.0, 3200.0, CORE_SHARE * pitch, s) for n, s in enumerate(scores)]

        readings = {82.0: (marks((0.99, 0.71), 84.0), 84.0, 0.19), 41.0: (marks((0.97, 0.95, 0.87), 44.0), 44.0, 0.67),
                    164.0: (marks((0.78,), 164.0), None, 1.0)}

        def find_at(finder, gray, scale, box):
            return readings.get(round(NOMINAL_PITCH / scale, 1), ([], None, 1.0))

        with mock.patch.object(LineFinder, "_find_at", find_at):
            lines, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (3350, 172), 255), 82.0)
        self.assertEqual([l.score for l in lines], [0.99, 0.71])

    def test_a_line_marked_surely_at_the_guessed_pitch_keeps_the_ladder_away(self):
        # Another such line image (0500_05): at the rows' pitch its line
        # (0.99) and a sliver (0.79), unsure on the whole; at half of it two
        # lines twice as far apart; at twice, none. No reading bears out its
        # pitch, but the page was read at its print's scale: its line says
        # so. The ladder's rung of 35 found three lines in it.
        def marks(scores, pitch):
            return [FoundLine(40.0 + n * pitch, 0.0, 100.0, 3200.0, CORE_SHARE * pitch, s) for n, s in enumerate(scores)]

        readings = {82.0: (marks((0.99, 0.79), 85.0), 85.0, 0.22), 41.0: (marks((0.98, 0.94), 82.3), 82.3, 0.26),
                    35.4: (marks((0.94, 0.8, 0.95), 36.8), 36.8, 0.45)}
        asked = []

        def find_at(finder, gray, scale, box):
            asked.append(round(NOMINAL_PITCH / scale, 1))
            return readings.get(asked[-1], ([], None, 1.0))

        with mock.patch.object(LineFinder, "_find_at", find_at):
            lines, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (3354, 176), 255), 82.0)
        self.assertEqual(([l.score for l in lines], sorted(asked)), ([0.99, 0.79], [41.0, 82.0, 164.0]))

    def test_one_short_mark_on_a_wide_page_is_no_line_image(self):
        # A title leaf of six lines of large print between two picture
        # panels, alone (its rules measured no pitch) and above a leaf (its
        # rules' pitch came out 567), as the network found it: read as one
        # line, one faint mark on a panel or over the title's middle; read on
        # the ladder, the lines marked surely at their pitch. Only a line
        # that runs along the ink makes the page a line image.
        def marks(count, pitch, score, x0=200.0, x1=3800.0):
            return [FoundLine(100.0 + n * pitch, 0.0, x0, x1, CORE_SHARE * pitch, score) for n in range(count)]

        cases = (("a title leaf", None, 462.2, marks(1, 462.2, 0.69, 3136.0, 3524.0), 6),
                 ("a title leaf above a leaf", 567.0, 567.0, marks(1, 567.0, 0.7, 1140.0, 1824.0), 6),
                 ("a line image", None, 462.2, marks(1, 462.2, 0.81), 1),
                 ("a line image, its pitch measured", 567.0, 567.0, marks(1, 567.0, 0.81), 1))
        for name, guess, one_at, one, found in cases:
            readings = {one_at: (one, None, 1.0), 47.6: (marks(6, 60.0, 0.99), 60.0, 0.27)}

            def find_at(finder, gray, scale, box):
                pitch = NOMINAL_PITCH / scale
                near = min(readings, key=lambda p: abs(math.log(pitch / p)))
                return readings[near] if abs(math.log(pitch / near)) < 0.2 else ([], None, 1.0)

            with self.subTest(name), mock.patch.object(LineFinder, "_find_at", find_at):
                lines, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (4000, 624), 255), guess)
                self.assertEqual(len(lines), found)

    def test_one_sure_line_at_the_guessed_pitch_outranks_readings_that_bear_out_no_pitch(self):
        # A line image cut through its neighbours (0038_01 of the slivers):
        # at the rows' pitch its one line (1.0); at half of it the line's
        # upper half (0.89) and a sliver (0.82) twice that half pitch apart,
        # and read again there, one line. The halves bore out no pitch, yet
        # ranked before the one line, which has none to bear out. Where the
        # half pitch's lines do bear it out, they are the page's.
        def marks(scores, pitch):
            return [FoundLine(110.0 + n * pitch, 0.0, 40.0, 3370.0, CORE_SHARE * pitch, s) for n, s in enumerate(scores)]

        halves = {75.0: (marks((1.0,), 75.0), None, 1.0), 37.5: (marks((0.89, 0.82), 70.5), 70.5, 0.41),
                  150.0: (marks((0.85,), 150.0), None, 1.0), 70.5: (marks((1.0,), 70.5), None, 1.0)}
        page = dict(halves)
        page[37.5] = (marks((0.99, 0.98, 0.99, 0.98), 38.0), 38.0, 0.2)
        for name, readings, scores in (("halves", halves, [1.0]), ("lines at half", page, [0.99, 0.98, 0.99, 0.98])):
            def find_at(finder, gray, scale, box):
                return readings.get(round(NOMINAL_PITCH / scale, 1), ([], None, 1.0))

            with self.subTest(name), mock.patch.object(LineFinder, "_find_at", find_at):
                lines, _ = LineFinder({}, {"layers": []}).find(Image.new("L", (3434, 196), 255), 75.0)
                self.assertEqual([l.score for l in lines], scores)


def blotted_leaf(rise):
    """A rendered leaf whose third line a blot breaks in two, the right piece
    standing `rise` of the pitch higher than the left: (image, pitch, the
    blot's column, the line's rows)."""
    img, pitch, _ = rendered_leaf(3)
    frame = frame_of(SIZE)
    y0 = int(frame[1] + 30 + 2 * pitch)
    y1 = int(y0 + pitch)
    cut, end = SIZE[0] // 2, frame[2] - 20
    right = img.crop((cut, y0, end, y1))
    img.paste(255, (cut, y0, end, y1))
    img.paste(right, (cut, y0 - int(rise * pitch)))
    ImageDraw.Draw(img).ellipse((cut - 90, y0 - int(0.6 * pitch), cut + 30, y1 + int(0.4 * pitch)), fill=0)
    return img, pitch, cut, (y0, y1)


class LineOrderTest(unittest.TestCase):
    def test_the_pieces_of_a_line_broken_by_a_blot_are_read_left_to_right(self):
        img, pitch, cut, (y0, y1) = blotted_leaf(0.4)
        bands = Layout(img).bands
        pieces = [b.box for b in bands if b.box[1] < y1 and b.box[3] > y0 - 0.4 * pitch
                  and (b.box[2] <= cut + 0.1 * pitch or b.box[0] >= cut - 0.1 * pitch)]
        self.assertEqual(len(pieces), 2, [b.box for b in bands])
        self.assertLess(pieces[0][0], pieces[1][0], "the right piece is read first")
        # The lines above and below keep their places around the pieces.
        middles = [(b.box[1] + b.box[3]) / 2.0 for b in bands if b.box not in pieces]
        self.assertEqual(middles, sorted(middles))

    def test_a_piece_of_a_line_between_two_others_of_it_is_no_line_of_its_own(self):
        # The marks of a line image (0472_01 of the slivers read at half its
        # pitch, in the network's pixels): its line in three pieces, the
        # middle one tilted and overlapping the right one by a hair, and a
        # sliver below. Once the outer pieces were one line, the middle one
        # overlapped it and was kept as a line half a pixel above it.
        marks = ((17.6, 0.0, 38, 52, 3.0, 0.79), (26.4, 0.002, 38, 386, 4.8, 0.95), (50.9, -0.0052, 264, 462, 2.9, 0.81),
                 (15.0, 0.0, 360, 370, 2.6, 0.68), (35.6, -0.0237, 396, 452, 4.5, 0.93), (6.5, 0.0, 410, 446, 2.0, 0.65),
                 (15.2, 0.0, 430, 444, 2.4, 0.77), (23.1, 0.0048, 450, 888, 5.1, 0.95), (14.2, 0.0, 494, 508, 2.6, 0.78),
                 (47.5, 0.0009, 510, 644, 2.8, 0.79), (46.3, 0.0026, 672, 712, 2.9, 0.77))
        pieces = [FoundLine(*(float(v) for v in m)) for m in marks]
        lines = _joined(pieces)
        self.assertEqual([(round(l.x0), round(l.x1)) for l in lines], [(38, 888), (264, 712)])


class UnplacedLinesTest(unittest.TestCase):
    def test_a_line_found_beyond_the_page_is_no_block(self):
        # A line the finder followed out past the page's edge, held by no
        # block, made a block of an upside-down box, and the page failed.
        from kelsa_engine.layout import find_blocks
        mask = Image.new("L", (400, 200), 0)
        ImageDraw.Draw(mask).rectangle((40, 40, 360, 60), fill=255)
        norm = Image.new("L", mask.size, 255)
        off_page = FoundLine(a=260.0, b=0.0, x0=50.0, x1=350.0, core=12.0, score=0.99)
        with mock.patch("kelsa_engine.layout.learned_lines", return_value=([off_page], 30.0)):
            blocks, bands, _ = find_blocks(norm, mask, mask.size, True)
        self.assertEqual(bands, [])


class EdgeMarksTest(unittest.TestCase):
    """A leaf's first or last mark that is no line of its print."""

    def test_a_stub_of_the_streak_along_a_frame_s_rule_is_no_line_and_a_short_line_of_text_is(self):
        # Eight lines as the network marks them on a leaf (at its scale: a
        # pitch of 10, lines 168 long, cores 3.6 high, marked 0.99), and a
        # mark above or below them. Where the network marks a stretch of
        # the dark streak along a frame's rule, the stretch is a tenth of a
        # line long, three quarters of a core high, and marked 0.9 to 0.93
        # (0486 above another leaf: 0.08, 0.74, 0.905; 0040 turned 3
        # degrees: 0.12, 0.8, 0.925): it was a ninth line. A text's short
        # last line is as high as the others, or marked as surely.
        cases = [  # where, length and core against the usual ones, mark, kept
            ("a streak's stub over the top rule", 0, 0.08, 0.74, 0.905, False),
            ("a streak's stub under the bottom rule", -1, 0.12, 0.8, 0.925, False),
            ("a rule marked unsurely", 0, 0.6, 0.9, 0.85, False),
            ("a short last line of text", -1, 0.12, 1.0, 0.98, True),
            ("a short last line marked less surely", -1, 0.2, 1.0, 0.92, True),
            ("a short, thin last line marked surely", -1, 0.15, 0.75, 0.97, True),
            ("a whole first line, thinner and less sure", 0, 0.95, 0.8, 0.92, True),
        ]
        length, core = 168.0, CORE_SHARE * NOMINAL_PITCH
        for name, where, long, high, score, kept in cases:
            lines = [FoundLine(20.0 + 10 * n, 0.0, 10.0, 10.0 + length, core, 0.99) for n in range(8)]
            mark = FoundLine(10.0 if where == 0 else 100.0, 0.0, 40.0, 40.0 + long * length, high * core, score)
            lines.insert(len(lines) if where else 0, mark)
            for drop in (_without_edge_marks, _without_thin_ends):
                with self.subTest(name, drop=drop.__name__):
                    self.assertEqual(any(l is mark for l in drop(lines)), kept)


class ExpectedLinesTest(unittest.TestCase):
    """How many lines a block holds by the learned lines, against those read."""

    def test_a_line_faded_out_of_the_middle_of_a_leaf_is_counted(self):
        # Faint, but a reader sees a line there: whether it gets a band or
        # not, the block must say it holds it.
        img, pitch, _ = rendered_leaf(3)
        leaf = np.asarray(worn(img, 3), np.float32)
        paper = float(np.percentile(leaf, 90))
        top = int((frame_of(SIZE)[1] + 30 + 2.05 * pitch) * SCAN)
        rows = slice(top, top + int(pitch * SCAN))
        for contrast in (0.05, 0.12):
            with self.subTest(contrast=contrast):
                faded = leaf.copy()
                faded[rows] = paper - (paper - faded[rows]) * contrast
                layout = Layout(Image.fromarray(np.clip(faded, 0, 255).astype(np.uint8)))
                self.assertEqual(sum(b.expected_lines for b in layout.blocks), LINES,
                                 "%d lines read" % len(layout.lines))

    def test_lines_skipped_run_together_or_lost_under_the_frame_are_counted(self):
        pitch = 50.0
        core = CORE_SHARE * pitch

        def lines(*centres, cores=None):
            return [FoundLine(c, 0.0, 0.0, 900.0, (cores or {}).get(n, core)) for n, c in enumerate(centres)]

        cases = [
            ("regular", lines(25, 75, 125, 175, 225, 275), 6),
            ("one skipped", lines(25, 75, 175, 225, 275), 6),
            ("two skipped", lines(25, 175, 225, 275), 6),
            ("two run together", lines(25, 75, 150, 225, 275, cores={2: 2 * core}), 6),
            ("a little uneven", lines(25, 80, 140, 180, 225, 275), 6),
        ]
        for name, found, expected in cases:
            with self.subTest(name):
                self.assertEqual(learned_expected_lines(found, pitch), expected)

    def test_a_mark_beside_a_ruled_block_s_text_is_no_line_of_it(self):
        # A title leaf's picture panel beside its first line, marked 0.91,
        # lay wholly beyond the frame's right rule: cut to the block's usual
        # ends it kept no width and got no band, but the block called for
        # it, and the page warned of a lost line (T0038 above 0040).
        pitch, width = 60, 3500
        ink = np.zeros((700, width), np.uint8)
        centres = [215 + pitch * n for n in range(LINES)]
        for centre in centres:
            ink[centre - 18:centre + 18, 700:2900:3] = 255
        mask = Image.fromarray(ink)
        lines = [FoundLine(c, 0.0, 690.0, 2910.0, 22.0, 0.99) for c in centres]
        panel = FoundLine(180.0, 0.0, 3165.0, 3400.0, 20.0, 0.91)
        ruled = (677, 158, 2910, 590, True)
        with mock.patch("kelsa_engine.learned_layout.frame_in", return_value=ruled), \
                mock.patch("kelsa_engine.learned_layout.inner_frame", return_value=ruled):
            block, bands = learned_block(mask, (0, 0) + mask.size, (0, 0) + mask.size, [panel] + lines, pitch, 0,
                                         mask.size)
        self.assertEqual((len(bands), block.expected_lines), (LINES, LINES))

    def test_the_worn_rules_between_two_leaves_call_for_no_line(self):
        # Two leaves' lines, and between them the bottom rule of the one and
        # the top rule of the other, each worn into short dashes with
        # streaks along it: rows of ink a third of the width, a few rows
        # high each, where no line was lost.
        pitch, width = 46, 1800
        ink = np.zeros((1200, width), np.uint8)
        first, second = [60 + pitch * n for n in range(8)], [780 + pitch * n for n in range(8)]
        for centre in first + second:
            ink[centre - 14:centre + 14, 100:width - 100:3] = 255
        for top in (440, 475, 690, 725):
            for x in range(0, width, 20):
                ink[top:top + 16, x:x + 7] = 255
        mask = Image.fromarray(ink)
        found = [FoundLine(c, 0.0, 100.0, width - 100.0, CORE_SHARE * pitch) for c in first + second]
        self.assertEqual(learned_expected_lines(found, pitch, _printed_rows(mask, found, pitch)), 16)


try:
    import torch
    HAVE_TORCH = True
except ImportError:
    HAVE_TORCH = False


@unittest.skipUnless(HAVE_TORCH, "training needs torch")
class ExportTest(unittest.TestCase):
    def test_the_numpy_finder_is_the_trained_network(self):
        # The batch normalisation of training is folded into the exported
        # convolutions: the worker must compute what torch computed.
        from training.train_line_finder import Finder, numpy_finder
        torch.manual_seed(3)
        net = Finder().eval()
        for norm in net.norms.values():
            norm.running_mean.uniform_(-1, 1)
            norm.running_var.uniform_(0.5, 2.0)
            norm.weight.data.uniform_(0.5, 1.5)
            norm.bias.data.uniform_(-0.5, 0.5)
        x = torch.rand(1, 1, 48, 96)
        with torch.no_grad():
            want = torch.sigmoid(net(x))[0].numpy()
        got = numpy_finder(net).scores(x[0, 0].numpy())
        self.assertLess(float(abs(got - want).max()), 1e-4)


if __name__ == "__main__":
    unittest.main()
