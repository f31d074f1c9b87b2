"""Training pages for the line finder: real leaves whose printed lines are
known (woodblock-lines/boxes.tsv and the line images cut from them), made
into the scans the program meets (turned, scaled, cropped through the frame,
on a white bed, a dark table or an A4 page, two leaves to an image, strips
of a few lines, single lines with their neighbours' slivers, book pages of
stacked lines), each with its target: the core of every whole printed line.

A line's core is the strip along its centre, CORE_SHARE of the pitch high,
following the line's own tilt; frame rules, the paper's and scanner's edges,
the folio label and a neighbour's sliver cut by the image's edge are never
cores, so the network learns to leave them out. Where a cut leaves a line
half in the image, its core is neither asked for nor forbidden (IGNORE).
"""

import io
import os
import random
from dataclasses import dataclass

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

from kelsa_engine.line_finder import CORE_SHARE, prepare_page
from training.data import DEV_PAGES

IGNORE = 128  # target value: not scored
LINE = 255


@dataclass
class PrintedLine:
    """A printed line on its leaf: centre y = a + b * x between x0 and x1,
    and the line image cut from the leaf (its own ink on paper grey)."""
    a: float
    b: float
    x0: int
    x1: int
    image_path: str
    box: tuple

    def centre(self, x):
        return self.a + self.b * x


@dataclass
class Leaf:
    name: str
    image: Image.Image
    lines: list
    pitch: float


def _line_geometry(line_image, box):
    """The centre line (a, b) and ink extent of a cut line, in leaf pixels:
    the ink's mean row in windows along the line, fitted straight."""
    a = np.asarray(line_image, np.float32)
    paper = float(np.median(a))
    ink = a < 0.7 * paper
    cols = np.nonzero(ink.sum(axis=0) >= 2)[0]
    if len(cols) < 10:
        return None
    xs, ys, ws = [], [], []
    for c0 in range(int(cols[0]), int(cols[-1]) + 1, 24):
        win = ink[:, c0:c0 + 24]
        n = win.sum()
        if n < 20:
            continue
        rows = np.nonzero(win)[0]
        xs.append(c0 + 12)
        ys.append(rows.mean())
        ws.append(n)
    if len(xs) < 4:
        return None
    b, a0 = np.polyfit(np.array(xs, float), np.array(ys, float), 1, w=np.sqrt(ws))
    x0, y0 = box[0], box[1]
    # y = a0 + b (x - x0) + y0 in leaf coordinates
    return (a0 + y0 - b * x0, b, x0 + int(cols[0]), x0 + int(cols[-1]) + 1)


def load_leaves(data_dir, exclude=DEV_PAGES):
    """The leaves whose 8 printed lines all have a cut line image, but the excluded ones."""
    by_page = {}
    with open(os.path.join(data_dir, "woodblock-lines", "boxes.tsv"), encoding="utf-8") as f:
        next(f)
        for row in f:
            name, page, _, x0, y0, x1, y1 = row.split()
            by_page.setdefault(page, []).append((name, (int(x0), int(y0), int(x1), int(y1))))
    leaves = []
    for page, rows in sorted(by_page.items()):
        number = page.split("_")[1]
        if number in exclude or len(rows) != 8:
            continue
        lines = []
        for name, box in sorted(rows, key=lambda r: r[1][1]):
            path = os.path.join(data_dir, "woodblock-lines", name + ".png")
            geometry = _line_geometry(Image.open(path).convert("L"), box)
            if geometry is None:
                break
            lines.append(PrintedLine(*geometry, path, box))
        if len(lines) != 8:
            continue
        mid = 1024.0
        centres = [l.centre(mid) for l in lines]
        pitch = float(np.median(np.diff(centres)))
        image = Image.open(os.path.join(data_dir, "woodblock-pages", page + ".png")).convert("L")
        leaves.append(Leaf(number, image, lines, pitch))
    return leaves


# ---------------------------------------------------------------- targets

