"""Where the print lies on a scan: the sheet among a dark surround, and the
text blocks on it among wide margins, scanner edges, folio labels, marginal
notes and a second leaf.

A scan is not always a leaf cut to its frame: a flatbed leaves white
margins and the scanner's edges, a camera a dark table around the sheet, an
A4 page a leaf at its top, and two leaves may share one image. The layout
first finds the blocks of print, then the lines inside each block.
"""

from dataclasses import dataclass

import numpy as np
from PIL import Image

from .analysis import content_box, flag_runs, histogram_percentile, otsu, runs_apart


# The sheet's surround: a column or row darker than the paper over at least
# this share of its length belongs to it (a text column never is: vertical
# rules lie inside the sheet, behind its blank margin).
SURROUND_SHARE = 0.8
# Analysed at this many pixels on the longer side: a table's texture and the
# letters blur out, the sheet's edge stays.
SURROUND_SIZE = 400


def sheet_box(gray):
    """(x0, y0, x1, y1) of the sheet inside a darker surround (a table under a
    camera, a scanner's black lid); the whole image when there is none.

    Edge rows and columns that are mostly darker than a threshold between
    the surround and the paper are trimmed from each side inwards, again and
    again: once the columns left and right of the sheet are gone, the rows
    above and below it are all surround too.
    """
    box = _inside_surround(gray)
    # A line image padded out: its cut edges, where its neighbours'
    # slivers are told, are the panel's, not the padding's.
    return _padded_line_image(gray, box) or box


def padded_line_image(gray):
    """The box of a line image padded out with one shade, or None; on a
    small page, of any shape: a short line image (a few words, or a few
    words with their neighbours' slivers, as high as it is wide) padded out
    read its cut edges, beside the padding, as paper's edges, and its
    slivers as lines."""
    return _padded_line_image(gray, _inside_surround(gray), 0.0)


def _inside_surround(gray):
    # A scanner's black edge rows and columns first, as a leaf scanned to
    # its edges has them; then a wider surround, if any is left.
    cx0, cy0, cx1, cy1 = content_box(gray)
    x0, y0, x1, y1 = _surround_box(gray.crop((cx0, cy0, cx1, cy1)))
    return (cx0 + x0, cy0 + y0, cx0 + x1, cy0 + y1)


def _padded_line_image(gray, box, aspect=None):
    panels = line_images(gray.crop(box), aspect)
    if len(panels) != 1:
        return None
    return (box[0] + panels[0][0], box[1] + panels[0][1], box[0] + panels[0][2], box[1] + panels[0][3])


# Padding around a line image is one shade (paper or white put around it):
# rows and columns this share of whose pixels lie within PAD_LEVELS of the
# border's shade. A scanned line image's own paper is grained: its rows hold
# under SCANNED_PAPER of their pixels that near one shade (0.05 to 0.47 on
# line images of real leaves, padded with their paper's shade), where most
# rows of a clean rendered line on white hold nearly all of them.
PAD_LEVELS = 4
PAD_SHARE = 0.98
SCANNED_PAPER = 0.6
# A line image is at least this many times as wide as high.
PANEL_ASPECT = 6.0


def line_images(gray, aspect=None):
    """(x0, y0, x1, y1) of each scanned line image set on a padding of one
    shade (one padded out, or several stacked on a white page), top to
    bottom; [] when the page is no such thing. aspect: how many times as
    wide as high a line image is at least (PANEL_ASPECT where not given)."""
    aspect = PANEL_ASPECT if aspect is None else aspect
    a = np.asarray(gray, np.int16)
    if a.shape[0] < 3 or a.shape[1] < 3:
        return []
    border = np.concatenate([a[0], a[-1], a[:, 0], a[:, -1]])
    near = np.abs(a - int(np.median(border))) <= PAD_LEVELS
    rows = near.mean(axis=1) >= PAD_SHARE
    if not (rows[0] and rows[-1]):
        return []
    panels = []
    for top, bottom in flag_runs((~rows).tolist()):
        cols = np.nonzero(near[top:bottom].mean(axis=0) < PAD_SHARE)[0]
        x0, x1 = int(cols[0]), int(cols[-1]) + 1
        if (x1 - x0 < aspect * (bottom - top) or x0 == 0 or x1 == a.shape[1]
                or np.median(near[top:bottom, x0:x1].mean(axis=1)) >= SCANNED_PAPER):
            return []
        panels.append((x0, top, x1, bottom))
    return panels


