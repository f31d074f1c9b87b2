"""The bands of a block's lines where the learned line finder found none:
the line pitch from the row profile's autocorrelation, a band around each
headline, the cut the recognizer reads for each band, and how many lines
a block's height says it holds."""

from dataclasses import dataclass

import numpy as np

from .analysis import close_gaps, col_profile, flag_runs, row_profile, smooth
from .frame import RULE_DENSITY, FRAME_LINES, FRAME_WIDTH, frame_in, ink_frame, inner_frame

# A band runs from the emptiest row above its headline to the emptiest row
# below; a carved line's vowel signs stand higher and its stacks hang lower,
# about this share of the line pitch either way. More lets in the
# neighbours' letters and shrinks the line's own in the recognizer's fixed
# height: it learnt from lines cut as tight as this.
LINE_REACH = 0.2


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
    corr = _autocorrelation(d, var)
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


def _autocorrelation(d, var):
    """The correlation of d with itself at each lag up to half its length.
    Each lag's products are summed in order, one after the other, as a
    running sum: the same sums to the last bit as adding them up one by one
    in Python, at a fraction of the cost."""
    d = np.asarray(d, np.float64)
    return [float(np.cumsum(d[:len(d) - lag] * d[lag:])[-1]) / var for lag in range(len(d) // 2 + 1)]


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
    # Whether its lines are the line finder's: each is a printed line, never
    # a frame's edge cut as a band.
    by_finder: bool = False


# A single line's cut reaches this share of its ink's height above and below
# its ink: the margin the recognizer's training lines have.
INK_MARGIN = 0.1
# Rows inked over less than this share of a cut's width are blank for fitting it.
BLANK_ROW = 0.003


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


def block_lines(mask, box, around, index, height):
    """A block's frame, pitch and bands, or None when it holds no line.
    The frame is looked for in the block's surroundings: its margins
    tell the frame's rules from the letters."""
    frame = inner_frame(mask, frame_in(mask, around))
    if frame[4] and frame[2] - frame[0] < FRAME_WIDTH * (box[2] - box[0]):
        # "Rules" with print beside them both ways are strokes of the
        # text (shads, tall stacks in a strip of lines), not a frame.
        frame = ink_frame(mask, around)
    found, pitch = find_bands(mask, frame)
    if frame[4] and (not pitch or frame[3] - frame[1] < FRAME_LINES * pitch):
        # Rules as tall as a line or two are letters' strokes of a line
        # or a strip cut from a page, not a frame.
        frame = ink_frame(mask, around)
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
                min(height, bottom))
        bands.append(Band(line, band_reach(mask, line, pitch, frame, len(found) == 1, height), index))
    if not bands:
        return None
    expected = expected_lines([b.box for b in bands], pitch, frame)
    return TextBlock(box, frame[:4], frame[4], pitch, expected), bands


def band_reach(mask, line, pitch, frame, alone, height):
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
        y0, y1 = max(0, y0 - reach), min(height, y1 + reach)
    rows = row_profile(mask.crop((x0, y0, x1, y1)))
    own = _own_ink(rows, line[1] - y0, line[3] - y0, int(BLANK_GAP * (pitch or (line[3] - line[1]))))
    if own is None:
        return (x0, y0, x1, y1)
    top, bottom = y0 + own[0], y0 + own[1]
    margin = int(round(INK_MARGIN * (bottom - top)))
    return (x0, max(y0, top - margin) if not alone else max(0, top - margin), x1,
            min(y1, bottom + margin) if not alone else min(height, bottom + margin))
