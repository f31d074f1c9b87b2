#!/usr/bin/env python3
"""Page layout on real woodblock leaves scanned in many ways: the character
error rate and the lines found, kind of scan by kind of scan, beside the
leaves as scanned.

    /usr/bin/python3 bench/layout_variants.py [--data ../shared/ocr-data] [--pages 0008,0017]
        [--kinds scanned,rot+3,...] [--entries woodblock,books] [--engine DIR] [--rasterize] [--keep]
        [--pairs sample|all] [--jobs N]

Each development leaf (never trained on; --pages chooses others) is made into
variants at run time, in a temporary folder, with fixed seeds:

    scanned       the leaf as given
    rot±1.5 rot±3 turned by that many degrees (PIL's sense: + is counter-clockwise),
                  white fill, the canvas grown to hold it
    scale50/200   half and twice the size
    white-margin  on a white scanner bed (a quarter of the width each side, 60 % of
                  the height above and below) with the bed's faint gray edge lines
    dark-margin   on a dark, grained table, wide margins
    tight-crop    cut 8 px outside the lines' boxes (woodblock-lines/boxes.tsv):
                  the paper margin is gone and the frame's side rules are cut through
    jpeg30        JPEG at quality 30
    a4-pdf        each leaf at the top of a scanned A4 portrait page (2480x3508),
                  two leaves to a PDF, rendered by the worker's "rasterize" as the
                  program renders a PDF, then each rendered page read
    two-leaves    two different leaves one above the other (16 lines)
    leaf-pairs    ordered pairs of the chosen leaves, one above the other: a seeded sample
                  of 16, or every pair with --pairs all (48 leaves: --pages all, 2,256
                  images); each beside its two leaves read alone
    title-pairs   a title leaf above an ordinary one: the first six lines of a leaf scaled
                  1.3 to 1.5 times, dark picture panels at both ends of its text; beside
                  each pair, its title leaf and its ordinary leaf read alone
    strip         3 or 4 consecutive lines cut from a leaf at line boundaries, full width
    line          each line image of woodblock-lines, read as a page; beside it the
                  line recognizer reading the same image directly
    book          12 to 20 line images of the leaves' lines, paper made white,
                  stacked at a regular pitch on a white page
    sliver        each line cut from its leaf as another edition's line images are: a
                  third to a half of the neighbouring lines' height above and below
                  (their ink cut through at the edges), 10 to 60 px of margin left
                  and right; read as a page, the recognizer reading it directly beside
    sliver-paper  the same padded with 40 px of their own paper
    sliver-white  the same padded with 150 px of white
    sliver-book   12 to 20 such line images, as cut, stacked on a white page with
                  a small gap, as a reprint lays them out

and each variant is read through one worker over its protocol in woodblock
mode ("layout.auto" then "ocr.page") and books mode ("ocr.document"). Printed
per kind: every image's CER, lines found (lines of the result with text) over
lines printed, and the reader the result names (segmentation's "reader", else
its "method"); then the kind's mean CER and worst image beside the same
leaves as scanned. Then one table of all kinds, and the load average. CERs
ignore white space. --rasterize sends every image through "rasterize" first,
as the program does with every file it is given (a JPEG at quality 90);
--engine measures another checkout's engine folder; --keep leaves the variants
on disk; --jobs reads with that many workers side by side (run it under nice);
--pages all takes every leaf of the volume that has a transcription.
"""

import argparse
import collections
import os
import queue
import random
import shutil
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENGINE = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ENGINE, "tools"))
sys.path.insert(0, ENGINE)
import measure  # noqa: E402
from cer import normalise  # noqa: E402
from training.data import DEV_PAGES, default_data_dir  # noqa: E402

KINDS = ("scanned", "rot+1.5", "rot-1.5", "rot+3", "rot-3", "scale50", "scale200", "white-margin",
         "dark-margin", "tight-crop", "jpeg30", "a4-pdf", "two-leaves", "strip", "line", "book", "leaf-pairs",
         "title-pairs", "sliver", "sliver-paper", "sliver-white", "sliver-book")
ENTRIES = ("woodblock", "books")
MAX_PAGE_PIXELS = 120_000_000  # what the program's runner asks for
MAX_ROWS = 100  # a kind of more images prints its figures without a row per image

Leaf = collections.namedtuple("Leaf", "name image truth lines")  # lines: [(line image, box, text)]
# One image to read: `leaf` names the leaf it shows alone (for the scanned figure beside it), else None;
# `parts` names the images read alone whose figures, weighed by their text, stand beside it;
# `alone` is the name a sample read alone is known by to the samples made of it.
Sample = collections.namedtuple("Sample", "name path truth expected leaf parts alone", defaults=(None, None))
Reading = collections.namedtuple("Reading", "cer found reader seconds")


# ---------------------------------------------------------------- the data