def _surround_box(gray):
    w, h = gray.size
    k = max(1.0, max(w, h) / float(SURROUND_SIZE))
    sw, sh = max(1, int(w / k)), max(1, int(h / k))
    small = gray.resize((sw, sh), Image.BOX)
    hist = small.histogram()
    paper = histogram_percentile(hist, 0.9)
    t = otsu(hist)
    # Only a surround far darker than the paper counts: a gray page has none.
    if paper - t < 40:
        return (0, 0, w, h)
    dark = small.point(lambda v: 255 if v < t else 0)
    x0, y0, x1, y1 = 0, 0, sw, sh
    for _ in range(4):
        before = (x0, y0, x1, y1)
        cols = _profile(dark.crop((x0, y0, x1, y1)), vertical=True)
        a, b = _trim(cols)
        x0, x1 = x0 + a, x0 + b
        rows = _profile(dark.crop((x0, y0, x1, y1)), vertical=False)
        a, b = _trim(rows)
        y0, y1 = y0 + a, y0 + b
        if (x0, y0, x1, y1) == before or x1 - x0 < 2 or y1 - y0 < 2:
            break
    if (x1 - x0) * (y1 - y0) < 0.05 * sw * sh:
        return (0, 0, w, h)  # no sheet worth the name: a dark page, not a surround
    x0, y0, x1, y1 = _print_kept(small, (x0, y0, x1, y1))
    if _blank(small.crop((x0, y0, x1, y1))):
        # Paper between darker sheets (two gray leaves on a white page), not
        # a sheet on a table: a sheet holds its print.
        return (0, 0, w, h)
    # One small pixel more inwards where the surround was: the sheet's blurred edge.
    x0, y0 = x0 + (1 if x0 else 0), y0 + (1 if y0 else 0)
    x1, y1 = x1 - (1 if x1 < sw else 0), y1 - (1 if y1 < sh else 0)
    if x1 <= x0 or y1 <= y0:
        return (0, 0, w, h)
    return (int(x0 * w / sw), int(y0 * h / sh), int(x1 * w / sw) if x1 < sw else w, int(y1 * h / sh) if y1 < sh else h)


# A side trimmed as surround whose darkest hundredths lie this far below its
# usual shade holds print: it is paper in a shadow (a greyer part of the page
# under a lid not quite shut), not a table or a lid, and stays. A table's
# grain and a lid's edge, blurred at SURROUND_SIZE, vary by a few levels.
PRINT_IN_SHADOW = 40
# Small pixels of a trimmed side next to the sheet left out of that test (the
# sheet's blurred edge, its frame's outer rule), and the fewest it must keep.
SHEET_EDGE = 2
SHADOW_MIN = 4


def _print_kept(small, box):
    """The sheet's box with each trimmed side that holds print given back."""
    sw, sh = small.size
    x0, y0, x1, y1 = box
    e = SHEET_EDGE
    sides = {"left": (0, 0, x0 - e, sh), "right": (x1 + e, 0, sw, sh),
             "top": (0, 0, sw, y0 - e), "bottom": (0, y1 + e, sw, sh)}
    kept = {side: _holds_print(small.crop(strip)) for side, strip in sides.items()
            if min(strip[2] - strip[0], strip[3] - strip[1]) >= SHADOW_MIN}
    return (0 if kept.get("left") else x0, 0 if kept.get("top") else y0,
            sw if kept.get("right") else x1, sh if kept.get("bottom") else y1)


# In a deep shadow print darkens the paper less (small, thin type blurred at
# SURROUND_SIZE: 30 levels under paper of 107, against 40 and more in a
# lighter shade), but still one way only: nine in ten of the side's pixels
# lie within this share of the print's depth above its usual shade (the
# rest may be where the light rises towards the sheet). A table's or a
# lid's grain reaches as far above its usual shade as below it.
PRINT_IN_DEEP_SHADOW = 20
PAPER_ABOVE = 1 / 3.0


def _holds_print(strip):
    hist = strip.histogram()
    dark, usual, light = (histogram_percentile(hist, q) for q in (0.02, 0.5, 0.9))
    below = usual - dark
    return below >= PRINT_IN_SHADOW or (below >= PRINT_IN_DEEP_SHADOW and light - usual <= PAPER_ABOVE * below)


# A sheet's print, blurred at SURROUND_SIZE, still darkens a few hundredths
# of it this far below its paper; blank paper varies by a few levels.
PRINT_BELOW_PAPER = 25


def _blank(small):
    hist = small.histogram()
    return histogram_percentile(hist, 0.9) - histogram_percentile(hist, 0.02) < PRINT_BELOW_PAPER


def _profile(mask, vertical):
    w, h = mask.size
    size = (w, 1) if vertical else (1, h)
    return [v / 255.0 for v in mask.resize(size, Image.BOX).getdata()]


def _trim(shares):
    """The run left between the surround's edge runs (start, end)."""
    n = len(shares)
    a = 0
    while a < n and shares[a] >= SURROUND_SHARE:
        a += 1
    b = n
    while b > a and shares[b - 1] >= SURROUND_SHARE:
        b -= 1
    return a, b


@dataclass(frozen=True)
class Box:
    x0: int
    y0: int
    x1: int
    y1: int

    @property
    def width(self):
        return self.x1 - self.x0

    @property
    def height(self):
        return self.y1 - self.y0

    def tuple(self):
        return (self.x0, self.y0, self.x1, self.y1)


