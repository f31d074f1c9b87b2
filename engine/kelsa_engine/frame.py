"""The sheet made ready for analysis (the page scaled, the sheet cut from its
surround, its light evened and its ink masked, then straightened) and the
frame ruled around a block of print, or its ink's extent without one."""

from dataclasses import dataclass

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from PIL import Image

from .analysis import (GRAIN, SPECKS, close_gaps, col_profile, denoise, flag_runs, grain, ink_mask,
                       normalise_light, row_profile, smooth, upright_contrast)
from .blocks import padded_line_image, sheet_box
from .inputs import fit_pixels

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
# Pages are straightened within this many degrees either way.
SKEW_LIMIT = 5.0


def find_frame(mask, edge=0):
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
    # The sheet's own edges (within `edge` of the crop's) are no rules of the leaf.
    vrules = [r for r in flag_runs([v > 0.5 for v in cols])
              if r[1] - r[0] <= thin_w and (not edge or (r[0] >= edge and r[1] <= w - edge))]
    left = [r for r in vrules if r[1] <= w * 0.3]
    right = [r for r in vrules if r[0] >= w * 0.7]
    if left and right:
        # The innermost rule: a leaf's own edge, or the dark border of an
        # earlier scan, can stand outside the frame and span the whole sheet.
        inner = max(left)
        strip = row_profile(mask.crop((inner[0], 0, inner[1], h)))
        # Worn rules are broken here and there: bridge short breaks.
        spans = flag_runs(close_gaps([v > 0.4 for v in strip], max(3, h // 12)))
    else:
        left, right, spans = _worn_rules(mask, cols, edge)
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
    y0, y1 = _enclosing(rows, y0, y1)
    return (x0, y0, x1, y1, True)


# Rows between the frame's sides inked over this share (the streaks a scan
# leaves along the rules stay under it), but less than a
# rule, are text (or a worn rule). Beyond the frame's own rules (within
# RULES_BAND of its height from its edge), this many such rows (half a line
# of an eight-line leaf) say the frame does not enclose the text: its "rule"
# was a heavy stroke inside the text, or its sides broke off partway.
TEXT_ROW = 0.05
RULES_BAND = 1.0 / 12
TEXT_OUTSIDE = 1.0 / 16


def _enclosing(rows, y0, y1):
    """The frame's top and bottom moved out to take in the text beyond them.
    Rules are rules only where they enclose the text."""
    height = y1 - y0
    need = max(3, int(TEXT_OUTSIDE * height))
    rules = int(RULES_BAND * height)
    above = [i for i in range(0, max(0, y0 - rules)) if TEXT_ROW < rows[i] <= RULE_DENSITY]
    below = [i for i in range(min(len(rows), y1 + rules), len(rows)) if TEXT_ROW < rows[i] <= RULE_DENSITY]
    if len(above) >= need:
        y0 = _past_outer_rules(rows, above[0], -1)
    if len(below) >= need:
        y1 = _past_outer_rules(rows, below[-1], 1) + 1
    return y0, y1


def _past_outer_rules(rows, start, direction):
    """From the outermost text row outwards to the first rule or the end."""
    i = start
    while 0 <= i + direction < len(rows) and rows[i + direction] <= RULE_DENSITY:
        i += direction
    return i


def _worn_rules(mask, cols, edge=0):
    """The frame of a leaf whose rules are worn, or that spans only part of
    the scan's height: (left rules, right rules, spans of rows where the
    frame is inked). Each rule breaks in other places, so a row belongs to
    the frame where any of them is inked, short breaks bridged."""
    w, h = mask.size
    edge = max(2, w // 100) + edge
    # The scan's own edges are no rules of the leaf.
    vrules = [r for r in vertical_rules(cols, w) if r[0] >= edge and r[1] <= w - edge]
    left = [r for r in vrules if r[1] <= w * 0.3]
    right = [r for r in vrules if r[0] >= w * 0.7]
    inked = [False] * h
    # The innermost rules only: a sheet's own edge or an earlier scan's
    # border beyond them can span the whole sheet.
    for a, b in ([max(left)] if left else []) + ([min(right)] if right else []):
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


# A frame found inside another, this much inside it on each side and of at
# least this share of its area, is the leaf's: the outer one was the leaf's
# own edge (the dark border of its scan), laid on a wider sheet or turned.
INNER_FRAME_INSET = 0.02
INNER_FRAME_AREA = 0.3


def inner_frame(mask, frame):
    """The frame, or the ruled frame inside it when the one found was a sheet's edges."""
    if not frame[4]:
        return frame
    x0, y0, x1, y1 = frame[:4]
    inset = int(INNER_FRAME_INSET * (x1 - x0))
    if x1 - x0 <= 4 * inset or y1 - y0 <= 2 * inset:
        return frame
    inner = frame_in(mask, (x0 + inset // 2, y0, x1 - inset // 2, y1))
    ix0, iy0, ix1, iy1 = inner[:4]
    if (inner[4] and ix0 - x0 >= inset and x1 - ix1 >= inset
            and (ix1 - ix0) * (iy1 - iy0) >= INNER_FRAME_AREA * (x1 - x0) * (y1 - y0)):
        return inner
    return frame


def frame_in(mask, box):
    """find_frame inside a box of the mask, in the mask's coordinates. A
    block without a frame is its ink's extent, its sparse edges judged by
    the ink of the page's whole rows and columns, as on a page of one block."""
    x0, y0, x1, y1, ruled = find_frame(mask.crop(box))
    if not ruled:
        return ink_frame(mask, box)
    return (x0 + box[0], y0 + box[1], x1 + box[0], y1 + box[1], ruled)


# A frame encloses most of its block's print, and lines of it: one narrower
# than this share of the block, or lower than this many line pitches, is no frame.
FRAME_WIDTH = 0.6
FRAME_LINES = 2.5


def ink_frame(mask, box):
    """The unruled "frame" of a block: its ink's extent, the sparse edges
    judged by the ink of the page's whole rows and columns."""
    crop = mask.crop(box)
    (w, h), (page_w, page_h) = crop.size, mask.size
    rows = [v * w / page_w for v in row_profile(crop)]
    cols = [v * h / page_h for v in col_profile(crop)]
    x0, y0, x1, y1 = ink_extent(crop, rows, cols)
    return (x0 + box[0], y0 + box[1], x1 + box[0], y1 + box[1], False)


# A block's surroundings reach this share of its height beyond it (the
# paper margin around a leaf's frame), halfway to a neighbouring block at most.
SURROUNDINGS = 0.3


def surroundings(boxes, size):
    """Each block's box with the margin around it, up to halfway to the next block."""
    out = []
    for n, (x0, y0, x1, y1) in enumerate(boxes):
        by = int(SURROUNDINGS * (y1 - y0))
        top, bottom = max(0, y0 - by), min(size[1], y1 + by)
        left, right = max(0, x0 - by), min(size[0], x1 + by)
        for m, (a0, b0, a1, b1) in enumerate(boxes):
            if m == n or a1 <= x0 or a0 >= x1:
                continue
            if b1 <= y0:
                top = max(top, (b1 + y0) // 2)
            elif b0 >= y1:
                bottom = min(bottom, (y1 + b0) // 2)
        out.append((left, top, right, bottom))
    return out


@dataclass
class Sheet:
    """A page made ready for analysis: its sheet in grey, its light evened,
    not yet straightened (`upright`); page pixels to an analysed one
    (`scale`); the sheet's corner in the analysed page (`offset`); whether
    the page was a coarse scan analysed at twice its size, and whether its
    paper is speckled."""
    upright: object
    scale: float
    offset: tuple
    coarse: bool
    speckled: bool


def prepared_sheet(img, max_pixels):
    """The page scaled for analysis, its sheet cut out and its light evened."""
    page_width = img.size[0]
    # Lines are read at a few dozen pixels high: analysing a 100-megapixel
    # scan at full size would only cost memory and time.
    img = fit_pixels(img, min(max_pixels, ANALYSIS_PIXELS))
    # A line image padded out is as coarse as the image itself: judged with
    # its padding, a small one padded out was analysed at its own size and
    # read unlike the same image as cut.
    panel = padded_line_image(img.convert("L"))
    x0, y0, x1, y1 = panel or (0, 0) + img.size
    coarse = (x1 - x0) * (y1 - y0) < SMALL_PAGE_PIXELS
    scale = page_width / float(img.size[0] * (2 if coarse else 1))
    origin = (0, 0)
    if coarse:
        # A small line image padded out is cut from its padding before it is
        # enlarged: enlarged, the padding blended into its edges, and a rim
        # of it stayed along the cut edges where its neighbours' slivers are
        # told.
        if panel:
            img, origin = img.crop(panel), (2 * panel[0], 2 * panel[1])
        img = img.resize((img.size[0] * 2, img.size[1] * 2), Image.BICUBIC)
    gray = img.convert("L")
    # Work on the sheet only (a dark table or scanner lid around it is
    # no ink); boxes are shifted back by the offset.
    box = sheet_box(gray)
    gray = upright_contrast(gray.crop(box))
    paper = grain(gray)
    if paper > GRAIN:
        gray = denoise(gray)
    return Sheet(normalise_light(gray), scale, (origin[0] + box[0], origin[1] + box[1]), coarse, paper > SPECKS)


def straightened(upright, angle):
    """The sheet turned by the angle, and its ink mask."""
    norm = upright
    if abs(angle) >= 0.1:
        norm = upright.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
    return norm, ink_mask(norm)
