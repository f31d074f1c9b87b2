"""The cases of bench/drawn_cases.py, each drawn from wide ranges by a
random generator seeded with (seed, kind, index) alone, so that any one case
can be drawn again by itself: pairs of whole scans of real leaves on one
bed, pages of small and tight modern type under uneven light, and real line
images cut with their neighbours' slivers and padded."""

import collections
import glob
import os
import random
import threading

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

import layout_variants as lv
from tests import make_fixtures
from tests.modern_pages import GREY_THIRD_TIGHT, Light, ModernLook, render_modern_page

# One case: its image and text, the lines printed on it, and the images it
# is read beside (a pair's leaves alone, a padded line as cut).
Case = collections.namedtuple("Case", "kind index name about image truth expected parts")
Part = collections.namedtuple("Part", "name image truth expected")

KINDS = ("scan-pairs", "tight-modern", "padded-lines")
NAMED = {"tight-modern:grey-third": GREY_THIRD_TIGHT}  # named cases drawn by no generator


def case_rng(seed, kind, index):
    return random.Random("%s/%s/%s" % (seed, kind, index))


class Material:
    """The real leaves, line images and corpus the cases are drawn from, read once."""

    def __init__(self, data, pages, faces):
        self.data = data
        self.pages = list(pages)
        self.faces = list(faces)
        self._leaves = {}
        self._corpus = None
        self._lock = threading.Lock()

    def has_data(self):
        return bool(self.data) and os.path.isdir(os.path.join(self.data, "woodblock-pages"))

    def leaf(self, name):
        with self._lock:
            if name not in self._leaves:
                self._leaves[name] = lv.load_leaves(self.data, [name])[0]
            return self._leaves[name]

    def whole_leaves(self):
        """The pool's leaves with a line image for every printed line (a title leaf takes its lines' boxes)."""
        return [n for n in self.pages if len(self.leaf(n).lines) == lv.printed_lines(self.leaf(n).truth)]

    def corpus(self):
        with self._lock:
            if self._corpus is None:
                self._corpus = []
                for path in sorted(glob.glob(os.path.join(self.data or "", "corpus", "*.txt"))):
                    with open(path, encoding="utf-8") as f:
                        self._corpus += [l.strip() for l in f if len(l.strip()) > 20]
            return self._corpus


def draw_case(material, seed, kind, index):
    """The case `index` of a kind under a seed; `index` may name a named case."""
    rng = case_rng(seed, kind, index)
    if "%s:%s" % (kind, index) in NAMED:
        return modern_case(material, rng, kind, index, NAMED["%s:%s" % (kind, index)])
    return DRAWERS[kind](material, rng, kind, index)


# ---------------------------------------------------------------- pairs of whole scans

def paper_noise(rng, size, shade, sigma):
    """Paper of one shade with a fine grain and a slow mottle."""
    w, h = size
    nrng = np.random.default_rng(rng.randrange(1 << 30))
    mottle = Image.fromarray(nrng.normal(0, 1, (h // 64 + 2, w // 64 + 2)).astype(np.float32))
    mottle = np.asarray(mottle.resize((w, h), Image.BICUBIC), np.float32)
    a = shade + 3 * mottle + nrng.normal(0, sigma, (h, w))
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))


def print_box(leaf, size):
    """Where a leaf's print lies: its lines' boxes and the frame's reach around them."""
    boxes = [b for _, b, _ in leaf.lines]
    across, down = 100, 50  # the folio label's box stands further out than the frame's rules
    return (max(0, min(b[0] for b in boxes) - across), max(0, min(b[1] for b in boxes) - down),
            min(size[0], max(b[2] for b in boxes) + across), min(size[1], max(b[3] for b in boxes) + down))


def with_margins(rng, im, box):
    """The sheet cut or widened to paper margins of drawn widths around `box`."""
    w, h = im.size
    left, right = rng.randint(30, 320), rng.randint(30, 320)
    top, bottom = rng.randint(20, 200), rng.randint(20, 200)
    x0, y0, x1, y1 = box[0] - left, box[1] - top, box[2] + right, box[3] + bottom
    shade = int(np.percentile(np.asarray(im), 80))
    sheet = paper_noise(rng, (x1 - x0, y1 - y0), shade, 4.0)
    inside = (max(0, x0), max(0, y0), min(w, x1), min(h, y1))
    sheet.paste(im.crop(inside), (inside[0] - x0, inside[1] - y0))
    return sheet, shade


def scanner_shadow(rng, sheet):
    """A dark band fading inward along one or two of the sheet's edges, where the paper lifts off the glass."""
    a = np.asarray(sheet, np.float32).copy()
    h, w = a.shape
    for side in rng.sample(("top", "bottom", "left", "right"), rng.choice((0, 1, 1, 2))):
        along = h if side in ("top", "bottom") else w
        width = max(4, int(along * rng.uniform(0.02, 0.15)))
        fade = np.linspace(1.0, 0.0, width) ** rng.uniform(0.7, 2.0) * rng.uniform(30, 120)
        if side == "top":
            a[:width] -= fade[:, None]
        elif side == "bottom":
            a[h - width:] -= fade[::-1, None]
        elif side == "left":
            a[:, :width] -= fade[None, :]
        else:
            a[:, w - width:] -= fade[None, ::-1]
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))