def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def load_boxes(data):
    boxes = {}
    with open(os.path.join(data, "woodblock-lines", "boxes.tsv"), encoding="utf-8") as f:
        next(f)
        for row in f:
            name, page, _, x0, y0, x1, y1 = row.split()
            boxes[name] = (page, tuple(int(v) for v in (x0, y0, x1, y1)))
    return boxes


def load_leaves(data, names):
    boxes = load_boxes(data)
    leaves = []
    for n in names:
        stem = "TCCG-001_%s" % n
        lines = []
        for name, (page, box) in sorted(boxes.items()):
            if page == stem:
                path = os.path.join(data, "woodblock-lines", name)
                lines.append((path + ".png", box, read_text(path + ".gt.txt").strip()))
        lines.sort(key=lambda l: l[1][1])
        leaves.append(Leaf(n, os.path.join(data, "woodblock-pages", stem + ".png"),
                           read_text(os.path.join(data, "woodblock-pages", stem + ".gt.txt")), lines))
    return leaves


def open_gray(path):
    return Image.open(path).convert("L")


def numpy_rng(*key):
    return np.random.default_rng(zlib.crc32("/".join(key).encode()))


# ---------------------------------------------------------------- variants of one leaf

def rotated(im, degrees):
    return im.rotate(degrees, resample=Image.BICUBIC, expand=True, fillcolor=255)


def scaled(im, factor):
    size = (round(im.size[0] * factor), round(im.size[1] * factor))
    return im.resize(size, Image.LANCZOS if factor < 1 else Image.BICUBIC)


def on_white_bed(im):
    w, h = im.size
    mx, my = round(0.25 * w), round(0.6 * h)
    bed = Image.new("L", (w + 2 * mx, h + 2 * my), 255)
    bed.paste(im, (mx, my))
    draw = ImageDraw.Draw(bed)
    # The scanner's lid and glass edges: faint, a few pixels in from the border.
    draw.line([(12, 0), (12, bed.size[1])], fill=214, width=3)
    draw.line([(0, bed.size[1] - 16), (bed.size[0], bed.size[1] - 16)], fill=222, width=2)
    return bed