@dataclass
class Placed:
    """A printed line placed on a canvas: its centre shifted by (dx, dy),
    scaled by k, and whether its core is wanted (LINE), forbidden (0) or not
    scored (IGNORE)."""
    line: PrintedLine
    dx: float
    dy: float
    k: float
    value: int


def draw_targets(size, placed, pitch):
    """The target image: every placed line's core as its value, on 0."""
    target = Image.new("L", size, 0)
    draw = ImageDraw.Draw(target)
    for p in sorted(placed, key=lambda p: p.value):  # wanted cores drawn last
        if p.value == 0:
            continue
        half = 0.5 * CORE_SHARE * pitch * p.k
        x0, x1 = p.line.x0, p.line.x1
        y0, y1 = p.line.centre(x0), p.line.centre(x1)
        poly = [(p.dx + x0 * p.k, p.dy + y0 * p.k - half), (p.dx + x1 * p.k, p.dy + y1 * p.k - half),
                (p.dx + x1 * p.k, p.dy + y1 * p.k + half), (p.dx + x0 * p.k, p.dy + y0 * p.k + half)]
        draw.polygon(poly, fill=p.value)
    return target


def cut_value(line, top, bottom, pitch):
    """A line in a crop from row top to bottom: wanted when its whole height
    is inside, forbidden when no more than a sliver is, else not scored."""
    ys = (line.centre(line.x0), line.centre(line.x1))
    lo, hi = min(ys) - 0.42 * pitch, max(ys) + 0.42 * pitch
    if lo >= top and hi <= bottom:
        return LINE
    c_lo, c_hi = min(ys), max(ys)
    if c_hi < top + 0.1 * pitch or c_lo > bottom - 0.1 * pitch:
        return 0
    return IGNORE


# ---------------------------------------------------------------- scans

def _paper_grey(im):
    return int(np.percentile(np.asarray(im), 80))


def whole_leaf(leaf, rng, pool):
    im = leaf.image
    placed = [Placed(l, 0, 0, 1, LINE) for l in leaf.lines]
    if rng.random() < 0.4:
        # cut through the margin or the frame on some sides
        w, h = im.size
        xs = [l.x0 for l in leaf.lines] + [l.x1 for l in leaf.lines]
        tops = [min(l.centre(l.x0), l.centre(l.x1)) for l in leaf.lines]
        bottoms = [max(l.centre(l.x0), l.centre(l.x1)) for l in leaf.lines]
        x0 = rng.randint(0, max(0, min(xs) - 4))
        x1 = rng.randint(min(w, max(xs) + 4), w)
        y0 = rng.randint(0, max(0, int(min(tops) - 0.75 * leaf.pitch)))
        y1 = rng.randint(min(h, int(max(bottoms) + 0.75 * leaf.pitch)), h)
        im = im.crop((x0, y0, x1, y1))
        placed = [Placed(l, -x0, -y0, 1, LINE) for l in leaf.lines]
    return im, placed, 1.0


def on_white_bed(leaf, rng, pool):
    im, placed, _ = whole_leaf(leaf, rng, pool)
    w, h = im.size
    mx, my = int(rng.uniform(0.05, 0.3) * w), int(rng.uniform(0.1, 0.7) * h)
    bed = Image.new("L", (w + 2 * mx, h + 2 * my), rng.randint(225, 255))
    bed.paste(im, (mx, my))
    draw = ImageDraw.Draw(bed)
    for _ in range(rng.randint(0, 3)):
        if rng.random() < 0.5:
            x = rng.randint(0, bed.size[0] - 1)
            draw.line([(x, 0), (x, bed.size[1])], fill=rng.randint(120, 225), width=rng.randint(1, 5))
        else:
            y = rng.choice([rng.randint(0, my), rng.randint(bed.size[1] - my, bed.size[1] - 1)])
            draw.line([(0, y), (bed.size[0], y)], fill=rng.randint(120, 225), width=rng.randint(1, 5))
    return bed, [Placed(p.line, p.dx + mx, p.dy + my, 1, p.value) for p in placed], 1.0