def paper_edges(rng, sheet):
    """The sheet's own edges: a dark rim of drawn shade and width, softened."""
    draw = ImageDraw.Draw(sheet)
    w, h = sheet.size
    width = rng.randint(1, 5)
    draw.rectangle((0, 0, w - 1, h - 1), outline=rng.randint(50, 170), width=width)
    return sheet.filter(ImageFilter.GaussianBlur(rng.uniform(0.5, 1.5)))


def whole_scan(rng, im, box):
    """A leaf as a whole scan shows it: its paper margins, its edges and the scanner's shadows."""
    sheet, shade = with_margins(rng, im, box)
    return paper_edges(rng, scanner_shadow(rng, sheet)), shade


def title_sheet(rng, leaf):
    """A title leaf: the leaf's first few lines in larger print, a dark picture panel at each end."""
    count = rng.randint(4, min(7, len(leaf.lines) - 1))
    factor = rng.uniform(1.2, 1.6)
    im = lv.open_gray(leaf.image)
    boxes = [b for _, b, _ in leaf.lines]
    cut = lv.whitest_row_between(im, boxes[count - 1], boxes[count])
    x0, x1 = max(0, min(b[0] for b in boxes) - 45), min(im.size[0], max(b[2] for b in boxes) + 45)
    text = lv.scaled(im.crop((x0, 0, x1, cut)), factor)
    paper = int(np.percentile(np.asarray(text), 90))
    top, bottom = round(boxes[0][1] * factor), round(boxes[count - 1][3] * factor)
    panel_w = round(rng.uniform(0.08, 0.16) * text.size[0])
    margin = round(rng.uniform(0.015, 0.05) * text.size[0])
    below = round((boxes[count][1] - boxes[count - 1][1]) * factor)
    page = paper_noise(rng, (text.size[0] + 2 * (panel_w + margin), text.size[1] + below), paper, 4.0)
    page.paste(text, (panel_w + margin, 0))
    key = "%s/%d" % (leaf.name, rng.randrange(1 << 20))
    for n, x in enumerate((margin // 2, text.size[0] + panel_w + margin + margin // 2)):
        page.paste(lv.picture_panel((panel_w, bottom - top), "%s/%d" % (key, n)), (x, top))
    truth = "\n".join(t for _, _, t in leaf.lines[:count]) + "\n"
    return page, (0, max(0, top - round(50 * factor)), page.size[0], page.size[1]), truth, count, factor


def pair_sheets(material, rng):
    """Two leaves' sheets (a title leaf among them now and then) and what each holds."""
    whole = material.whole_leaves()
    names = rng.sample(whole, 2) if len(whole) > 1 else whole * 2
    title_at = rng.choice((0, 1)) if rng.random() < 0.4 else None
    sheets = []
    for n, name in enumerate(names):
        leaf = material.leaf(name)
        if n == title_at:
            im, box, truth, count, factor = title_sheet(rng, leaf)
            label = "T%s(%d lines x%.2f)" % (name, count, factor)
        else:
            im = lv.open_gray(leaf.image)
            box, truth, count, label = print_box(leaf, im.size), leaf.truth, lv.printed_lines(leaf.truth), name
        sheets.append((label, im, box, truth, count))
    return sheets


def bed_shade(rng):
    return rng.randint(20, 70) if rng.random() < 0.2 else rng.randint(150, 255)


def gap_between(rng, bed, paper, factor):
    """The gap between the two sheets, drawn in the whole image's pixels
    (the image is scaled by `factor` after): often a mere strip of paper
    shade, else bed."""
    if rng.random() < 0.35:
        gap, shade = rng.randint(12, 40), paper
    else:
        gap, shade = rng.randint(20, 320), rng.choice((bed, paper))
    return max(1, round(gap / factor)), shade


def stacked_on_bed(rng, tiles, side, bed, gap, gap_shade):
    """Two sheets one above the other on the bed, `side` pixels of it beside
    the wider; returns the image and the row halfway through the gap."""
    (a, _), (b, _) = tiles
    above, below = rng.randint(0, 120), rng.randint(0, 120)
    w = max(a.size[0], b.size[0]) + 2 * side
    h = above + a.size[1] + gap + b.size[1] + below
    bed_im = paper_noise(rng, (w, h), bed, 2.5)
    middle = above + a.size[1]
    bed_im.paste(paper_noise(rng, (w, gap), gap_shade, 3.0), (0, middle))
    bed_im.paste(a, (rng.randint(0, w - a.size[0]), above))
    bed_im.paste(b, (rng.randint(0, w - b.size[0]), middle + gap))
    return bed_im, middle + gap // 2


def scan_pair_case(material, rng, kind, index):
    sheets = pair_sheets(material, rng)
    relative = rng.uniform(0.7, 1.5)
    tiles = []
    for n, (label, im, box, truth, count) in enumerate(sheets):
        if n == 1:
            im = lv.scaled(im, relative)
            box = tuple(round(v * relative) for v in box)
        tiles.append(whole_scan(rng, im, box))
    bed, side = bed_shade(rng), rng.randint(0, 160)
    factor = rng.randint(1000, 4000) / float(max(t.size[0] for t, _ in tiles) + 2 * side)
    gap, gap_shade = gap_between(rng, bed, tiles[0][1], factor)
    page, middle = stacked_on_bed(rng, tiles, side, bed, gap, gap_shade)
    page = lv.scaled(page, factor)
    middle = round(middle * factor)
    upper, lower = page.crop((0, 0, page.size[0], middle)), page.crop((0, middle, page.size[0], page.size[1]))
    parts = [Part("upper", upper, sheets[0][3], sheets[0][4]), Part("lower", lower, sheets[1][3], sheets[1][4])]
    about = "%s above %s, lower x%.2f, gap %d px shade %d, bed %d, %dx%d" % (
        sheets[0][0], sheets[1][0], relative, round(gap * factor), gap_shade, bed, page.size[0], page.size[1])
    truth = sheets[0][3].rstrip("\n") + "\n" + sheets[1][3]
    return Case(kind, index, "%s:%s" % (kind, index), about, page, truth, sheets[0][4] + sheets[1][4], parts)


# ---------------------------------------------------------------- small, tight modern type

def drawn_light(rng):
    kind = rng.choice(("step-x", "step-y", "gradient"))
    paper = rng.randint(205, 245)
    depth = rng.randint(30, min(120, paper - 90))
    return Light(kind, paper, depth, rng.uniform(0.15, 0.85), rng.uniform(0, 360), rng.randint(2, 40),
                 rng.random() < 0.5)


def drawn_look(rng):
    size = rng.randint(24, 64)
    return ModernLook(size=size, gap=rng.randint(int(round(size / 3.0)), size), lines=rng.randint(4, 10),
                      width=rng.randint(1400, 2400), frame=rng.random() < 0.5, light=drawn_light(rng),
                      spread=rng.choice((1, 3, 3)), wear=rng.randint(0, 3), grain=rng.randint(0, 30),
                      blur=round(rng.uniform(0, 2.0), 2), scan=round(rng.uniform(0.55, 1.0), 3),
                      turn=round(rng.uniform(-2.0, 2.0), 2), quality=rng.randint(50, 95))


def corpus_text(rng, material, face, look):
    """Running corpus text wrapped to the page in its face, or the fixtures' passages without the corpus."""
    corpus = material.corpus()
    if not corpus:
        return None
    font = ImageFont.truetype(make_fixtures.FACES[face], look.size, layout_engine=ImageFont.Layout.RAQM)
    start = rng.randrange(len(corpus))
    text = " ".join(corpus[start:start + 12 * look.lines])
    return make_fixtures.wrap(text, font, look.width - 2 * 130)[1:look.lines + 1]


def modern_case(material, rng, kind, index, look=None):
    face = rng.choice(material.faces) if look is None else material.faces[0]
    look = look or drawn_look(rng)
    image, lines = render_modern_page(rng, make_fixtures.FACES[face], look,
                                      corpus_text(rng, material, face, look))
    light = look.light
    about = "%s %dpx gap %d, %d lines, %s, %s %d-%d at %s, spread %d wear %d grain %d blur %.1f scan %.2f turn %.1f" % (
        face, look.size, look.gap, len(lines), "framed" if look.frame else "no frame", light.kind, light.paper,
        light.depth, "%.0f deg" % light.angle if light.kind == "gradient" else "%.2f" % light.at,
        look.spread, look.wear, look.grain, look.blur, look.scan, look.turn)
    return Case(kind, index, "%s:%s" % (kind, index), about, image, "\n".join(lines), len(lines), [])


# ---------------------------------------------------------------- line images padded

def sliver_cut(rng, leaf, n):
    """Line n of a leaf cut as another edition cuts its lines: its band and a
    fifth to a half of the print's pitch beyond it above and below."""
    centres = [(b[1] + b[3]) / 2.0 for _, b, _ in leaf.lines]
    numbers = [lv.printed_line_number(p) for p, _, _ in leaf.lines]
    pitches = [(b - a) / max(1, m - k) for a, b, k, m in zip(centres, centres[1:], numbers, numbers[1:])] or [60.0]
    above = pitches[n - 1] if n > 0 else pitches[0]
    below = pitches[n] if n < len(pitches) else pitches[-1]
    box = leaf.lines[n][1]
    top = centres[n] - above / 2.0 - rng.uniform(0.2, 0.5) * above
    bottom = centres[n] + below / 2.0 + rng.uniform(0.2, 0.5) * below
    im = lv.open_gray(leaf.image)
    return im.crop((max(0, box[0] - rng.randint(10, 60)), max(0, int(top)),
                    min(im.size[0], box[2] + rng.randint(10, 60)), min(im.size[1], int(round(bottom)))))


def padded_sides(rng, im):
    """The image padded on each side by 0 to 200 px (alike all round in half the cases) of its paper or of white."""
    fill = 255 if rng.random() < 0.5 else lv.paper_of(im)
    same = rng.random() < 0.5
    first = rng.randint(0, 200)
    left, top, right, bottom = [first if same else rng.randint(0, 200) for _ in range(4)]
    out = Image.new("L", (im.size[0] + left + right, im.size[1] + top + bottom), fill)
    out.paste(im, (left, top))
    return out, "white" if fill == 255 else "paper %d" % fill, (left, top, right, bottom)


def padded_line_case(material, rng, kind, index):
    name = rng.choice(material.pages)
    leaf = material.leaf(name)
    n = rng.randrange(len(leaf.lines))
    cut = sliver_cut(rng, leaf, n)
    image, fill, sides = padded_sides(rng, cut)
    line = os.path.basename(leaf.lines[n][0])[len("TCCG-001_"):-len(".png")]
    truth = leaf.lines[n][2]
    about = "%s %dx%d padded %s with %s" % (line, cut.size[0], cut.size[1], "/".join(map(str, sides)), fill)
    return Case(kind, index, "%s:%s" % (kind, index), about, image, truth, 1, [Part("as cut", cut, truth, 1)])


DRAWERS = {"scan-pairs": scan_pair_case, "tight-modern": modern_case, "padded-lines": padded_line_case}
NEEDS_DATA = ("scan-pairs", "padded-lines")
