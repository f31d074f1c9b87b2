"""Woodblock leaves laid out: the frame from its rules, the line bands from
the row profile's pitch, and "layout.auto", which hands them out (and their
crops) for "ocr.page"."""

import math
import os
from dataclasses import dataclass, replace

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from PIL import Image, ImageFilter

from .analysis import (GRAIN, SPECKS, close_gaps, col_profile, denoise, estimate_skew, flag_runs, grain,
                       ink_mask, normalise_light, row_profile, smooth, upright_contrast)
from .blocks import sheet_box, text_blocks
from .inputs import ensure_dir, fit_pixels, load_page_image
from .line_finder import CORE_SHARE, pitch_of, shared_finder
from .params import DEFAULT_MAX_PAGE_PIXELS
from .slivers import without_slivers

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
# A band runs from the emptiest row above its headline to the emptiest row
# below; a carved line's vowel signs stand higher and its stacks hang lower,
# about this share of the line pitch either way. More lets in the
# neighbours' letters and shrinks the line's own in the recognizer's fixed
# height: it learnt from lines cut as tight as this.
LINE_REACH = 0.2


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


@dataclass
class Band:
    """One printed line of a block, in the analysed (deskewed) page's pixels:
    `box` the band from the emptiest row above its headline to the emptiest
    below, across its ink; `reach` the rows its vowel signs and stacks may
    take above and below, where the recognizer reads it."""
    box: tuple
    reach: tuple
    block: int


@dataclass
class TextBlock:
    """A block of print: its box, the frame ruled around it (or its ink's
    extent), its line pitch and how many lines its height says it holds."""
    box: tuple
    frame: tuple
    ruled: bool
    pitch: object  # int, or None for a block of one line
    expected_lines: int
    # Whether its lines are the learned line finder's: each is a printed
    # line, never a frame's edge cut as a band.
    learned: bool = False


# A single line's cut reaches this share of its ink's height above and below
# its ink: the margin the recognizer's training lines have.
INK_MARGIN = 0.1
# Rows inked over less than this share of a cut's width are blank for fitting it.
BLANK_ROW = 0.003


# A frame found inside another, this much inside it on each side and of at
# least this share of its area, is the leaf's: the outer one was the leaf's
# own edge (the dark border of its scan), laid on a wider sheet or turned.
INNER_FRAME_INSET = 0.02
INNER_FRAME_AREA = 0.3