def on_dark_table(leaf, rng, pool):
    im, placed, _ = whole_leaf(leaf, rng, pool)
    w, h = im.size
    mx, my = int(rng.uniform(0.03, 0.25) * w), int(rng.uniform(0.05, 0.5) * h)
    tw, th = w + 2 * mx, h + 2 * my
    nrng = np.random.default_rng(rng.randint(0, 1 << 30))
    coarse = Image.fromarray(nrng.integers(0, 255, (th // 8 + 1, tw // 32 + 1), dtype=np.uint8))
    grain = np.asarray(coarse.resize((tw, th), Image.BICUBIC), np.float32)
    table = rng.randint(10, 70) + 0.1 * (grain - 128) + nrng.normal(0, 5, (th, tw))
    table = Image.fromarray(np.clip(table, 0, 255).astype(np.uint8))
    table.paste(im, (mx, my))
    return table, [Placed(p.line, p.dx + mx, p.dy + my, 1, p.value) for p in placed], 1.0


def on_a4(leaf, rng, pool):
    # At half size: the page is scaled down to the network's pitch anyway.
    page = Image.new("L", (1240, 1754), rng.randint(235, 255))
    width = rng.randint(800, 1150)
    k = width / leaf.image.size[0]
    im = leaf.image.resize((width, round(leaf.image.size[1] * k)), Image.BOX)
    x, y = rng.randint(0, 1240 - width), rng.randint(30, 300)
    page.paste(im, (x, y))
    placed = [Placed(l, x, y, k, LINE) for l in leaf.lines]
    if rng.random() < 0.5:
        other = rng.choice(pool)
        im2 = other.image.resize((width, round(other.image.size[1] * k)), Image.BOX)
        y2 = y + im.size[1] + rng.randint(30, 200)
        if y2 + im2.size[1] < 1754:
            page.paste(im2, (x, y2))
            placed += [Placed(l, x, y2, k, LINE) for l in other.lines]
    return page, placed, k


def two_leaves(leaf, rng, pool):
    other = rng.choice(pool)
    a, b = leaf.image, other.image
    gap = rng.randint(0, 200)
    im = Image.new("L", (max(a.size[0], b.size[0]), a.size[1] + gap + b.size[1]), 255)
    im.paste(a, (0, 0))
    im.paste(b, (0, a.size[1] + gap))
    placed = [Placed(l, 0, 0, 1, LINE) for l in leaf.lines] + \
             [Placed(l, 0, a.size[1] + gap, 1, LINE) for l in other.lines]
    return im, placed, 1.0


def _boundary(leaf, n, rng):
    """A row between printed line n - 1 and n (n may be 0 or 8: above or
    below the text), jittered by up to a quarter pitch."""
    mid = (leaf.lines[0].x0 + leaf.lines[0].x1) / 2.0
    p = leaf.pitch
    if n == 0:
        y = leaf.lines[0].centre(mid) - 0.6 * p
    elif n >= len(leaf.lines):
        y = leaf.lines[-1].centre(mid) + 0.6 * p
    else:
        y = (leaf.lines[n - 1].centre(mid) + leaf.lines[n].centre(mid)) / 2.0
    return int(y + rng.uniform(-0.25, 0.25) * p)


def strip(leaf, rng, pool):
    """A few consecutive lines cut at line boundaries, the leaf's width or less."""
    count = rng.choice((1, 2, 3, 4, 4))
    first = rng.randrange(0, 9 - count)
    top = max(0, _boundary(leaf, first, rng))
    bottom = min(leaf.image.size[1], _boundary(leaf, first + count, rng))
    x0 = rng.randint(0, max(0, leaf.lines[0].x0 - 2))
    x1 = rng.randint(min(leaf.image.size[0], max(l.x1 for l in leaf.lines) + 2), leaf.image.size[0])
    im = leaf.image.crop((x0, top, x1, bottom))
    placed = [Placed(l, -x0, -top, 1, cut_value(l, top, bottom, leaf.pitch)) for l in leaf.lines]
    return im, placed, 1.0


def sliver_line(leaf, rng, pool):
    """One line cut tight or loose: its neighbours' feet and heads at the edges."""
    n = rng.randrange(len(leaf.lines))
    line = leaf.lines[n]
    ys = (line.centre(line.x0), line.centre(line.x1))
    half = rng.uniform(0.55, 0.95) * leaf.pitch
    top = max(0, int(min(ys) - half + rng.uniform(-0.1, 0.1) * leaf.pitch))
    bottom = min(leaf.image.size[1], int(max(ys) + half + rng.uniform(-0.1, 0.1) * leaf.pitch))
    x0 = max(0, line.x0 - rng.randint(0, 40))
    x1 = min(leaf.image.size[0], line.x1 + rng.randint(0, 40))
    im = leaf.image.crop((x0, top, x1, bottom))
    placed = [Placed(l, -x0, -top, 1, LINE if l is line else cut_value(l, top, bottom, leaf.pitch))
              for l in leaf.lines]
    if rng.random() < 0.3:
        # as cut: only the line's own ink, the rest paper grey
        own = Image.open(line.image_path).convert("L")
        im = own
        placed = [Placed(line, -line.box[0], -line.box[1], 1, LINE)]
    return im, placed, 1.0


def book_page(leaf, rng, pool):
    """Cut lines of several leaves stacked on a white page at a regular pitch."""
    lines = [l for lf in rng.sample(pool, min(3, len(pool))) for l in lf.lines]
    rng.shuffle(lines)
    lines = lines[:rng.randint(3, 16)]
    images = []
    for l in lines:
        im = Image.open(l.image_path).convert("L")
        a = np.asarray(im, np.float32)
        paper = max(1.0, float(np.percentile(a, 90)))
        images.append(Image.fromarray(np.clip(a * 255.0 / paper, 0, 255).astype(np.uint8)))
    margin = rng.randint(20, 200)
    step = max(im.size[1] for im in images) + rng.randint(0, 40)
    page = Image.new("L", (max(im.size[0] for im in images) + 2 * margin, len(images) * step + 2 * margin), 255)
    placed = []
    for n, (l, im) in enumerate(zip(lines, images)):
        x, y = margin, margin + n * step + (step - im.size[1]) // 2
        page.paste(im, (x, y))
        placed.append(Placed(l, x - l.box[0], y - l.box[1], 1, LINE))
    return page, placed, 1.0


# Faces for printed pages beside the leaves: modern Tibetan type, and the
# Latin and Chinese a book page may hold.
OTHER_FACES = ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
               "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc")
LATIN = "The quick brown fox jumps over the lazy dog, 1234567890; Tibetan texts in their printed editions."
CHINESE = "藏文木刻本的识别需要找到每一行文字并且逐行阅读书籍页面包含段落标题与页码"


class PrintedPages:
    """Pages of rendered print: corpus lines in the system's Tibetan faces
    (squeezed as carved letters are, or as typeset), at a pitch of their
    own, sometimes in a ruled frame with a boxed label beside it, now and
    then a line of Latin or Chinese."""

    def __init__(self, corpus):
        from training.synth import tibetan_fonts
        self.corpus = corpus
        self.faces = tibetan_fonts()
        self.others = [f for f in OTHER_FACES if os.path.exists(f)]
        self.cache = {}

    def font(self, path, size):
        from PIL import ImageFont
        key = (path, size)
        if key not in self.cache:
            self.cache[key] = ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.RAQM)
        return self.cache[key]

    def text(self, rng, length):
        i = rng.randrange(len(self.corpus))
        out = ""
        while len(out) < length:
            out += self.corpus[i % len(self.corpus)] + " "
            i += 1
        return out[:length].strip() or "ཀ་"

    def page(self, rng):
        size = rng.randint(18, 40)
        face = rng.choice(self.faces)
        count = rng.randint(2, 14)
        pitch = size * rng.uniform(1.25, 2.3)
        squeeze = rng.uniform(0.6, 0.9) if rng.random() < 0.6 else 1.0
        width = int(size * rng.uniform(25, 60))
        margin = int(rng.uniform(1, 4) * size)
        page = Image.new("L", (width + 2 * margin, int(count * pitch + 2 * margin)), 255)
        lines = []
        for n in range(count):
            other = rng.random() < 0.08 and self.others
            path = rng.choice(self.others) if other else face
            font = self.font(path, size if not other else int(size * 0.8))
            chars = int(width / (size * (0.35 if not other else 0.5)) * squeeze)
            text = (LATIN if path.endswith(".ttf") else CHINESE) * 4 if other else self.text(rng, chars)
            if n == count - 1 or rng.random() < 0.1:
                text = text[:max(4, int(len(text) * rng.uniform(0.2, 1.0)))]
            line = Image.new("L", (int(size * len(text) * 1.2) + 4 * size, int(3 * size)), 0)
            ImageDraw.Draw(line).text((size, size // 2), text, font=font, fill=255)
            box = line.getbbox()
            if not box:
                continue
            line = line.crop(box)
            if squeeze != 1.0:
                line = line.resize((max(1, int(line.size[0] * squeeze)), line.size[1]), Image.BILINEAR)
            line = line.crop((0, 0, min(line.size[0], width), line.size[1]))
            a = np.asarray(line, np.float32)
            rows = a.sum(axis=1)
            cy = float((rows * np.arange(len(rows))).sum() / max(1.0, rows.sum()))
            top = int(margin + n * pitch + pitch / 2 - cy)
            page.paste(0, (margin, top), line)
            lines.append(PrintedLine(top + cy, 0.0, margin, margin + line.size[0], None, None))
        if rng.random() < 0.4:
            self._frame(page, rng, margin, size)
        return page, lines, pitch

    @staticmethod
    def _frame(page, rng, margin, size):
        """A ruled frame around the text (its inner rule faint or worn into
        dashes now and then, streaks along it), and a boxed label beside it."""
        draw = ImageDraw.Draw(page)
        w, h = page.size
        inset = max(2, margin // 3)
        rule = rng.randint(1, 4)
        draw.rectangle((inset, inset, w - inset, h - inset), outline=0, width=rule)
        inner = (inset + rule + 3, inset + rule + 3, w - inset - rule - 3, h - inset - rule - 3)
        kind = rng.random()
        if kind < 0.3:
            draw.rectangle(inner, outline=rng.choice((0, 120, 180)), width=max(1, rule - 1))
        elif kind < 0.5:
            on, off = rng.randint(10, 40), rng.randint(10, 50)
            for y in (inner[1], inner[3]):
                for x in range(inner[0], inner[2], on + off):
                    draw.rectangle((x, y, min(inner[2], x + on), y + rule + 2), fill=0)
        if rng.random() < 0.3:
            for y in (inner[1] + rule + 2, inner[3] - rule - 2 - size // 2):
                for x in range(inner[0], inner[2], 4):
                    if rng.random() < 0.5:
                        draw.line((x, y, x, y + rng.randint(2, size // 2)), fill=rng.randint(40, 160), width=1)


_PRINTED = []


def printed_page(leaf, rng, pool):
    if not _PRINTED:
        from training.data import corpus_lines, default_data_dir
        _PRINTED.append(PrintedPages(corpus_lines(os.environ.get("KELSA_OCR_DATA") or default_data_dir())))
    page, lines, pitch = _PRINTED[0].page(rng)
    page = _wear(page, rng)
    # the caller scales by the leaf's pitch: k carries this page's pitch over
    return page, [Placed(l, 0, 0, 1, LINE) for l in lines], pitch / leaf.pitch


SCANS = ((printed_page, 0.12), (whole_leaf, 0.3), (on_white_bed, 0.1), (on_dark_table, 0.08), (on_a4, 0.07), (two_leaves, 0.08),
         (strip, 0.15), (sliver_line, 0.14), (book_page, 0.08))


def _rotated(im, target, degrees, fill):
    return (im.rotate(degrees, resample=Image.BICUBIC, expand=True, fillcolor=fill),
            target.rotate(degrees, resample=Image.NEAREST, expand=True, fillcolor=0))


def _wear(im, rng):
    """Print worn or scanned coarsely: ink spread or starved, specks, a blurred low-resolution scan."""
    r = rng.random()
    if r < 0.25:
        im = im.filter(ImageFilter.MinFilter(3))
    elif r < 0.4:
        im = im.filter(ImageFilter.MaxFilter(3))
    if rng.random() < 0.3:
        f = rng.uniform(0.35, 0.7)
        small = im.resize((max(8, int(im.size[0] * f)), max(8, int(im.size[1] * f))), Image.BILINEAR)
        im = small.resize(im.size, Image.BILINEAR)
    if rng.random() < 0.3:
        draw = ImageDraw.Draw(im)
        for _ in range(int(im.size[0] * im.size[1] / 4000)):
            x, y, rad = rng.randrange(im.size[0]), rng.randrange(im.size[1]), rng.choice((1, 1, 2, 3))
            draw.ellipse((x - rad, y - rad, x + rad, y + rad), fill=rng.choice((0, 60, 110)))
    return im


def _photometric(im, rng):
    if rng.random() < 0.3:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.5)))
    if rng.random() < 0.4:
        a = np.asarray(im, np.float32)
        lo, hi = rng.uniform(0, 60), rng.uniform(190, 255)
        a = lo + a * (hi - lo) / 255.0
        a += np.random.default_rng(rng.randint(0, 1 << 30)).normal(0, rng.uniform(0, 8), a.shape)
        im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    if rng.random() < 0.3:
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=rng.randint(20, 70))
        im = Image.open(io.BytesIO(buf.getvalue())).convert("L")
    return im


# The pitch the network sees lines at, from this to that many pixels: the
# program scales a page to the middle of it, from a pitch it estimates.
PITCH_RANGE = (6.5, 15.0)


def sample(leaves, rng):
    """One training page: (network input float32 HxW, target uint8 HxW)."""
    leaf = rng.choice(leaves)
    scan = rng.choices([s for s, _ in SCANS], weights=[w for _, w in SCANS])[0]
    im, placed, k = scan(leaf, rng, leaves)
    target = draw_targets(im.size, placed, leaf.pitch * (k if scan is printed_page else 1.0))
    if rng.random() < 0.7:
        # Turned on the scanner, or turned by the program that wrote the
        # file: the corners are paper, white or the table.
        fill = rng.choice((_paper_grey(im), 255, 255, rng.randint(0, 60))) if scan is not on_dark_table else 30
        im, target = _rotated(im, target, rng.uniform(-4.0, 4.0), fill)
    pitch = leaf.pitch * k
    scale = rng.uniform(*PITCH_RANGE) / pitch
    size = (max(8, round(im.size[0] * scale)), max(8, round(im.size[1] * scale)))
    im = _photometric(im.resize(size, Image.BOX if scale < 1 else Image.BILINEAR), rng)
    target = target.resize(size, Image.NEAREST)
    return prepare_page(im), np.asarray(target, np.uint8)


def window(x, t, rng, height, width):
    """A window of a page at most height x width, padded with paper (its
    padding and the rows next to a cut edge not scored)."""
    h, w = x.shape
    y0 = rng.randint(0, max(0, h - height))
    x0 = rng.randint(0, max(0, w - width))
    xw = np.zeros((height, width), np.float32)
    tw = np.full((height, width), IGNORE, np.uint8)
    part_x = x[y0:y0 + height, x0:x0 + width]
    part_t = t[y0:y0 + height, x0:x0 + width].copy()
    # A window's cut through the page is no edge of the scan: near it, lines cut are not judged.
    edge = 12
    if y0 > 0:
        part_t[:edge] = IGNORE
    if y0 + height < h:
        part_t[-edge:] = IGNORE
    xw[:part_x.shape[0], :part_x.shape[1]] = part_x
    tw[:part_t.shape[0], :part_t.shape[1]] = part_t
    if part_x.shape[0] < height or part_x.shape[1] < width:
        # padding beyond the scan's own edge: paper, no line
        pad = np.ones((height, width), bool)
        pad[:part_x.shape[0], :part_x.shape[1]] = False
        tw[pad] = 0
    return xw, tw


def seeded(seed):
    return random.Random(seed)
