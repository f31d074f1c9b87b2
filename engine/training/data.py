"""Training material for the line recognizer: the real woodblock lines (cut
again from their leaves with jittered margins, so that the neighbours' stacks
and vowel signs reach in as they do in the program's own crops), their split
into training and development leaves, and the alphabet."""

import csv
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


def augment_real(line, rng):
    """A training view of a real line: its box on the leaf with jittered
    margins (neighbours reach in), or its clean cut; then a little warp,
    stroke weight, blur and contrast."""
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
    return degrade(im, rng, strength=0.5)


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
