"""Woodblock leaves laid out: the frame from its rules, the line bands from
the row profile's pitch, and "layout.auto", which hands them out (and their
crops) for "ocr.page"."""

import math
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from PIL import Image

from .analysis import (GRAIN, SPECKS, close_gaps, col_profile, content_box, denoise, estimate_skew, flag_runs, grain,
                       ink_mask, normalise_light, row_profile, smooth, upright_contrast)
from .inputs import ensure_dir, fit_pixels, load_page_image
from .params import DEFAULT_MAX_PAGE_PIXELS, param, pixel_cap

# Largest page analysed: lines are read at a few dozen pixels high.
ANALYSIS_PIXELS = 16_000_000
# A page of fewer pixels than this is a coarse scan (a book page under
# 100 dpi): it is analysed at twice its size. At its own size the strokes of
# blurred, grainy print are a pixel or two wide, the ink mask breaks them
# up or runs neighbouring lines together, and Tesseract's layout finds a
# few lines where there are fourteen.
SMALL_PAGE_PIXELS = 1_000_000
# Share of inked pixels above which a row may be a ruled line (worn rules break up).
RULE_DENSITY = 0.5
# A worn vertical rule: at least this share of the page's height inked, and
# this many times the ink of the columns around it.
RULE_FLOOR = 0.2
RULE_CONTRAST = 2.5
# Share of the frame's first rule's density that the rules stepped over after it reach.
RULE_LIKENESS = 0.85