def _inner_frame(mask, frame):
    """The frame, or the ruled frame inside it when the one found was a sheet's edges."""
    if not frame[4]:
        return frame
    x0, y0, x1, y1 = frame[:4]
    inset = int(INNER_FRAME_INSET * (x1 - x0))
    if x1 - x0 <= 4 * inset or y1 - y0 <= 2 * inset:
        return frame
    inner = _frame_in(mask, (x0 + inset // 2, y0, x1 - inset // 2, y1))
    ix0, iy0, ix1, iy1 = inner[:4]
    if (inner[4] and ix0 - x0 >= inset and x1 - ix1 >= inset
            and (ix1 - ix0) * (iy1 - iy0) >= INNER_FRAME_AREA * (x1 - x0) * (y1 - y0)):
        return inner
    return frame


def _frame_in(mask, box):
    """find_frame inside a box of the mask, in the mask's coordinates. A
    block without a frame is its ink's extent, its sparse edges judged by
    the ink of the page's whole rows and columns, as on a page of one block."""
    x0, y0, x1, y1, ruled = find_frame(mask.crop(box))
    if not ruled:
        return _ink_frame(mask, box)
    return (x0 + box[0], y0 + box[1], x1 + box[0], y1 + box[1], ruled)


# A frame encloses most of its block's print, and lines of it: one narrower
# than this share of the block, or lower than this many line pitches, is no frame.
FRAME_WIDTH = 0.6
FRAME_LINES = 2.5


def _ink_frame(mask, box):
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


def _surroundings(boxes, size):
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


# Band centres this many pitches apart have a line between them that the
# bands missed; a band this many pitches tall ran two lines together.
MISSED_GAP = 1.6
TWO_LINES_TALL = 2.0


def expected_lines(bands, pitch, frame):
    """How many lines a block's height says it holds: its bands, plus one for
    every further pitch between two band centres far apart, in a band two
    lines tall, or between a ruled frame's edge and its first or last band."""
    if not pitch or not bands:
        return len(bands)
    extra = 0
    centres = [(top + bottom) / 2.0 for _, top, _, bottom in bands]
    for a, b in zip(centres, centres[1:]):
        if b - a >= MISSED_GAP * pitch:
            extra += int(round((b - a) / pitch)) - 1
    for _, top, _, bottom in bands:
        if bottom - top >= TWO_LINES_TALL * pitch:
            extra += int(round((bottom - top) / pitch)) - 1
    if frame[4]:
        for space in (bands[0][1] - frame[1], frame[3] - bands[-1][3]):
            if space > 0.8 * pitch:
                extra += int(round(space / pitch))
    return len(bands) + extra


# Learned lines this many pitches long whose median slope is this many
# degrees or more say that the page was straightened wrong.
LONG_LINE_PITCHES = 10
LEVEL_WITHIN = 0.3

# A learned line's band reaches this share of the pitch beyond its marked ends
# (its cores run from its first letter's ink to its last).
LEARNED_END_PAD = 0.1
# A learned line whose core is this many times the core of one line is two
# lines run together.
TWO_CORES = 1.8


def learned_expected_lines(lines, pitch, printed_rows=None):
    """How many lines a block holds by the learned lines: those found, and
    one more for every further pitch between two centres far apart or
    inside a core two lines high. The frame's rules are not counted by: as
    the rules find them on real leaves they lie from no distance to three
    pitches and more from the text (a scanner's edge, a strip of paper, a
    worn rule taken for the frame), and called for lines on a fifth of
    the leaves whose every line was read. printed_rows(top, bottom), when
    given, says how many rows between two lines hold print: a gap of
    paper, rules and edges (two leaves in one image) lost no line."""
    extra = 0
    # Top to bottom: the pieces of a line are read left to right.
    centres = sorted(l.middle for l in lines)
    for a, b in zip(centres, centres[1:]):
        if b - a >= MISSED_GAP * pitch:
            skipped = int(round((b - a) / pitch)) - 1
            if printed_rows is not None:
                skipped = min(skipped, int(round(printed_rows(a + 0.5 * pitch, b - 0.5 * pitch) / pitch)))
            extra += skipped
    for line in lines:
        if line.core >= TWO_CORES * CORE_SHARE * pitch:
            extra += max(1, int(round(line.core / (CORE_SHARE * pitch) / 2.0)))
    return len(lines) + extra


# A row holds print where ink covers this share of the lines' width or
# more, and no more than PRINT_AT_MOST of it (a rule, a scanner's edge or a
# dark table is ink from end to end). A gap crossed by a run of ink over
# FRAME_RUN of the width lies between two frames (two leaves in one image),
# where no line was lost. Printed rows count in runs of LINE_BODY of the
# pitch or more: a line's letters ink rows most of a pitch high, and the
# worn rules of two frames, broken too often for a run across the width,
# and the streaks along them, are a few rows each.
# Lines this many pitches apart or closer have one line lost between them.
ONE_LOST = 2.5
PRINT_AT_LEAST = 0.03
PRINT_AT_MOST = 0.6
FRAME_RUN = 0.5
LINE_BODY = 0.45


def _printed_rows(mask, lines, pitch):
    """How many rows between two heights hold print, across the lines' width."""
    x0 = int(max(0, min(l.x0 for l in lines)))
    x1 = int(min(mask.size[0], max(l.x1 for l in lines)))

    def rows(top, bottom):
        top, bottom = int(max(0, top)), int(min(mask.size[1], bottom))
        if bottom <= top or x1 <= x0:
            return 0
        ink = np.asarray(mask.crop((x0, top, x1, bottom))) > 127
        if _longest_run(ink) > FRAME_RUN * (x1 - x0):
            return 0
        if bottom - top <= (ONE_LOST - 1.0) * pitch:
            # Where one line of a block was lost it is there however faint
            # (faded to a twentieth of its contrast it leaves no ink in the
            # mask); only two frames' rules across the gap say otherwise.
            return bottom - top
        share = ink.mean(axis=1)
        printed = flag_runs(((share >= PRINT_AT_LEAST) & (share <= PRINT_AT_MOST)).tolist())
        return sum(end - start for start, end in printed if end - start >= LINE_BODY * pitch)

    return rows


def _longest_run(ink):
    """The longest run of ink along any row of a boolean image."""
    edges = np.diff(np.pad(ink.astype(np.int8), ((0, 0), (1, 1))), axis=1)
    starts, ends = np.nonzero(edges == 1), np.nonzero(edges == -1)
    return int((ends[1] - starts[1]).max()) if len(starts[1]) else 0


def _centred_on_ink(mask, line, pitch):
    """The learned line moved to the middle of its ink at the page's own
    resolution: the network reads a page scaled down to a few pixels a
    line, so its centre may lie a pixel or two of its own (several of the
    page's) off, and where the scaling's grid falls would move the band."""
    x0, x1 = int(max(0, line.x0)), int(min(mask.size[0], line.x1))
    if x1 - x0 < 2:
        return line
    mid = (x0 + x1) / 2.0
    centre = line.centre(mid)
    top = int(max(0, centre - 0.5 * pitch))
    bottom = int(min(mask.size[1], centre + 0.5 * pitch))
    if bottom - top < 2:
        return line
    rows = np.asarray(row_profile(mask.crop((x0, top, x1, bottom))), np.float64)
    if rows.sum() <= 0:
        return line
    shift = top + float((rows * np.arange(len(rows))).sum() / rows.sum()) + 0.5 - centre
    if abs(shift) > 0.25 * pitch:
        shift = 0.0
    lo, hi = _ink_ends(mask, x0, x1, int(centre + shift - 0.3 * pitch), int(centre + shift + 0.3 * pitch), pitch)
    return replace(line, a=line.a + shift, x0=float(lo), x1=float(hi))


# A ruled leaf's lines are cut to one width: a line's end this share of the
# pitch beyond the block's usual end has taken in something beside the text.
JUSTIFIED_REACH = 0.3


def _justified(lines, pitch):
    """The lines of a ruled block with their ends kept near the block's usual
    ends. Walking out to the ink, a line's end follows whatever touches its
    letters: the folio label's box where its rule is worn or a wiped mark
    left a smear between, or the frame's rule. Lines end short (a text's
    last line) as they may; none reaches beyond the others. A label's box
    can stand beside half the lines, so the usual left end is the one a
    quarter of the lines reach no further than."""
    if len(lines) < 3:
        return lines
    left = float(np.percentile([l.x0 for l in lines], 75)) - JUSTIFIED_REACH * pitch
    right = float(np.median([l.x1 for l in lines])) + JUSTIFIED_REACH * pitch
    return [replace(l, x0=max(l.x0, left), x1=min(l.x1, right)) if l.x0 < left or l.x1 > right else l
            for l in lines]


def _ink_ends(mask, x0, x1, top, bottom, pitch):
    """The line's ends moved to its ink's within half a pitch, ink reached
    over gaps narrower than a tenth of a pitch (a label or a rule beyond a
    wider gap stays out)."""
    w = mask.size[0]
    reach, gap = int(0.5 * pitch), max(2, int(0.1 * pitch))
    a, b = max(0, x0 - reach), min(w, x1 + reach)
    top, bottom = max(0, top), min(mask.size[1], max(top + 1, bottom))
    inked = [v > 0.02 for v in col_profile(mask.crop((a, top, b, bottom)))]

    def walk(start, step, limit):
        i, last, blank = start, start, 0
        while 0 <= i + step < len(inked) and abs(i + step - start) <= limit:
            i += step
            if inked[i]:
                last, blank = i, 0
            else:
                blank += 1
                if blank >= gap:
                    break
        return last

    first = next((i for i in range(x0 - a, min(len(inked), x0 - a + reach)) if inked[i]), x0 - a)
    final = next((i for i in range(x1 - a - 1, max(-1, x1 - a - 1 - reach), -1) if inked[i]), x1 - a - 1)
    return a + walk(first, -1, 2 * reach), a + walk(final, 1, 2 * reach) + 1


# Two learned lines this many pitches apart with a frame's rule between them
# or paper LEAF_PAPER pitches high (the frames of two leaves in one image,
# or their margins and the paper between them), belong to two leaves,
# each with its own frame, pitch and reader. A part holds this many lines at
# least: a line set apart (a heading, a last line) stays with its leaf.
LEAF_GAP = 2.0
LEAF_LINES = 2
LEAF_REACH = 0.6
LEAF_PAPER = 1.5
# A learned line whose core is under this share of its leaf's usual one
# (0.5 to 0.6 where it was a paper's edge), marked under LEAF_MARK, is no
# line of its print.
LEAF_CORE = 0.7
LEAF_MARK = 0.8


def _leaf_parts(mask, box, around, lines):
    """A block's learned lines parted where a gap of paper parts two leaves:
    [(box, surroundings, lines)] of each part, top to bottom; the block
    whole when nothing parts it."""
    lines = sorted(lines, key=lambda l: l.middle)
    cuts = [0]
    for n in range(1, len(lines)):
        if n - cuts[-1] >= LEAF_LINES and len(lines) - n >= LEAF_LINES and _leaves_apart(mask, lines, n):
            cuts.append(n)
    if len(cuts) == 1:
        return [(box, around, _without_thin_ends(lines))]
    groups = [_without_thin_ends(lines[a:b]) for a, b in zip(cuts, cuts[1:] + [len(lines)])]
    edges = [around[1]] + [int(round(_between(upper, lower))) for upper, lower in zip(groups, groups[1:])] + [around[3]]
    out = []
    for group, top, bottom in zip(groups, edges, edges[1:]):
        part = _ink_box_in(mask, (box[0], max(box[1], top), box[2], min(box[3], bottom)))
        if part is None:
            part = (box[0], top, box[2], bottom)
        # Its own margins beside it, as a block's: the frame's rules are told by them.
        by = int(SURROUNDINGS * (part[3] - part[1]))
        out.append((part, (max(around[0], part[0] - by), top, min(around[2], part[2] + by), bottom), group))
    return out


def _without_thin_ends(lines):
    """A leaf's lines without a first or last one that is a paper's edge."""
    usual = float(np.median([l.core for l in lines]))
    while len(lines) > LEAF_LINES and _paper_edge(lines[0], usual):
        lines = lines[1:]
    while len(lines) > LEAF_LINES and _paper_edge(lines[-1], usual):
        lines = lines[:-1]
    return lines


def _paper_edge(line, usual):
    """Whether a learned line is the edge of a leaf's paper, inside the image
    where two leaves share it: far thinner than the print's lines, and
    marked faintly (printed lines are marked at 0.97 and more, such edges
    at 0.6 to 0.7)."""
    return line.core < LEAF_CORE * usual and line.score < LEAF_MARK


def _leaves_apart(mask, lines, n):
    """Whether lines n-1 and n lie on two leaves: far apart for the print
    on either side of the gap, and no print between them."""
    upper, lower = lines[n - 1], lines[n]
    above, below = upper.core / CORE_SHARE, lower.core / CORE_SHARE
    if lower.middle - upper.middle < LEAF_GAP * max(above, below):
        return False
    # Past each line's own vowel signs and stacks, which reach about half its pitch.
    top = int(max(0, upper.middle + LEAF_REACH * above))
    bottom = int(min(mask.size[1], lower.middle - LEAF_REACH * below))
    x0, x1 = int(max(0, min(upper.x0, lower.x0))), int(min(mask.size[0], max(upper.x1, lower.x1)))
    if bottom <= top or x1 <= x0:
        return False
    ink = np.asarray(mask.crop((x0, top, x1, bottom))) > 127
    # A line left blank in a leaf is paper a pitch high, and no rule crosses
    # it; between two leaves lie their frames' rules, or their margins and
    # the paper between them.
    if _longest_run(ink) > FRAME_RUN * (x1 - x0):
        return True
    paper = flag_runs((ink.mean(axis=1) <= BLANK_ROW).tolist())
    return max((b - a for a, b in paper), default=0) >= LEAF_PAPER * max(above, below)


def _between(upper, lower):
    """The row halfway between two groups of lines' print."""
    a = max(l.middle + 0.5 * l.core / CORE_SHARE for l in upper)
    b = min(l.middle - 0.5 * l.core / CORE_SHARE for l in lower)
    return (a + b) / 2.0


def _ink_box_in(mask, box):
    found = mask.crop(box).getbbox()
    return None if found is None else (box[0] + found[0], box[1] + found[1], box[0] + found[2], box[1] + found[3])


# Ink over this share of a square an eighth of the page's shorter side wide
# is a picture (a title leaf's panels at the ends of its text), not letters:
# the densest stacks of a line ink under half of it. The picture is painted
# out to half a square beyond such squares' middles, its edge.
PICTURE_INK = 0.6
PICTURE_SQUARE = 1.0 / 8
# Pictures are looked for on the page scaled down this many times.
PICTURE_SCALE = 4


def without_pictures(norm, mask):
    """The page with its pictures painted paper white, for the line finder:
    a dark panel as tall as a few lines, beside larger print, made it find
    the page's lines at the panel's height (one line of two letters on a
    title leaf of six)."""
    w, h = mask.size
    small = mask.resize((max(1, w // PICTURE_SCALE), max(1, h // PICTURE_SCALE)), Image.BOX)
    radius = max(1, int(PICTURE_SQUARE * min(small.size) / 2))
    dense = small.filter(ImageFilter.BoxBlur(radius)).point(lambda v: 255 if v > PICTURE_INK * 255 else 0)
    if dense.getbbox() is None:
        return norm
    dense = dense.filter(ImageFilter.MaxFilter(2 * radius + 1)).resize((w, h))
    out = norm.copy()
    out.paste(255, mask=dense)
    return out


def _lies_in(line, box):
    mid = (line.x0 + line.x1) / 2.0
    return box[0] <= mid < box[2] and box[1] <= line.centre(mid) < box[3]


def _extent_of(lines, size, pitch):
    reach = 0.75 * (pitch or max(l.core for l in lines) / CORE_SHARE)
    x0 = min(l.x0 for l in lines)
    x1 = max(l.x1 for l in lines)
    y0 = min(min(l.centre(l.x0), l.centre(l.x1)) for l in lines) - reach
    y1 = max(max(l.centre(l.x0), l.centre(l.x1)) for l in lines) + reach
    return (max(0, int(x0)), max(0, int(y0)), min(size[0], int(x1) + 1), min(size[1], int(y1) + 1))


# Blank rows this share of the pitch high part a line's own ink from a
# neighbour's reaching into its cut (lines set apart, as in a book).
BLANK_GAP = 0.08


def _own_ink(rows, band_top, band_bottom, gap):
    """(top, bottom) of the run of inked rows, gaps under `gap` bridged, that
    holds the band's densest row; None when the rows hold no ink."""
    inked = close_gaps([v > BLANK_ROW for v in rows], max(1, gap))
    runs = flag_runs(inked)
    if not runs:
        return None
    inside = range(max(0, band_top), min(len(rows), band_bottom))
    core = max(inside, key=lambda i: rows[i]) if len(inside) else len(rows) // 2
    return min(runs, key=lambda r: 0 if r[0] <= core < r[1] else min(abs(core - r[0]), abs(core - r[1] + 1)))


class Layout:
    """The analysed page: the deskewed page, its blocks of print and their line bands."""

    def __init__(self, img, max_pixels=DEFAULT_MAX_PAGE_PIXELS, learned=True):
        """learned: whether the learned line finder lays the lines out (a
        book page of modern type read by Tesseract keeps the rules' bands)."""
        self.use_finder = learned
        self.page_width, self.page_height = img.size
        # Lines are read at a few dozen pixels high: analysing a 100-megapixel
        # scan at full size would only cost memory and time.
        img = fit_pixels(img, min(max_pixels, ANALYSIS_PIXELS))
        self.coarse = img.size[0] * img.size[1] < SMALL_PAGE_PIXELS
        if self.coarse:
            img = img.resize((img.size[0] * 2, img.size[1] * 2), Image.BICUBIC)
        self.width, self.height = img.size
        self.scale = self.page_width / float(self.width)
        gray = img.convert("L")
        # Work on the sheet only (a dark table or scanner lid around it is
        # no ink); boxes are shifted back by the offset.
        box = sheet_box(gray)
        self.offset = box[:2]
        gray = upright_contrast(gray.crop(box))
        paper = grain(gray)
        self.speckled = paper > SPECKS
        if paper > GRAIN:
            gray = denoise(gray)
        self.width, self.height = gray.size
        norm = normalise_light(gray)
        mask = ink_mask(norm)
        upright = norm
        self._straighten(upright, estimate_skew(mask, SKEW_LIMIT))
        self.learned = None
        self.blocks, self.bands = self._find_blocks(self.mask)
        turn = self._lines_turn()
        if turn:
            # The rules' angle was off (worn, blurred print): the lines found say by how much.
            self._straighten(upright, self.angle + turn)
            self.blocks, self.bands = self._find_blocks(self.mask)
        if self._wiped_slivers():
            self.blocks, self.bands = self._find_blocks(self.mask)
        mask = self.mask
        self.lines = [b.box for b in self.bands]
        main = self.blocks[0] if self.blocks else None
        # The first block's frame and pitch stand for the page where one is asked for.
        self.frame = (main.frame + (main.ruled,)) if main else find_frame(mask)
        self.pitch = main.pitch if main else None

    def _straighten(self, upright, angle):
        norm = upright
        if abs(angle) >= 0.1:
            norm = upright.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
        self.angle, self.norm, self.mask = angle, norm, ink_mask(norm)

    def _wiped_slivers(self):
        """Whether the page is a line image whose neighbours' slivers were wiped off."""
        if not self.learned:
            return False
        wiped = without_slivers(self.norm, self.mask, self.learned[0])
        if wiped is None:
            return False
        self.norm, self.mask = wiped
        return True

    def _lines_turn(self):
        """The angle that would level the learned lines (the median slope of
        the long ones), or 0 when they lie level or there are none."""
        if not self.learned:
            return 0.0
        lines, pitch = self.learned
        reach = LONG_LINE_PITCHES * (pitch or max(l.core for l in lines) / CORE_SHARE)
        slopes = [l.b for l in lines if l.x1 - l.x0 >= reach]
        if not slopes:
            return 0.0
        turn = math.degrees(math.atan(float(np.median(slopes))))
        if abs(turn) < LEVEL_WITHIN or abs(self.angle + turn) > SKEW_LIMIT:
            return 0.0
        return turn

    def _find_blocks(self, mask):
        blocks, bands = [], []
        # The pitch of the rows that hold ink: a wide blank page around a
        # leaf would otherwise make its own height the strongest period.
        ink = mask.getbbox()
        page_pitch = line_pitch(smooth(erase_rules(row_profile(mask.crop(ink))), 1)) if ink else None
        page_pitch = page_pitch if page_pitch and page_pitch >= 8 else None
        boxes = [b.tuple() for b in text_blocks(mask, page_pitch)]
        learned = self._learned_lines(page_pitch) if ink else None
        self.learned = learned
        unplaced = list(learned[0]) if learned else []
        for box, around in zip(boxes, _surroundings(boxes, mask.size)):
            if learned:
                mine = [l for l in unplaced if _lies_in(l, around)]
                unplaced = [l for l in unplaced if l not in mine]
                found = [self._learned_block(mask, part, near, lines, learned[1], len(blocks) + n)
                         for n, (part, near, lines) in enumerate(_leaf_parts(mask, box, around, mine))]
            else:
                found = [self._block_lines(mask, box, around, len(blocks))]
            for block, block_bands in [f for f in found if f is not None]:
                for band in block_bands:
                    band.block = len(blocks)
                blocks.append(block)
                bands.extend(block_bands)
        if unplaced and learned[0]:
            usual = float(np.median([l.core for l in learned[0]]))
            unplaced = [l for l in unplaced if not _paper_edge(l, usual)]
        if unplaced:
            # Lines the blocks missed: a block of their own.
            box = _extent_of(unplaced, mask.size, learned[1])
            found = self._learned_block(mask, box, box, unplaced, learned[1], len(blocks))
            if found is not None:
                blocks.append(found[0])
                bands.extend(found[1])
        return blocks, bands

    def _learned_lines(self, page_pitch):
        """The learned line finder's lines of the analysed page and their
        pitch, or None without the network or when it finds no line."""
        finder = shared_finder() if self.use_finder else None
        if finder is None:
            return None
        lines, pitch = finder.find(without_pictures(self.norm, self.mask), page_pitch)
        return (lines, pitch) if lines else None

    def _learned_block(self, mask, box, around, lines, page_pitch, index):
        """A block's frame and its bands from the learned lines in it, or None when it holds none.
        The frame only counts the lines the block may hold and keeps the
        lines' ends off its rules; the lines themselves are the network's."""
        if not lines:
            return None
        frame = _inner_frame(mask, _frame_in(mask, around))
        if frame[4] and frame[2] - frame[0] < FRAME_WIDTH * (box[2] - box[0]):
            frame = _ink_frame(mask, around)
        pitch = pitch_of(lines) or page_pitch or lines[0].core / CORE_SHARE
        lines = [_centred_on_ink(mask, line, pitch) for line in lines]
        pitch = pitch_of(lines) or pitch
        if frame[4] and frame[3] - frame[1] < FRAME_LINES * pitch:
            # "Rules" as tall as a line or two are letters' strokes of a line or a strip.
            frame = _ink_frame(mask, around)
        if frame[4]:
            lines = _justified(lines, pitch)
        bands = []
        for line in lines:
            band = self._learned_band(line, pitch, frame)
            if band[2] - band[0] < 2 or band[3] - band[1] < 2:
                continue
            if len(lines) == 1:
                # A block of one line is read as its whole ink, vowel signs and stacks whole.
                margin = int(round(INK_MARGIN * (frame[3] - frame[1])))
                reach = (band[0], max(0, frame[1] - margin), band[2], min(self.height, frame[3] + margin))
            else:
                reach = self._reach(mask, band, pitch, frame, False)
            bands.append(Band(band, reach, index))
        if not bands:
            return None
        expected = learned_expected_lines(lines, pitch, _printed_rows(mask, lines, pitch))
        block = TextBlock(box, frame[:4], frame[4], int(round(pitch)), expected,
                          learned=True)
        return block, bands

    def _learned_band(self, line, pitch, frame):
        """A line's band: a pitch high around its centre line (the whole of
        its course, as deskewing leaves a line a little tilted), its ends
        padded but kept inside a ruled frame that holds them."""
        ends = (line.centre(line.x0), line.centre(line.x1))
        pad = LEARNED_END_PAD * pitch
        x0, x1 = line.x0 - pad, line.x1 + pad
        if frame[4]:
            if frame[0] <= line.x0:
                x0 = max(x0, frame[0])
            if frame[2] >= line.x1:
                x1 = min(x1, frame[2])
        top, bottom = min(ends) - 0.5 * pitch, max(ends) + 0.5 * pitch
        return (max(0, int(round(x0))), max(0, int(round(top))), min(self.width, int(round(x1))),
                min(self.height, int(round(bottom))))

    def _block_lines(self, mask, box, around, index):
        """A block's frame, pitch and bands, or None when it holds no line.
        The frame is looked for in the block's surroundings: its margins
        tell the frame's rules from the letters."""
        frame = _inner_frame(mask, _frame_in(mask, around))
        if frame[4] and frame[2] - frame[0] < FRAME_WIDTH * (box[2] - box[0]):
            # "Rules" with print beside them both ways are strokes of the
            # text (shads, tall stacks in a strip of lines), not a frame.
            frame = _ink_frame(mask, around)
        found, pitch = find_bands(mask, frame)
        if frame[4] and (not pitch or frame[3] - frame[1] < FRAME_LINES * pitch):
            # Rules as tall as a line or two are letters' strokes of a line
            # or a strip cut from a page, not a frame.
            frame = _ink_frame(mask, around)
            found, pitch = find_bands(mask, frame)
        if not found:
            return None
        bands = []
        for top, bottom in found:
            band = mask.crop((frame[0], top, frame[2], bottom))
            cols = smooth(col_profile(band), 3)
            xs = [i for i, v in enumerate(cols) if v > 0.01]
            if not xs:
                continue
            pad = max(4, (bottom - top) // 6)
            # Never past the frame: its rules read as shad marks.
            line = (max(frame[0], frame[0] + xs[0] - pad), max(0, top), min(frame[2], frame[0] + xs[-1] + 1 + pad),
                    min(self.height, bottom))
            bands.append(Band(line, self._reach(mask, line, pitch, frame, len(found) == 1), index))
        if not bands:
            return None
        expected = expected_lines([b.box for b in bands], pitch, frame)
        return TextBlock(box, frame[:4], frame[4], pitch, expected), bands

    def _reach(self, mask, line, pitch, frame, alone):
        """The rows the recognizer reads for a band: reaching LINE_REACH of the
        pitch up and down (vowel signs stand higher, stacks hang lower, the
        neighbours' reach in as in its training), then fitted to the ink, so
        that blank paper never shrinks the letters in its fixed-height input.
        A block of one line is read as its whole ink."""
        x0, y0, x1, y1 = line
        if alone or not pitch:
            y0, y1 = frame[1], frame[3]
        else:
            reach = int(round(LINE_REACH * pitch))
            y0, y1 = max(0, y0 - reach), min(self.height, y1 + reach)
        rows = row_profile(mask.crop((x0, y0, x1, y1)))
        own = _own_ink(rows, line[1] - y0, line[3] - y0, int(BLANK_GAP * (pitch or (line[3] - line[1]))))
        if own is None:
            return (x0, y0, x1, y1)
        top, bottom = y0 + own[0], y0 + own[1]
        margin = int(round(INK_MARGIN * (bottom - top)))
        return (x0, max(y0, top - margin) if not alone else max(0, top - margin), x1,
                min(y1, bottom + margin) if not alone else min(self.height, bottom + margin))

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
    def file_key(path, cap, learned=True):
        """What names one page file as it is now: None when it cannot be read."""
        try:
            st = os.stat(path)
        except OSError:
            return None
        return (os.path.abspath(path), st.st_mtime_ns, st.st_size, st.st_ino, cap, learned)

    def get(self, path, cap, learned=True):
        key = self.file_key(path, cap, learned)
        if key is not None and key == self.key:
            return self.layout
        layout = Layout(load_page_image(path, cap), cap, learned)
        self.key = self.file_key(path, cap, learned)
        self.layout = layout
        return layout


LAYOUTS = LayoutCache()


def describe(layout, page_index, cap, out_dir=None):
    """"layout.auto"'s answer: the page's lines (box on the page, box in the
    analysed page, and the crop written for "ocr.page" when out_dir is
    given), its frame, skew, pitch and blocks."""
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
        "method": "learned" if any(b.learned for b in layout.blocks) else "projection",
        "dimensions": layout.dimensions(),
        "frame": layout.frame_box(),
        "ruled": layout.frame[4],
        "skew": round(layout.angle, 3),
        "pitch": layout.pitch,
        "blocks": [{"bbox": layout.page_box(b.box), "lineCount": sum(1 for x in layout.bands if x.block == n),
                    "expectedLines": b.expected_lines} for n, b in enumerate(layout.blocks)],
        "maxPagePixels": cap,
        "lines": lines,
    }
