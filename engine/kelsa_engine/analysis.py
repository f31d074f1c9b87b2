"""Page images made ready for reading: light, grain, contrast, binarisation,
long rules, ink profiles and skew.

Every step is a whole-image operation in C (Pillow's, or numpy's where it is
several times faster), and Python loops run over profiles (one number per
row or column), never pixels.
"""

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps, ImageStat

from .inputs import fit_pixels

def normalise_light(gray):
    """Divides out the paper's uneven brightness: paper becomes white, ink stays dark."""
    w, h = gray.size
    f = 8
    small = gray.resize((max(1, w // f), max(1, h // f)), Image.BOX)
    bg = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.GaussianBlur(3)).resize((w, h), Image.BILINEAR)
    return _divided(gray, bg)


_QUOTIENTS = []


def _divided(gray, bg):
    """min(255, gray * 255 // (bg + 1)) per pixel.

    Looked up rather than computed: each pixel pair, as the 16-bit number
    gray * 256 + bg, indexes a table of the 65536 quotients. Pillow's image
    arithmetic would widen both images to 32 bits and make five passes over
    them, five times slower for the same result (the quotient cut to its
    integer part is the floating-point one too: none lies within float's
    error of an integer).
    """
    if not _QUOTIENTS:
        _QUOTIENTS.append([min(255, a * 255 // (b + 1)) for a in range(256) for b in range(256)])
    # "LA" stores each pixel as the bytes (bg, gray): read as a little-endian
    # 16-bit number that is gray * 256 + bg.
    pairs = Image.merge("LA", (bg, gray)).tobytes()
    index = Image.frombytes("I", gray.size, pairs, "raw", "I;16")
    return index.point(_QUOTIENTS[0], "L")


# Mean difference between a page and its median-filtered copy above which
# the paper's grain is taken for noise: on clean print only stroke edges
# differ (about 2), on grainy paper every pixel does. Below it the filter
# costs more in thin strokes and tshegs than the grain does.
GRAIN = 15.0
# Above this the paper is speckled enough that the plain command, reading
# the file as it stands, takes specks for letters and is sure of them: such
# a page is not read whole (clean print and blur give under 3, coarse scans
# under 5).
SPECKS = 5.5


def grain(gray):
    """How grainy a page is: mean absolute difference to its 3 × 3 median."""
    small = fit_pixels(gray, 2_000_000)
    return ImageStat.Stat(ImageChops.difference(small, median3(small))).mean[0]


def denoise(gray):
    """A page median-filtered: on grainy paper the grain otherwise binarises
    into specks that drown the line profile and Tesseract's layout alike."""
    return median3(gray)


def median3(gray):
    """The 3 x 3 median of a gray image, edges repeated outwards: Pillow's
    MedianFilter(3) to the pixel, in a quarter of its time (which sorts every
    window). Each column of three is sorted once for the three windows that
    share it; a window's median is then the median of the largest of its
    columns' least values, the median of their middle ones and the least
    of their largest."""
    a = np.pad(np.asarray(gray if gray.mode == "L" else gray.convert("L")), 1, mode="edge")
    up, here, down = a[:-2], a[1:-1], a[2:]
    low, high = np.minimum(up, here), np.maximum(up, here)
    least, rest = np.minimum(low, down), np.maximum(low, down)
    middle, most = np.minimum(high, rest), np.maximum(high, rest)
    lows = np.maximum(np.maximum(least[:, :-2], least[:, 1:-1]), least[:, 2:])
    highs = np.minimum(np.minimum(most[:, :-2], most[:, 1:-1]), most[:, 2:])
    return Image.fromarray(_median_of_three(lows, _median_of_three(middle[:, :-2], middle[:, 1:-1], middle[:, 2:]),
                                            highs))


def _median_of_three(a, b, c):
    return np.maximum(np.minimum(a, b), np.minimum(np.maximum(a, b), c))


def otsu(hist):
    total = sum(hist)
    if total == 0:
        return 128
    sum_all = sum(i * v for i, v in enumerate(hist))
    w0 = 0
    sum0 = 0.0
    best, best_t = -1.0, 128
    for t in range(256):
        w0 += hist[t]
        if w0 == 0:
            continue
        w1 = total - w0
        if w1 == 0:
            break
        sum0 += t * hist[t]
        m0 = sum0 / w0
        m1 = (sum_all - sum0) / w1
        between = w0 * w1 * (m0 - m1) ** 2
        if between > best:
            best, best_t = between, t
    return best_t


def ink_mask(norm):
    """Ink as 255, paper as 0."""
    t = otsu(norm.histogram())
    # Faint paper texture never reaches a threshold this close to white.
    t = min(t, 200)
    return norm.point(lambda v: 255 if v <= t else 0)


# Long straight rules (a frame ruled around the text, a line across the
# page): runs of boxes this many pixels wide that are all ink, over at least
# this share of the page's width or height. A line of text is never inked
# solid that far: its headline breaks at every syllable's tsheg.
RULE_BOX = 8
RULE_SPAN = 0.25


def _rule_runs(mask, span):
    """Rows of mask (ink 255) holding a solid run of at least span pixels: {row: [(x0, x1)]}."""
    w, h = mask.size
    cells = max(1, w // RULE_BOX)
    boxes = mask.resize((cells, h), Image.BOX)
    data = boxes.tobytes()
    need = max(2, int(span / (w / float(cells))))
    found = {}
    for y in range(h):
        row = data[y * cells:(y + 1) * cells]
        if row.count(255) < need:
            continue
        start = None
        for x in range(cells + 1):
            solid = x < cells and row[x] >= 240
            if solid and start is None:
                start = x
            elif not solid and start is not None:
                if x - start >= need:
                    found.setdefault(y, []).append((start, x))
                start = None
    # The boxes at either end hold the rule's last pixels (a frame's corners) too.
    k = w / float(cells)
    return {y: [(max(0, int((a - 1) * k)), min(w - 1, int(math.ceil((b + 1) * k)))) for a, b in runs]
            for y, runs in found.items()}


def erase_long_rules(gray):
    """gray with long horizontal and vertical rules painted over in its paper's white.

    Tesseract's page layout takes a ruled frame for a picture, or reads its
    sides as shad marks and runs text lines into it; the text stays.
    """
    mask = ink_mask(gray)
    w, h = gray.size
    rows = _rule_runs(mask, RULE_SPAN * w)
    cols = _rule_runs(mask.transpose(Image.TRANSPOSE), RULE_SPAN * h)
    if not rows and not cols:
        return gray
    out = gray.copy()
    draw = ImageDraw.Draw(out)
    for y, runs in rows.items():
        for x0, x1 in runs:
            draw.line((x0, y, x1, y), fill=255)
    for x, runs in cols.items():
        for y0, y1 in runs:
            draw.line((x, y0, x, y1), fill=255)
    return out


def row_profile(mask):
    """Fraction of ink per row, 0..1."""
    w, h = mask.size
    return [v / 255.0 for v in mask.resize((1, h), Image.BOX).getdata()]


def col_profile(mask):
    w, h = mask.size
    return [v / 255.0 for v in mask.resize((w, 1), Image.BOX).getdata()]


def smooth(profile, radius):
    if radius < 1 or not profile:
        return list(profile)
    n = len(profile)
    acc = [0.0]
    for v in profile:
        acc.append(acc[-1] + v)
    out = []
    for i in range(n):
        a = max(0, i - radius)
        b = min(n, i + radius + 1)
        out.append((acc[b] - acc[a]) / (b - a))
    return out


def estimate_skew(mask, limit=3.0):
    """Angle (degrees) that makes the text rows sharpest in the row profile."""
    w, h = mask.size
    scale = min(1.0, 1200.0 / max(w, h))
    small = mask.resize((max(1, int(w * scale)), max(1, int(h * scale))), Image.BOX)

    def sharpness(angle):
        # Only row sums are compared: nearest-neighbour rotation picks the same
        # angle as bilinear on tilted leaves and costs a quarter as much.
        rot = small.rotate(angle, resample=Image.NEAREST, fillcolor=0)
        prof = rot.resize((1, rot.size[1]), Image.BOX).getdata()
        return sum(float(v) * v for v in prof)

    def sharpest(angles):
        # Pillow lets go of the GIL while it rotates and resamples: the
        # angles are tried side by side.
        return max(zip(_side_by_side().map(sharpness, angles), angles))

    coarse = [0.0] + [a for a in _steps(-limit, limit, 0.5) if abs(a) > 1e-9]
    best = sharpest(coarse)
    fine = [a for a in (best[1] + k * 0.125 for k in range(-4, 5)) if abs(a) <= limit]
    return max(best, sharpest(fine))[1]


def _steps(start, stop, step):
    """start, start + step, ... up to stop, added up as a float loop would."""
    out = []
    a = start
    while a <= stop + 1e-9:
        out.append(a)
        a += step
    return out


_POOL = []


def _side_by_side():
    """A few threads for whole-image steps that run outside the GIL."""
    if not _POOL:
        _POOL.append(ThreadPoolExecutor(max_workers=4, thread_name_prefix="analysis"))
    return _POOL[0]


def flag_runs(flags):
    """(start, end) pairs of consecutive True entries, end exclusive."""
    runs = []
    start = None
    for i, f in enumerate(flags):
        if f and start is None:
            start = i
        elif not f and start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(flags)))
    return runs


def runs_apart(flags, gap):
    """Runs of True entries, those closer than gap joined."""
    joined = []
    for a, b in flag_runs(flags):
        if joined and a - joined[-1][1] < gap:
            joined[-1] = (joined[-1][0], b)
        else:
            joined.append((a, b))
    return joined


def close_gaps(flags, gap):
    out = list(flags)
    runs = flag_runs(flags)
    for (a0, a1), (b0, b1) in zip(runs, runs[1:]):
        if b0 - a1 <= gap:
            for i in range(a1, b0):
                out[i] = True
    return out


def histogram_percentile(hist, q):
    """The gray level below which a share q of a histogram's pixels lie."""
    total = float(sum(hist)) or 1.0
    acc = 0
    for v, n in enumerate(hist):
        acc += n
        if acc >= q * total:
            return v
    return 255


def upright_contrast(gray):
    """Dark ink on light ground: light text on a dark ground (a screenshot, a
    negative) is inverted. The ground is the bulk of the pixels, so the median
    sits close to the ground's side of the histogram. Light text is a small
    share of a page: where a fifth of it and more is light (the white
    page around and between leaves of gray paper), or where the light
    stays light over squares wider than a stroke, the light is paper."""
    hist = gray.histogram()
    p5, median, p80, p95 = (histogram_percentile(hist, q) for q in (0.05, 0.5, 0.8, 0.95))
    if (p95 - median > 2 * (median - p5) and p95 - p5 > 40 and p80 - median < (p95 - median) / 2
            and not _light_in_areas(gray, median, p95)):
        return ImageOps.invert(gray)
    return gray


# Light text's strokes, averaged over squares this many pixels wide, lose
# most of their lead over the ground; a lighter stretch of paper (the
# lighter strip beside a shadow over most of a page) keeps at least this
# share of it.
LIGHT_AREA_SQUARE = 8
LIGHT_AREA_KEPT = 0.85


def _light_in_areas(gray, median, p95):
    """Whether a page's light is stretches of paper rather than strokes."""
    w, h = gray.size
    k = LIGHT_AREA_SQUARE
    if w < 4 * k or h < 4 * k:
        return False
    small = gray.resize((w // k, h // k), Image.BOX)
    return histogram_percentile(small.histogram(), 0.95) - median >= LIGHT_AREA_KEPT * (p95 - median)


def content_box(gray):
    """The leaf inside a dark scanner background: trims near-black edge rows and columns.

    Returns (x0, y0, x1, y1) in gray's pixels; the whole image when there is
    no dark surround. Only runs that touch the image's edge and are far darker
    on average than the paper count: no column of text is that dark.
    """
    w, h = gray.size

    def trim(means, size):
        paper = sorted(means)[int(len(means) * 0.9)]
        dark = [v < paper * 0.45 for v in means]
        a = 0
        while a < size and dark[a]:
            a += 1
        b = size
        while b > a and dark[b - 1]:
            b -= 1
        if b - a < size * 0.3:
            return 0, size
        # A few pixels more: the blurred edge of the leaf.
        edge = max(2, size // 200)
        return (min(a + edge, b) if a else 0), (max(b - edge, a) if b < size else size)

    x0, x1 = trim(list(gray.resize((w, 1), Image.BOX).getdata()), w)
    y0, y1 = trim(list(gray.resize((1, h), Image.BOX).getdata()), h)
    return (x0, y0, x1, y1)