def find_frame(mask):
    """The text area inside a pecha's ruled frame, or the ink's extent without one.

    The vertical rules are the reliable sign of a frame: no column of text is
    inked over most of the page's height, while a dense headline row of a
    long line can look much like a horizontal rule. So the frame's sides come
    from the vertical rules, its top and bottom from their span, and the
    horizontal rules (single or double) are stepped over from there.
    Returns (x0, y0, x1, y1, ruled) with x1, y1 exclusive.
    """
    w, h = mask.size
    cols = col_profile(mask)
    thin_w = max(3, w // 60)
    vrules = [r for r in flag_runs([v > 0.5 for v in cols]) if r[1] - r[0] <= thin_w]
    left = [r for r in vrules if r[1] <= w * 0.3]
    right = [r for r in vrules if r[0] >= w * 0.7]
    if left and right:
        outer = min(left)
        strip = row_profile(mask.crop((outer[0], 0, outer[1], h)))
        # Worn rules are broken here and there: bridge short breaks.
        spans = flag_runs(close_gaps([v > 0.4 for v in strip], max(3, h // 12)))
    else:
        left, right, spans = _worn_rules(mask, cols)
    if not spans or not left or not right:
        x0, y0, x1, y1 = ink_extent(mask)
        return (x0, y0, x1, y1, False)
    top, bottom = max(spans, key=lambda r: r[1] - r[0])
    x0 = max(r[1] for r in left)
    x1 = min(r[0] for r in right)
    if x1 - x0 < w * 0.2 or bottom - top < h * 0.2:
        x0, y0, x1, y1 = ink_extent(mask)
        return (x0, y0, x1, y1, False)
    rows = row_profile(mask.crop((x0, 0, x1, h)))
    gap = max(3, h // 40)
    reach = max(gap, (bottom - top) // 8)
    y0 = _past_rules(rows, top, 1, gap, reach)
    y1 = _past_rules(rows, bottom - 1, -1, gap, reach) + 1
    if y1 - y0 < h * 0.1:
        y0, y1 = top, bottom
    return (x0, y0, x1, y1, True)


def _worn_rules(mask, cols):
    """The frame of a leaf whose rules are worn, or that spans only part of
    the scan's height: (left rules, right rules, spans of rows where the
    frame is inked). Each rule breaks in other places, so a row belongs to
    the frame where any of them is inked, short breaks bridged."""
    w, h = mask.size
    edge = max(2, w // 100)
    # The scan's own edges are no rules of the leaf.
    vrules = [r for r in vertical_rules(cols, w) if r[0] >= edge and r[1] <= w - edge]
    left = [r for r in vrules if r[1] <= w * 0.3]
    right = [r for r in vrules if r[0] >= w * 0.7]
    inked = [False] * h
    for a, b in left + right:
        for y, v in enumerate(row_profile(mask.crop((a, 0, b, h)))):
            inked[y] = inked[y] or v > 0.4
    return left, right, flag_runs(close_gaps(inked, max(3, h // 12)))


def vertical_rules(cols, width):
    """Column runs that are vertical rules: thin, and inked over most of the
    page's height or, worn, or on a leaf whose frame spans two thirds of it,
    far denser than the columns around them (no column of text is)."""
    thin_w = max(3, width // 60)
    c = np.asarray(cols, dtype=np.float32)
    k = 6 * thin_w + 1
    local = np.median(sliding_window_view(np.pad(c, k // 2, mode="edge"), k), axis=1)
    flags = (c > 0.5) | ((c > RULE_FLOOR) & (c > RULE_CONTRAST * local + 0.05))
    return [r for r in flag_runs(flags.tolist()) if r[1] - r[0] <= thin_w]


def _past_rules(rows, start, direction, gap, reach):
    """From the frame's edge inwards past its rules and the thin gaps between them.

    The rules' span may begin a little outside them (specks beside a rule),
    so the first rule row is looked for within reach of the edge.
    """
    n = len(rows)
    i = start
    while 0 <= i < n and abs(i - start) <= reach and rows[i] <= RULE_DENSITY:
        i += direction
    if not (0 <= i < n) or rows[i] <= RULE_DENSITY:
        return max(0, min(n - 1, start))
    # The rules of one frame are inked alike; a text line's headline beside
    # them is dense too, but far less than a rule drawn across the frame.
    peak = i
    while 0 <= peak + direction < n and rows[peak + direction] > RULE_DENSITY:
        peak += direction
    rule = max(RULE_DENSITY, RULE_LIKENESS * max(rows[min(i, peak):max(i, peak) + 1]))
    last_dense = i
    while 0 <= i < n:
        if rows[i] > rule:
            last_dense = i
        elif abs(i - last_dense) > gap:
            break
        i += direction
    return max(0, min(n - 1, last_dense + direction))


def ink_extent(mask, rows=None, cols=None):
    """Bounding box of the ink, ignoring sparse specks at the edges."""
    w, h = mask.size
    rows = rows if rows is not None else row_profile(mask)
    cols = cols if cols is not None else col_profile(mask)
    ys = [i for i, v in enumerate(smooth(rows, 2)) if v > 0.004]
    xs = [i for i, v in enumerate(smooth(cols, 2)) if v > 0.004]
    if not xs or not ys:
        return (0, 0, w, h)
    return (xs[0], ys[0], xs[-1] + 1, ys[-1] + 1)


def line_pitch(profile):
    """Distance between text lines, from the profile's autocorrelation."""
    n = len(profile)
    if n < 8:
        return None
    step = max(1, n // 400)
    p = [sum(profile[i:i + step]) / step for i in range(0, n - step + 1, step)]
    m = sum(p) / len(p)
    d = [v - m for v in p]
    var = sum(v * v for v in d)
    if var <= 0:
        return None
    corr = []
    for lag in range(len(d) // 2 + 1):
        corr.append(sum(d[i] * d[i + lag] for i in range(len(d) - lag)) / var)
    # The first clear maximum after the central peak has fallen away.
    lag = 1
    while lag < len(corr) - 1 and corr[lag] > 0.0:
        lag += 1
    best, best_lag = 0.15, None
    for k in range(lag, len(corr) - 1):
        if corr[k] > best and corr[k] >= corr[k - 1] and corr[k] >= corr[k + 1]:
            best, best_lag = corr[k], k
            # Stop at the first good peak: later ones are its multiples.
            if corr[k] > 0.3:
                break
    return best_lag * step if best_lag else None


def erase_rules(rows):
    """Rows of horizontal rules set to zero: the frame's own, or those between two leaves.

    A rule is a thin run of dense rows with little ink on either side; a
    text line's headline is as dense, but the letters hang below it.
    """
    out = list(rows)
    n = len(rows)
    for a, b in flag_runs([v > RULE_DENSITY for v in rows]):
        if b - a > max(3, n // 30):
            continue
        above = rows[max(0, a - 8):max(0, a - 2)]
        below = rows[min(n, b + 2):min(n, b + 8)]
        quiet = lambda seg: not seg or sum(seg) / len(seg) < 0.15  # noqa: E731
        if quiet(above) and quiet(below):
            for i in range(max(0, a - 2), min(n, b + 2)):
                out[i] = 0.0
    return out


def find_bands(mask, frame):
    """Line bands (top, bottom) inside the frame, in frame coordinates' y."""
    x0, y0, x1, y1, _ = frame
    region = mask.crop((x0, y0, x1, y1))
    prof = erase_rules(row_profile(region))
    n = len(prof)
    if n == 0 or max(prof) < 0.01:
        return [], None
    pitch = line_pitch(smooth(prof, 1))
    if not pitch or pitch < 8:
        pitch = None
    sm = smooth(prof, max(1, (pitch or 24) // 16))
    peak_max = max(sm)
    bands = []
    if pitch:
        # Headlines: the strongest rows at least ~0.6 pitch apart.
        order = sorted(range(n), key=lambda i: -sm[i])
        peaks = []
        for i in order:
            if sm[i] < peak_max * 0.25:
                break
            if all(abs(i - p) >= pitch * 0.6 for p in peaks):
                peaks.append(i)
        peaks.sort()
        cuts = []
        for a, b in zip(peaks, peaks[1:]):
            lo = a + int(pitch * 0.3)
            hi = max(lo + 1, b - int(pitch * 0.12))
            seg = range(lo, min(hi, n))
            cuts.append(min(seg, key=lambda i: sm[i]) if len(seg) else (a + b) // 2)
        quiet = peak_max * 0.02
        for k, p in enumerate(peaks):
            top = cuts[k - 1] if k > 0 else _walk(sm, p, -1, int(pitch * 0.55), quiet)
            bottom = cuts[k] if k < len(cuts) else _walk(sm, p, 1, int(pitch * 0.95), quiet)
            bands.append((top, bottom))
    else:
        quiet = peak_max * 0.05
        bands = flag_runs([v > quiet for v in sm])
    # Drop slivers: rules, specks, stray vowel marks.
    heights = sorted(b - a for a, b in bands)
    if heights:
        median = heights[len(heights) // 2]
        bands = [(a, b) for a, b in bands if b - a >= median * 0.35]
    return [(a + y0, b + y0) for a, b in bands], pitch


def _walk(profile, start, direction, limit, quiet):
    """From a headline outwards until the profile goes quiet or the limit is reached."""
    i = start
    n = len(profile)
    steps = 0
    while 0 < i < n - 1 and steps < limit:
        if profile[i] <= quiet:
            break
        i += direction
        steps += 1
    return max(0, min(n, i + (1 if direction > 0 else 0)))


class Layout:
    """The analysed page: deskewed images, frame and line boxes."""

    def __init__(self, img, max_pixels=DEFAULT_MAX_PAGE_PIXELS):
        self.page_width, self.page_height = img.size
        # Lines are read at a few dozen pixels high: analysing a 100-megapixel
        # scan at full size would only cost memory and time.
        img = fit_pixels(img, min(max_pixels, ANALYSIS_PIXELS))
        if img.size[0] * img.size[1] < SMALL_PAGE_PIXELS:
            img = img.resize((img.size[0] * 2, img.size[1] * 2), Image.BICUBIC)
        self.width, self.height = img.size
        self.scale = self.page_width / float(self.width)
        gray = img.convert("L")
        # Work inside the leaf only; boxes are shifted back by the offset.
        box = content_box(gray)
        self.offset = box[:2]
        gray = upright_contrast(gray.crop(box))
        paper = grain(gray)
        self.speckled = paper > SPECKS
        if paper > GRAIN:
            gray = denoise(gray)
        self.width, self.height = gray.size
        norm = normalise_light(gray)
        mask = ink_mask(norm)
        angle = estimate_skew(mask)
        if abs(angle) >= 0.1:
            norm = norm.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
            mask = ink_mask(norm)
        self.angle = angle
        self.norm = norm
        self.mask = mask
        self.frame = find_frame(mask)
        bands, self.pitch = find_bands(mask, self.frame)
        self.lines = []
        fx0, _, fx1, _, _ = self.frame
        for top, bottom in bands:
            band = mask.crop((fx0, top, fx1, bottom))
            cols = smooth(col_profile(band), 3)
            xs = [i for i, v in enumerate(cols) if v > 0.01]
            if not xs:
                continue
            pad = max(4, (bottom - top) // 6)
            # Never past the frame: its rules read as shad marks.
            box = (max(fx0, fx0 + xs[0] - pad), max(0, top), min(fx1, fx0 + xs[-1] + 1 + pad),
                   min(self.height, bottom))
            self.lines.append(box)

    def crop(self, box):
        """One line image: the band of the normalised, deskewed page."""
        return self.norm.crop(box)

    def page_box(self, box):
        """A box of the deskewed image as an upright box of the original page."""
        x0, y0, x1, y1 = box
        k = self.scale
        ox, oy = self.offset
        if abs(self.angle) < 0.1:
            return clamped_box((x0 + ox) * k, (y0 + oy) * k, (x1 + ox) * k, (y1 + oy) * k,
                         self.page_width, self.page_height)
        cx, cy = self.width / 2.0, self.height / 2.0
        # Image.rotate(angle) took (x, y) to (cx + dx cos a + dy sin a,
        # cy - dx sin a + dy cos a), y pointing down; this is its inverse.
        a = math.radians(self.angle)
        cos_a, sin_a = math.cos(a), math.sin(a)
        xs, ys = [], []
        for x, y in ((x0, y0), (x1, y0), (x0, y1), (x1, y1)):
            dx, dy = x - cx, y - cy
            xs.append(cx + dx * cos_a - dy * sin_a)
            ys.append(cy + dx * sin_a + dy * cos_a)
        return clamped_box((min(xs) + ox) * k, (min(ys) + oy) * k, (max(xs) + ox) * k, (max(ys) + oy) * k,
                     self.page_width, self.page_height)

    def dimensions(self):
        return {"width": self.page_width, "height": self.page_height}

    def frame_box(self):
        x0, y0, x1, y1, _ = self.frame
        return self.page_box((x0, y0, x1, y1))


def clamped_box(x0, y0, x1, y1, w, h):
    x0 = max(0, min(w, int(round(x0))))
    y0 = max(0, min(h, int(round(y0))))
    x1 = max(x0, min(w, int(round(x1))))
    y1 = max(y0, min(h, int(round(y1))))
    return {"x": x0, "y": y0, "w": x1 - x0, "h": y1 - y0}


class LayoutCache:
    """The last analysed page, so "ocr.page" right after "layout.auto" skips the analysis."""

    def __init__(self):
        self.key = None
        self.layout = None

    @staticmethod
    def file_key(path, cap):
        """What names one page file as it is now: None when it cannot be read."""
        try:
            st = os.stat(path)
        except OSError:
            return None
        return (os.path.abspath(path), st.st_mtime_ns, st.st_size, st.st_ino, cap)

    def get(self, path, cap):
        key = self.file_key(path, cap)
        if key is not None and key == self.key:
            return self.layout
        layout = Layout(load_page_image(path, cap), cap)
        self.key = self.file_key(path, cap)
        self.layout = layout
        return layout


LAYOUTS = LayoutCache()


def m_layout_auto(params):
    path = param(params, "image", str)
    out_dir = param(params, "outDir", str, required=False)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    cap = pixel_cap(params)
    layout = LAYOUTS.get(path, cap)
    if out_dir:
        ensure_dir(out_dir)
    lines = []
    for n, box in enumerate(layout.lines, 1):
        entry = {"id": "l%d" % n, "bbox": layout.page_box(box), "region": list(box)}
        if out_dir:
            name = "line-%03d.png" % n
            # Crops live only until "ocr.page" reads them: stored without
            # compression they are written and read two to five times faster
            # (a page's crops take 2 MB, not 0.5 to 1.4 MB).
            layout.crop(box).save(os.path.join(out_dir, name), compress_level=0)
            entry["crop"] = name
        lines.append(entry)
    return {
        "pageIndex": page_index,
        "method": "projection",
        "dimensions": layout.dimensions(),
        "frame": layout.frame_box(),
        "ruled": layout.frame[4],
        "skew": round(layout.angle, 3),
        "pitch": layout.pitch,
        "maxPagePixels": cap,
        "lines": lines,
    }