# A run of empty rows at least this many line pitches high parts two blocks
# (two leaves, a leaf and a page number); lines of one block are closer.
BLOCK_GAP_ROWS = 1.2
# Empty columns at least this many pitches wide part blocks side by side
# (a folio label beside the frame, a marginal note, columns).
BLOCK_GAP_COLS = 1.0
# Ink share of a row or column below which it counts as empty (specks).
EMPTY = 0.004


def text_blocks(mask, pitch):
    """The blocks of print on an ink mask (ink 255), in reading order: top to
    bottom, left to right within a row of blocks. pitch is the page's line
    pitch, or None when it shows none (a single line): gaps are then judged
    by the ink's height."""
    w, h = mask.size
    whole = _ink_box(mask, Box(0, 0, w, h))
    if whole is None:
        return []
    unit = pitch or max(8, whole.height // 2)
    # A pitch as tall as the print is the distance between blocks, not lines.
    if pitch and pitch > whole.height / 3.0:
        unit = max(8, whole.height // 8)
    boxes = _cut(mask, whole, unit, horizontal=True, depth=0)
    return _text_like(mask, boxes, unit)


# Cuts nest no deeper than this (leaf, label beside it, a note beside that).
MOST_CUTS = 6


def _cut(mask, box, unit, horizontal, depth, other_tried=False):
    """Recursive cuts along wide empty gaps, rows and columns in turn; a box
    that neither way cuts is a block."""
    shares = _profile(mask.crop(box.tuple()), vertical=not horizontal)
    gap = (BLOCK_GAP_ROWS if horizontal else BLOCK_GAP_COLS) * unit
    runs = runs_apart([v > EMPTY for v in shares], gap)
    if len(runs) <= 1:
        if other_tried or depth >= MOST_CUTS:
            return [box]
        return _cut(mask, box, unit, not horizontal, depth + 1, other_tried=True)
    out = []
    for a, b in runs:
        if horizontal:
            part = _ink_box(mask, Box(box.x0, box.y0 + a, box.x1, box.y0 + b))
        else:
            part = _ink_box(mask, Box(box.x0 + a, box.y0, box.x0 + b, box.y1))
        if part is not None:
            out.extend(_cut(mask, part, unit, not horizontal, depth + 1))
    return out


def _ink_box(mask, box):
    """The box shrunk to its ink, or None when it holds none."""
    found = mask.crop(box.tuple()).getbbox()
    if found is None:
        return None
    return Box(box.x0 + found[0], box.y0 + found[1], box.x0 + found[2], box.y0 + found[3])


# A block narrower than this share of the widest block is a folio label, a
# page number or a marginal note, not page text.
NARROW_BLOCK = 0.25
# Lower than this share of a line pitch: a rule, a scanner's edge, a row of specks.
LOW_BLOCK = 0.4
# Inked over more than this share: a blot, a photo, a dark edge, not print.
SOLID_BLOCK = 0.6


def _text_like(mask, boxes, unit):
    """The blocks that hold page text, in reading order."""
    kept = []
    for b in boxes:
        if b.height < LOW_BLOCK * unit or b.width < unit:
            continue
        ink = _ink_share(mask, b)
        if ink > SOLID_BLOCK or ink < 0.01:
            continue
        # A thin long rule (a scanner edge, a rule between leaves) is no text.
        if b.height < unit and ink > 0.35:
            continue
        if _edge_rows(mask, b) > EDGE_ROWS:
            continue
        kept.append(b)
    if not kept:
        return []
    widest = max(b.width for b in kept)
    kept = [b for b in kept if b.width >= NARROW_BLOCK * widest]
    return _reading_order(kept)


# A row inked without a break over this share of a block's width is an edge
# (a sheet's, a scan's dark border) or a rule: a line of text breaks at every
# syllable's tsheg. A block whose rows are mostly such rows is no text (a
# framed leaf has a few of them, its rules).
EDGE_RUN = 0.6
EDGE_ROWS = 0.3


def _edge_rows(mask, box):
    """The share of the box's rows inked without a break over EDGE_RUN of its width."""
    rows = np.asarray(mask.crop(box.tuple()), dtype=np.uint8) > 0
    if rows.size == 0:
        return 0.0
    padded = np.zeros((rows.shape[0], rows.shape[1] + 2), dtype=np.int8)
    padded[:, 1:-1] = rows
    edges = np.diff(padded, axis=1)
    starts = np.argwhere(edges == 1)
    ends = np.argwhere(edges == -1)
    long_rows = starts[:, 0][(ends[:, 1] - starts[:, 1]) > EDGE_RUN * box.width]
    return len(np.unique(long_rows)) / float(rows.shape[0])


def _ink_share(mask, box):
    region = mask.crop(box.tuple())
    return region.resize((1, 1), Image.BOX).getpixel((0, 0)) / 255.0


def _reading_order(boxes):
    """Top to bottom; blocks beside each other (overlapping in height) left to right."""
    rows = []
    for b in sorted(boxes, key=lambda b: b.y0):
        if rows and b.y0 < min(r.y1 for r in rows[-1]) - 0.5 * b.height:
            rows[-1].append(b)
        else:
            rows.append([b])
    return [b for row in rows for b in sorted(row, key=lambda b: b.x0)]