def dark_table(size, key):
    """A near-black table top with a wood grain along it and fine noise."""
    w, h = size
    rng = numpy_rng("table", key)
    coarse = Image.fromarray(rng.integers(0, 255, (h // 8 + 1, w // 32 + 1), dtype=np.uint8))
    grain = np.asarray(coarse.resize((w, h), Image.BICUBIC).filter(ImageFilter.GaussianBlur(6)), np.float32)
    table = 26 + 0.08 * (grain - 128) + rng.normal(0, 5, (h, w))
    return Image.fromarray(np.clip(table, 0, 255).astype(np.uint8))


def on_dark_table(im, key):
    w, h = im.size
    mx, my = round(0.2 * w), round(0.45 * h)
    table = dark_table((w + 2 * mx, h + 2 * my), key)
    table.paste(im, (mx, my))
    return table


def tight_crop(im, leaf):
    """Cut 8 px outside the union of the lines' boxes."""
    boxes = [b for _, b, _ in leaf.lines]
    pad = 8
    x0 = max(0, min(b[0] for b in boxes) - pad)
    y0 = max(0, min(b[1] for b in boxes) - pad)
    x1 = min(im.size[0], max(b[2] for b in boxes) + pad)
    y1 = min(im.size[1], max(b[3] for b in boxes) + pad)
    return im.crop((x0, y0, x1, y1))


LEAF_VARIANTS = {
    "rot+1.5": lambda im, leaf: rotated(im, 1.5),
    "rot-1.5": lambda im, leaf: rotated(im, -1.5),
    "rot+3": lambda im, leaf: rotated(im, 3),
    "rot-3": lambda im, leaf: rotated(im, -3),
    "scale50": lambda im, leaf: scaled(im, 0.5),
    "scale200": lambda im, leaf: scaled(im, 2.0),
    "white-margin": lambda im, leaf: on_white_bed(im),
    "dark-margin": lambda im, leaf: on_dark_table(im, leaf.name),
    "tight-crop": tight_crop,
}


def leaf_samples(kind, leaves, out):
    samples = []
    for leaf in leaves:
        path = os.path.join(out, "%s-%s.png" % (kind, leaf.name))
        LEAF_VARIANTS[kind](open_gray(leaf.image), leaf).save(path)
        samples.append(Sample(leaf.name, path, leaf.truth, 8, leaf.name))
    return samples


def scanned_samples(leaves, out):
    return [Sample(l.name, l.image, l.truth, printed_lines(l.truth), l.name, None, l.name) for l in leaves]


def jpeg_samples(leaves, out):
    samples = []
    for leaf in leaves:
        path = os.path.join(out, "jpeg30-%s.jpg" % leaf.name)
        open_gray(leaf.image).save(path, "JPEG", quality=30)
        samples.append(Sample(leaf.name, path, leaf.truth, 8, leaf.name))
    return samples


# ---------------------------------------------------------------- pages made of several leaves or lines

A4_PIXELS = (2480, 3508)  # 300 dpi
A4_POINTS = (595.0, 842.0)
A4_MARGIN = 150


def a4_page(leaf):
    """A scanned A4 page with the leaf at its top, as wide as the margins allow."""
    page = Image.new("L", A4_PIXELS, 255)
    im = open_gray(leaf.image)
    width = A4_PIXELS[0] - 2 * A4_MARGIN
    im = im.resize((width, round(im.size[1] * width / im.size[0])), Image.BICUBIC)
    page.paste(im, (A4_MARGIN, A4_MARGIN))
    return page


def write_scan_pdf(pages, path, scratch):
    """A PDF of page images, each covering its A4 page, as a scanner writes one."""
    import fitz  # PyMuPDF; only this kind needs it

    doc = fitz.open()
    for n, page in enumerate(pages):
        png = os.path.join(scratch, "pdf-page-%d.png" % n)
        page.save(png)
        pdf_page = doc.new_page(width=A4_POINTS[0], height=A4_POINTS[1])
        pdf_page.insert_image(pdf_page.rect, filename=png)
        os.unlink(png)
    doc.save(path)
    doc.close()


def a4_samples(leaves, out):
    """Two leaves to a PDF; a sample names its page as "file.pdf#N"."""
    samples = []
    for k in range(0, len(leaves), 2):
        pair = leaves[k:k + 2]
        path = os.path.join(out, "a4-%s.pdf" % "-".join(l.name for l in pair))
        write_scan_pdf([a4_page(l) for l in pair], path, out)
        samples += [Sample(l.name, "%s#%d" % (path, n), l.truth, 8, l.name) for n, l in enumerate(pair, 1)]
    return samples


def partner(leaves, k):
    """A different leaf to go with leaves[k]: the next one chosen, else the next development leaf."""
    if len(leaves) > 1:
        return leaves[(k + 1) % len(leaves)]
    return None


def two_leaf_samples(leaves, out, data):
    samples = []
    for k, top in enumerate(leaves):
        bottom = partner(leaves, k)
        if bottom is None:
            other = next(p for p in DEV_PAGES if p != top.name)
            bottom = load_leaves(data, [other])[0]
        a, b = open_gray(top.image), open_gray(bottom.image)
        gap = 120
        im = Image.new("L", (max(a.size[0], b.size[0]), a.size[1] + gap + b.size[1]), 255)
        im.paste(a, (0, 0))
        im.paste(b, (0, a.size[1] + gap))
        path = os.path.join(out, "two-%s-%s.png" % (top.name, bottom.name))
        im.save(path)
        truth = top.truth.rstrip("\n") + "\n" + bottom.truth
        samples.append(Sample("%s+%s" % (top.name, bottom.name), path, truth, 16, None))
    return samples


def printed_lines(truth):
    return sum(1 for t in truth.split("\n") if t.strip())


def stacked(top, bottom, gap=120):
    """Two images one above the other on white, a gap of paper between."""
    im = Image.new("L", (max(top.size[0], bottom.size[0]), top.size[1] + gap + bottom.size[1]), 255)
    im.paste(top, (0, 0))
    im.paste(bottom, (0, top.size[1] + gap))
    return im


STACKED = "stacked:"


def pair_sample(top, bottom, out, prefix="pair", write=True):
    """Two leaves (or a title leaf and a leaf) one above the other, beside
    each alone. Not written, its path is a recipe for stacked_image."""
    if write:
        path = os.path.join(out, "%s-%s-%s.png" % (prefix, top.name, bottom.name))
        stacked(open_gray(top.image), open_gray(bottom.image)).save(path)
    else:
        path = STACKED + top.image + "|" + bottom.image
    truth = top.truth.rstrip("\n") + "\n" + bottom.truth
    return Sample("%s+%s" % (top.name, bottom.name), path, truth, printed_lines(truth), None, (top.name, bottom.name))


PAIR_SAMPLE = 16


def leaf_pair_samples(leaves, out, pairs="sample", write=True):
    """Ordered pairs of different leaves: every one, or a seeded sample."""
    every = [(a, b) for a in leaves for b in leaves if a is not b]
    if pairs != "all" and len(every) > PAIR_SAMPLE:
        every = sorted(random.Random("leaf-pairs").sample(every, PAIR_SAMPLE), key=lambda p: (p[0].name, p[1].name))
    return [pair_sample(a, b, out, write=write) for a, b in every]


def stacked_image(path):
    """The image of an unwritten pair's recipe."""
    top, bottom = path[len(STACKED):].split("|")
    return stacked(open_gray(top), open_gray(bottom))


TITLE_LINES = 6


def picture_panel(size, key):
    """A dark panel holding a picture: the dark table's grain with lighter shapes on it."""
    panel = dark_table(size, "panel/" + key)
    rng = random.Random("panel/" + key)
    draw = ImageDraw.Draw(panel)
    w, h = size
    for _ in range(6):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        rx, ry = rng.uniform(0.1, 0.4) * w, rng.uniform(0.05, 0.25) * h
        draw.ellipse((x - rx, y - ry, x + rx, y + ry), fill=rng.randint(60, 150))
    return panel.filter(ImageFilter.GaussianBlur(1.5))


def whitest_row_between(im, upper, lower):
    """The row with the least ink between two lines' middles, where a leaf
    is cut with neither line's letters sliced through (the boxes of
    neighbouring lines overlap, so halfway between them can fall on ink)."""
    lo, hi = (upper[1] + upper[3]) // 2, (lower[1] + lower[3]) // 2
    band = 255 - np.asarray(im.crop((upper[0], lo, upper[2], hi)), np.int32)
    return lo + int(np.argmin(band.sum(axis=1)))


def title_leaf(leaf, out):
    """A title leaf made of a leaf: its first six lines, the print scaled 1.3
    to 1.5 times, a dark picture panel at each end of its text."""
    rng = random.Random("title/" + leaf.name)
    factor = rng.uniform(1.3, 1.5)
    im = open_gray(leaf.image)
    boxes = [b for _, b, _ in leaf.lines]
    cut = whitest_row_between(im, boxes[TITLE_LINES - 1], boxes[TITLE_LINES])
    text = scaled(im.crop((0, 0, im.size[0], cut)), factor)
    paper = int(np.median(np.asarray(text)))
    top = round(boxes[0][1] * factor)
    bottom = round(boxes[TITLE_LINES - 1][3] * factor)
    # Paper below the sixth line, as under the text of a real title leaf.
    below = round((boxes[TITLE_LINES][1] - boxes[TITLE_LINES - 1][1]) * factor)
    panel_w, margin = round(0.12 * text.size[0]), round(0.03 * text.size[0])
    page = Image.new("L", (text.size[0] + 2 * (panel_w + margin), text.size[1] + below), paper)
    page.paste(text, (panel_w + margin, 0))
    for n, x in enumerate((margin // 2, text.size[0] + panel_w + margin + margin // 2)):
        page.paste(picture_panel((panel_w, bottom - top), "%s/%d" % (leaf.name, n)), (x, top))
    path = os.path.join(out, "title-%s.png" % leaf.name)
    page.save(path)
    truth = "\n".join(t for _, _, t in leaf.lines[:TITLE_LINES]) + "\n"
    return Leaf("T" + leaf.name, path, truth, [])


def title_pair_samples(leaves, out):
    """Each leaf's title leaf above its partner (below it for every other
    one), beside the title leaf read alone."""
    whole = [l for l in leaves if len(l.lines) > TITLE_LINES and len(l.lines) == printed_lines(l.truth)]
    samples = []
    for k, leaf in enumerate(whole):
        title, other = title_leaf(leaf, out), partner(leaves, leaves.index(leaf))
        if other is None:
            continue
        samples.append(Sample(title.name, title.image, title.truth, TITLE_LINES, None, None, title.name))
        samples.append(pair_sample(*((title, other) if k % 2 == 0 else (other, title)), out, "title"))
    return samples


def strip_samples(leaves, out):
    """Lines cut between line boxes: halfway across the gap (or the overlap)
    of two neighbouring boxes, the leaf's full width; their text the leaf's
    printed lines there."""
    samples = []
    for leaf in leaves:
        rng = random.Random("strip/" + leaf.name)
        count = rng.choice((3, 4))
        first = rng.randrange(0, len(leaf.lines) - count + 1)
        chosen = leaf.lines[first:first + count]
        im = open_gray(leaf.image)
        boxes = [b for _, b, _ in leaf.lines]
        last = first + count - 1
        top = (boxes[first - 1][3] + boxes[first][1]) // 2 if first > 0 else max(0, boxes[first][1] - 10)
        bottom = ((boxes[last][3] + boxes[last + 1][1]) // 2 if last + 1 < len(boxes)
                  else min(im.size[1], boxes[last][3] + 10))
        path = os.path.join(out, "strip-%s.png" % leaf.name)
        im.crop((0, top, im.size[0], bottom)).save(path)
        name = "%s:%d-%d" % (leaf.name, first + 1, last + 1)
        printed = printed_lines_between(leaf, chosen[0][0], chosen[-1][0])
        samples.append(Sample(name, path, "\n".join(printed), len(printed), None))
    return samples


def printed_lines_between(leaf, first, last):
    """The leaf's printed lines from one line image's to another's, those
    with no line image of their own (too worn to cut) among them: a strip
    cut across such a line holds it too."""
    lines = [t for t in leaf.truth.split("\n") if t.strip()]
    return lines[printed_line_number(first) - 1:printed_line_number(last)]


def line_samples(leaves, out):
    samples = []
    for leaf in leaves:
        for path, _, text in leaf.lines:
            name = os.path.basename(path)[len("TCCG-001_"):-len(".png")]
            samples.append(Sample(name, path, text, 1, None))
    return samples


def white_paper(im):
    """A line image with its paper made white and its ink kept dark."""
    a = np.asarray(im, np.float32)
    paper = max(1.0, float(np.percentile(a, 90)))
    return Image.fromarray(np.clip(a * 255.0 / paper, 0, 255).astype(np.uint8))


def book_page(lines):
    images = [white_paper(open_gray(p)) for p, _, _ in lines]
    margin = 160
    pitch = max(im.size[1] for im in images) + 36
    page = Image.new("L", (max(im.size[0] for im in images) + 2 * margin, len(images) * pitch + 2 * margin), 255)
    for n, im in enumerate(images):
        page.paste(im, (margin, margin + n * pitch + (pitch - im.size[1]) // 2))
    return page


def book_samples(leaves, out):
    """One page per leaf: a run of 12 to 20 lines of all the chosen leaves, in order, from a seeded start."""
    pool = [l for leaf in leaves for l in leaf.lines]
    samples = []
    for leaf in leaves:
        rng = random.Random("book/" + leaf.name)
        count = min(len(pool), rng.randint(12, 20))
        start = rng.randrange(len(pool))
        lines = [pool[(start + n) % len(pool)] for n in range(count)]
        path = os.path.join(out, "book-%s.png" % leaf.name)
        book_page(lines).save(path)
        samples.append(Sample("%s(%d)" % (leaf.name, count), path, "\n".join(t for _, _, t in lines), count, None))
    return samples


def printed_line_number(path):
    """The number on the leaf of the printed line a line image holds (its file's name ends in it)."""
    return int(os.path.splitext(os.path.basename(path))[0].rsplit("_", 1)[1])


def sliver_cuts(leaf):
    """(box, text) of each line of a leaf cut with slivers of its neighbours:
    its own band (halfway to the neighbouring lines' centres) and a third to
    a half of the next line's pitch beyond it above and below, seeded. The
    pitch is the print's: where the line images skip a printed line (one
    too worn to transcribe), their centres lie two pitches apart, and a cut
    by that distance held the skipped line whole."""
    rng = random.Random("sliver/" + leaf.name)
    centres = [(b[1] + b[3]) / 2.0 for _, b, _ in leaf.lines]
    numbers = [printed_line_number(p) for p, _, _ in leaf.lines]
    pitches = [(b - a) / max(1, m - n) for a, b, n, m in zip(centres, centres[1:], numbers, numbers[1:])] or [60.0]
    cuts = []
    for n, (_, box, text) in enumerate(leaf.lines):
        above = pitches[n - 1] if n > 0 else pitches[0]
        below = pitches[n] if n < len(pitches) else pitches[-1]
        top = centres[n] - above / 2.0 - rng.uniform(1 / 3.0, 1 / 2.0) * above
        bottom = centres[n] + below / 2.0 + rng.uniform(1 / 3.0, 1 / 2.0) * below
        left, right = box[0] - rng.randint(10, 60), box[2] + rng.randint(10, 60)
        cuts.append(((left, int(top), right, int(round(bottom))), text))
    return cuts


def sliver_images(leaf):
    im = open_gray(leaf.image)
    for n, (box, text) in enumerate(sliver_cuts(leaf), 1):
        box = (max(0, box[0]), max(0, box[1]), min(im.size[0], box[2]), min(im.size[1], box[3]))
        yield "%s_%02d" % (leaf.name, n), im.crop(box), text


def padded(im, by, fill):
    out = Image.new("L", (im.size[0] + 2 * by, im.size[1] + 2 * by), fill)
    out.paste(im, (by, by))
    return out


def paper_of(im):
    return int(np.percentile(np.asarray(im), 90))


SLIVER_PADS = {"sliver": (0, None), "sliver-paper": (40, paper_of), "sliver-white": (150, lambda im: 255)}


def sliver_samples(kind, leaves, out):
    by, fill = SLIVER_PADS[kind]
    samples = []
    for leaf in leaves:
        for name, im, text in sliver_images(leaf):
            if by:
                im = padded(im, by, fill(im))
            path = os.path.join(out, "%s-%s.png" % (kind, name))
            im.save(path)
            samples.append(Sample(name, path, text, 1, None))
    return samples


def sliver_book_samples(leaves, out):
    """One page per leaf: a run of 12 to 20 line images cut with slivers,
    as cut, under each other on a white page, a small gap between them."""
    pool = [(im, text) for leaf in leaves for _, im, text in sliver_images(leaf)]
    samples = []
    for leaf in leaves:
        rng = random.Random("sliver-book/" + leaf.name)
        count = min(len(pool), rng.randint(12, 20))
        start = rng.randrange(len(pool))
        chosen = [pool[(start + n) % len(pool)] for n in range(count)]
        margin, gap = 160, rng.randint(6, 24)
        height = sum(im.size[1] for im, _ in chosen) + gap * (count - 1) + 2 * margin
        page = Image.new("L", (max(im.size[0] for im, _ in chosen) + 2 * margin, height), 255)
        y = margin
        for im, _ in chosen:
            page.paste(im, (margin, y))
            y += im.size[1] + gap
        path = os.path.join(out, "sliver-book-%s.png" % leaf.name)
        page.save(path)
        samples.append(Sample("%s(%d)" % (leaf.name, count), path, "\n".join(t for _, t in chosen), count, None))
    return samples


def build(kind, leaves, out, data, pairs="sample"):
    if kind == "scanned":
        return scanned_samples(leaves, out)
    if kind in LEAF_VARIANTS:
        return leaf_samples(kind, leaves, out)
    if kind in SLIVER_PADS:
        return sliver_samples(kind, leaves, out)
    builders = {"jpeg30": jpeg_samples, "a4-pdf": a4_samples, "strip": strip_samples,
                "line": line_samples, "book": book_samples, "sliver-book": sliver_book_samples,
                "two-leaves": lambda l, o: two_leaf_samples(l, o, data),
                # every pair is drawn by the reader that reads it, not all up front on one processor
                "leaf-pairs": lambda l, o: leaf_pair_samples(l, o, pairs, write=pairs != "all"),
                "title-pairs": title_pair_samples}
    return builders[kind](leaves, out)


# ---------------------------------------------------------------- reading through the worker

def distance(a, b):
    """Levenshtein distance over code points, a row at a time in numpy
    (the same figure as cer.distance, fast enough for 16-line pages)."""
    if len(a) > len(b):
        a, b = b, a
    if not a:
        return len(b)
    codes = np.array([ord(c) for c in b], np.int64)
    at = np.arange(len(b) + 1, dtype=np.int64)
    prev = at.copy()
    for i, ch in enumerate(a, 1):
        row = np.empty_like(prev)
        row[0] = i
        np.minimum(prev[1:] + 1, prev[:-1] + (codes != ord(ch)), out=row[1:])
        # An insertion from the left: cur[j] = min over k <= j of row[k] + (j - k).
        prev = np.minimum.accumulate(row - at) + at
    return int(prev[-1])


def cer(truth, text):
    ref = normalise(truth)
    return distance(ref, normalise(text)) / float(max(1, len(ref)))


def lines_found(result):
    """Lines with text: a books-mode block holds its lines one to a text line."""
    return sum(1 for l in result.get("lines") or [] for t in (l.get("text") or "").split("\n") if t.strip())


def reader_named(result):
    seg = result.get("segmentation") or {}
    return str(seg.get("reader") or seg.get("method") or "?")


class Worker(measure.Worker):
    """The engine's protocol client on a given engine folder, Tesseract at one thread."""

    def __init__(self, engine):
        super().__init__(dict(os.environ, OMP_THREAD_LIMIT="1"), engine)


class Reader:
    """One worker reading the samples in both entries; a worker that dies is started again."""

    def __init__(self, engine, scratch, rasterize_all):
        self.engine = engine
        self.scratch = scratch
        self.rasterize_all = rasterize_all
        self.worker = Worker(engine)
        self.rendered = {}

    def status(self):
        return self.worker.call("ocr.status", None).get("local", {})

    def close(self):
        self.worker.close()

    def image(self, sample):
        """The image to read: a PDF's page (or, with --rasterize, any file) as the worker renders it."""
        path, _, page = sample.path.partition("#")
        if not page and not self.rasterize_all:
            return path
        if path not in self.rendered:
            out = tempfile.mkdtemp(dir=self.scratch, prefix="pages-")
            result = self.worker.call("rasterize", {"input": path, "outputDir": out,
                                                    "maxPagePixels": MAX_PAGE_PIXELS})
            self.rendered[path] = (out, {f["index"]: f["file"] for f in result["files"]})
        out, files = self.rendered[path]
        return os.path.join(out, files[int(page or 1)])

    def woodblock(self, image):
        crops = tempfile.mkdtemp(dir=self.scratch, prefix="crops-")
        try:
            layout = self.worker.call("layout.auto", {"image": image, "outDir": crops, "pageIndex": 1,
                                                      "maxPagePixels": MAX_PAGE_PIXELS})
            return self.worker.call("ocr.page", {"image": image, "cropsDir": crops, "pageIndex": 1,
                                                 "layout": layout})
        finally:
            shutil.rmtree(crops, ignore_errors=True)

    def books(self, image):
        # A copy: the worker keeps the last page's analysis, and books mode must not take woodblock mode's.
        copy = os.path.join(self.scratch, "book-" + os.path.basename(image))
        shutil.copyfile(image, copy)
        try:
            return self.worker.call("ocr.document", {"image": copy, "pageIndex": 1})
        finally:
            os.unlink(copy)

    def drawn(self, sample):
        """A pair's recipe drawn to a file of its own, for as long as it is read."""
        path = os.path.join(self.scratch, "drawn-%s.png" % sample.name)
        stacked_image(sample.path).save(path, compress_level=1)
        return path

    def read(self, sample, entry):
        drawn = self.drawn(sample) if sample.path.startswith(STACKED) else None
        start = time.monotonic()
        try:
            result = getattr(self, entry)(drawn or self.image(sample))
        except Exception as e:  # a failed page counts as read wrong; the others go on
            if self.worker.proc.poll() is not None:
                self.worker = Worker(self.engine)
                self.rendered = {}
            return Reading(1.0, 0, "error: %s" % str(e)[:60], time.monotonic() - start)
        finally:
            if drawn:
                os.unlink(drawn)
        return Reading(cer(sample.truth, result.get("text") or ""), lines_found(result), reader_named(result),
                       time.monotonic() - start)


class Readers:
    """Readers side by side, one worker each, the samples handed out in turn."""

    def __init__(self, engine, scratch, rasterize_all, jobs):
        self.readers = [Reader(engine, scratch, rasterize_all) for _ in range(max(1, jobs))]
        self.free = queue.Queue()
        for r in self.readers:
            self.free.put(r)

    def status(self):
        return self.readers[0].status()

    def close(self):
        for r in self.readers:
            r.close()

    def _read(self, sample, entries):
        reader = self.free.get()
        try:
            return [reader.read(sample, e) for e in entries]
        finally:
            self.free.put(reader)

    def read_all(self, samples, entries):
        with ThreadPoolExecutor(len(self.readers)) as pool:
            done = list(pool.map(lambda s: self._read(s, entries), samples))
        return {e: [d[n] for d in done] for n, e in enumerate(entries)}


def page_names(data, pages):
    """The leaves asked for: "all" is every leaf of the volume with its transcription."""
    if pages != "all":
        return [p.strip() for p in pages.split(",") if p.strip()]
    names = os.listdir(os.path.join(data, "woodblock-pages"))
    return sorted(n[len("TCCG-001_"):-len(".gt.txt")] for n in names if n.endswith(".gt.txt"))


def direct_line_cer(engine, samples):
    """The line recognizer on the line images themselves, in this process."""
    sys.path.insert(0, engine)
    from kelsa_engine.line_model import shared_model

    model = shared_model()
    if model is None:
        return [None] * len(samples)
    texts = model.read([open_gray(s.path) for s in samples])
    return [cer(s.truth, text) for s, (text, _) in zip(samples, texts)]


# ---------------------------------------------------------------- figures

def mean(values):
    values = list(values)
    return sum(values) / len(values) if values else float("nan")


def readers_summary(readings):
    counts = collections.Counter(r.reader for r in readings)
    return ", ".join("%s %d" % (name, n) if len(counts) > 1 else name for name, n in counts.most_common())


def summary(samples, readings):
    worst = max(range(len(samples)), key=lambda k: readings[k].cer)
    return {"cer": mean(r.cer for r in readings), "worst": (samples[worst].name, readings[worst].cer),
            "found": sum(r.found for r in readings), "expected": sum(s.expected for s in samples),
            "readers": readers_summary(readings), "seconds": mean(r.seconds for r in readings)}


def pct(v):
    return "%6.2f%%" % (100 * v) if v is not None and v == v else "   -   "


def parts_alone(alone, entry, sample):
    """The CER of a sample's parts read alone, weighed by their text; None when one was not read."""
    figures = [alone.get((entry, part)) for part in sample.parts]
    if None in figures:
        return None
    return sum(c * n for c, n in figures) / float(max(1, sum(n for _, n in figures)))


def print_pairs(samples, results, entries, alone):
    """How the images made of parts read against their parts alone."""
    made = [k for k, s in enumerate(samples) if s.parts]
    if not made:
        return
    for entry in entries:
        exact = sum(1 for k in made if results[entry][k].found == samples[k].expected)
        base = [parts_alone(alone, entry, samples[k]) for k in made]
        within = [k for k, b in zip(made, base) if b is not None and results[entry][k].cer <= b + 0.01]
        worse = sorted(((results[entry][k].cer - b, samples[k].name) for k, b in zip(made, base)
                        if b is not None and results[entry][k].cer > b + 0.01), reverse=True)
        print("%-9s made of parts: %d/%d exact in lines, %d/%d within 1 point of their parts alone "
              "(mean %s against %s)%s" % (
                  entry, exact, len(made), len(within), len(made), pct(mean(results[entry][k].cer for k in made)).strip(),
                  pct(mean(b for b in base if b is not None)).strip(),
                  "; worse: " + ", ".join("%s +%.1f" % (n, 100 * d) for d, n in worse[:12]) if worse else ""))


def print_kind(kind, samples, results, entries, scanned, direct, alone=None, rows=True):
    alone = alone or {}
    print("\n== %s (%d images) ==" % (kind, len(samples)))
    head = "%-14s" % "image"
    for entry in entries:
        head += " | %9s %9s %6s  %-16s" % (entry, "(scanned)", "lines", "reader")
    if direct:
        head += " | %8s" % "direct"
    print(head)
    for k, s in enumerate(samples if rows else []):
        row = "%-14s" % s.name
        for entry in entries:
            r = results[entry][k]
            base = scanned.get((entry, s.leaf)) if s.parts is None else parts_alone(alone, entry, s)
            row += " | %9s %9s %6s  %-16s" % (pct(r.cer), "(%s)" % pct(base).strip() if base is not None else "",
                                              "%d/%d" % (r.found, s.expected), r.reader[:16])
        if direct:
            row += " | %8s" % pct(direct[k])
        print(row)
    for entry in entries:
        sm = summary(samples, results[entry])
        same = [scanned.get((entry, s.leaf)) for s in samples]
        beside = "; the same leaves as scanned %s" % pct(mean(same)).strip() if None not in same else ""
        print("%-9s mean %s, worst %s %s, lines %d/%d, %.2f s an image%s" % (
            entry, pct(sm["cer"]).strip(), sm["worst"][0], pct(sm["worst"][1]).strip(), sm["found"], sm["expected"],
            sm["seconds"], beside))
    print_pairs(samples, results, entries, alone)
    if direct:
        print("the recognizer on the same line images directly: mean %s"
              % pct(mean(d for d in direct if d is not None)).strip())
    sys.stdout.flush()


def print_overall(table, entries):
    print("\n== all kinds: mean CER, lines found / printed, worst image; the readers named ==")
    head = "%-13s %4s" % ("kind", "n")
    for entry in entries:
        head += " | %-9s %9s %-20s" % (entry, "lines", "worst")
    print(head + " | readers (%s)" % " / ".join(entries))
    for kind, n, sums in table:
        row = "%-13s %4d" % (kind, n)
        for entry in entries:
            sm = sums[entry]
            worst = "%s %s" % (sm["worst"][0], pct(sm["worst"][1]).strip())
            row += " | %9s %9s %-20s" % (pct(sm["cer"]), "%d/%d" % (sm["found"], sm["expected"]), worst)
        print(row + " | " + " / ".join(sums[e]["readers"] for e in entries))


def parse_list(text, allowed, what):
    chosen = [k.strip() for k in text.split(",") if k.strip()]
    unknown = [k for k in chosen if k not in allowed]
    if unknown:
        raise SystemExit("unknown %s: %s (known: %s)" % (what, ", ".join(unknown), ", ".join(allowed)))
    return chosen


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=default_data_dir())
    ap.add_argument("--pages", default=",".join(DEV_PAGES))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--entries", default=",".join(ENTRIES))
    ap.add_argument("--engine", default=ENGINE, help="the engine folder to measure")
    ap.add_argument("--rasterize", action="store_true", help="every file through \"rasterize\" first")
    ap.add_argument("--keep", action="store_true", help="leave the variants on disk")
    ap.add_argument("--pairs", choices=("sample", "all"), default="sample", help="leaf-pairs: a sample, or every pair")
    ap.add_argument("--jobs", type=int, default=1, help="workers reading side by side")
    ap.add_argument("--rows", action="store_true", help="a row per image also in kinds of many images")
    args = ap.parse_args(argv)
    kinds = parse_list(args.kinds, KINDS, "kinds")
    entries = parse_list(args.entries, ENTRIES, "entries")
    if "scanned" not in kinds:
        kinds.insert(0, "scanned")  # every kind is shown beside it
    leaves = load_leaves(args.data, page_names(args.data, args.pages))
    scratch = tempfile.mkdtemp(prefix="kelsa-bench-layout-")
    readers = Readers(args.engine, scratch, args.rasterize, args.jobs)
    status = readers.status()
    print("engine: %s (%s)" % (status.get("model", status), args.engine))
    print("leaves: %s" % ", ".join(l.name for l in leaves))
    started = time.monotonic()
    scanned, alone = {}, {}
    table = []
    for kind in kinds:
        samples = build(kind, leaves, scratch, args.data, args.pairs)
        results = readers.read_all(samples, entries)
        if kind == "scanned":
            scanned = {(e, s.leaf): r.cer for e in entries for s, r in zip(samples, results[e])}
        alone.update({(e, s.alone): (r.cer, len(normalise(s.truth)))
                      for e in entries for s, r in zip(samples, results[e]) if s.alone})
        direct = direct_line_cer(args.engine, samples) if kind in ("line", "sliver") else None
        print_kind(kind, samples, results, entries, scanned, direct, alone, len(samples) <= MAX_ROWS or args.rows)
        table.append((kind, len(samples), {e: summary(samples, results[e]) for e in entries}))
    readers.close()
    print_overall(table, entries)
    print("\nload average: %.2f %.2f %.2f; %.0f s in all" % (os.getloadavg() + (time.monotonic() - started,)))
    if args.keep:
        print("variants kept in %s" % scratch)
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
