"""Training material for the line recognizer: the real woodblock lines (cut
again from their leaves with jittered margins, so that the neighbours' stacks
and vowel signs reach in as they do in the program's own crops), their split
into training and development leaves, and the alphabet."""

import csv
import math
import os
import random

from PIL import Image, ImageFilter

# Leaves kept out of training: every figure is reported on these. Both
# ranges of the volume, with and without the folio label.
DEV_PAGES = ("0008", "0017", "0029", "0040", "0047", "0476", "0488", "0498")


def default_data_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "shared", "ocr-data"))


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n")


def page_id(line_name):
    # TCCG-001_0004_01 -> 0004
    return line_name.split("_")[1]


class RealLine:
    def __init__(self, name, text, page_path, box, crop_path):
        self.name = name
        self.text = text
        self.page_path = page_path
        self.box = box
        self.crop_path = crop_path
        self._page = None

    def page(self):
        if self._page is None:
            self._page = Image.open(self.page_path).convert("L")
        return self._page

    def crop(self):
        return Image.open(self.crop_path).convert("L")


def real_lines(data_dir):
    """All cut lines: (name -> RealLine), from boxes.tsv and the .gt.txt files."""
    lines_dir = os.path.join(data_dir, "woodblock-lines")
    pages_dir = os.path.join(data_dir, "woodblock-pages")
    out = []
    with open(os.path.join(lines_dir, "boxes.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            name = row["line"]
            gt = os.path.join(lines_dir, name + ".gt.txt")
            png = os.path.join(lines_dir, name + ".png")
            if not (os.path.isfile(gt) and os.path.isfile(png)):
                continue
            box = tuple(int(row[k]) for k in ("x0", "y0", "x1", "y1"))
            out.append(RealLine(name, read_text(gt), os.path.join(pages_dir, row["page"] + ".png"), box, png))
    return out


def split_lines(lines):
    train = [l for l in lines if page_id(l.name) not in DEV_PAGES]
    dev = [l for l in lines if page_id(l.name) in DEV_PAGES]
    return train, dev


def dev_leaves(data_dir):
    """(image path, transcription) of the development leaves."""
    pages_dir = os.path.join(data_dir, "woodblock-pages")
    out = []
    for p in DEV_PAGES:
        stem = os.path.join(pages_dir, "TCCG-001_%s" % p)
        out.append((stem + ".png", read_text(stem + ".gt.txt")))
    return out


def corpus_lines(data_dir):
    out = []
    folder = os.path.join(data_dir, "corpus")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".txt"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                out.extend(l.strip() for l in f if l.strip())
    return out


def build_alphabet(corpus, real):
    chars = set()
    for t in corpus:
        chars.update(t)
    for l in real:
        chars.update(l.text)
    chars.discard("\n")
    chars.discard("\t")
    return sorted(chars)


def augment_real(line, rng, variety=0.0):
    """A training view of a real line: its box on the leaf with jittered
    margins (neighbours reach in), or its clean cut; then a little warp,
    stroke weight, blur and contrast. With `variety`, as often as that share,
    also stacks drawn wider or narrower along the line and a wavy baseline:
    299 lines are soon known by heart as they stand."""
    if rng.random() < 0.7:
        page = line.page()
        x0, y0, x1, y1 = line.box
        x0 += rng.randint(-6, 10)
        x1 += rng.randint(-10, 6)
        y0 += rng.randint(-10, 6)
        y1 += rng.randint(-6, 10)
        im = page.crop((max(0, x0), max(0, y0), min(page.width, x1), min(page.height, y1)))
    else:
        im = line.crop()
    if rng.random() < variety:
        im = _uneven_widths(im, rng)
    if rng.random() < variety:
        im = _wavy_baseline(im, rng)
    return degrade(im, rng, strength=0.5)


def _uneven_widths(im, rng):
    """Slices of the line stretched or squeezed apart (0.8 to 1.25 times):
    the same text carved by a hand a little looser here, tighter there."""
    slices = rng.randint(3, 8)
    edges = sorted(rng.sample(range(1, im.width), min(slices - 1, im.width - 1)))
    parts, x0 = [], 0
    for x1 in edges + [im.width]:
        part = im.crop((x0, 0, x1, im.height))
        width = max(1, int(round(part.width * rng.uniform(0.8, 1.25))))
        parts.append(part.resize((width, im.height), Image.BILINEAR))
        x0 = x1
    out = Image.new(im.mode, (sum(p.width for p in parts), im.height))
    x = 0
    for part in parts:
        out.paste(part, (x, 0))
        x += part.width
    return out


def _wavy_baseline(im, rng):
    """Columns shifted up and down along a slow wave of a few pixels."""
    amplitude = rng.uniform(1.0, max(1.5, im.height * 0.06))
    period = rng.uniform(0.5, 2.0) * im.width
    phase = rng.uniform(0, math.tau)
    out = Image.new(im.mode, im.size, _paper(im))
    step = 4
    for x in range(0, im.width, step):
        dy = int(round(amplitude * math.sin(phase + math.tau * x / period)))
        out.paste(im.crop((x, 0, min(im.width, x + step), im.height)), (x, dy))
    return out


def degrade(im, rng, strength=1.0):
    """Shared photometric and geometric jitter of a gray line image (ink dark)."""
    w, h = im.size
    if rng.random() < 0.8:
        sx = rng.uniform(0.88, 1.12)
        sy = rng.uniform(0.9, 1.1)
        im = im.resize((max(8, int(w * sx)), max(8, int(h * sy))), Image.BILINEAR)
    if rng.random() < 0.5:
        angle = rng.uniform(-0.8, 0.8)
        im = im.rotate(angle, resample=Image.BILINEAR, expand=False, fillcolor=_paper(im))
    r = rng.random()
    if r < 0.2 * strength:
        im = im.filter(ImageFilter.MinFilter(3))  # ink spreads
    elif r < 0.4 * strength:
        im = im.filter(ImageFilter.MaxFilter(3))  # ink thins
    if rng.random() < 0.4:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.2)))
    if rng.random() < 0.3 * strength:
        # scanned at a lower resolution
        f = rng.uniform(0.45, 0.8)
        small = im.resize((max(8, int(im.width * f)), max(8, int(im.height * f))), Image.BILINEAR)
        im = small.resize(im.size, Image.BILINEAR)
    return im


def _paper(im):
    hist = im.histogram()
    total = sum(hist)
    acc = 0
    for v in range(255, -1, -1):
        acc += hist[v]
        if acc >= total * 0.3:
            return v
    return 255


def seeded(seed):
    return random.Random(seed)
