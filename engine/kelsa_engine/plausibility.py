"""Whether a page's lines and their reading are plausible, judged on the
page's ink and on what was read, whatever found the lines: a "line" as tall
as several rows of print, print with no line over it, lines laid over one
another, a line read as far fewer syllables than its width holds. Each
doubt names the rows of the analysed page it lies in, which are laid out
again another way (layout.py); a page whose doubts stand carries the
missing-lines notice."""

import re
from dataclasses import dataclass

import numpy as np

from .analysis import flag_runs, runs_apart
from .line import is_tibetan

# A line this many periods of the rows of ink inside it high (three rows of
# ink at least) holds several lines. On a page of PEERS lines or more it is
# also TALLER_THAN_PEERS of their usual height; on one of fewer it holds
# ALONE_RUNS rows of ink or more.
TALL_LINE_ROWS = 2.4
TALL_LINE_RUNS = 3
PEERS = 3
TALLER_THAN_PEERS = 1.8
ALONE_RUNS = 4
# A row of ink is a run of rows inked over this share of the line's densest
# rows; a run lower than RUN_AT_LEAST of the period between runs is a
# stroke's tip or a speck, not a row of print.
INK_ROW_SHARE = 0.35
RUN_AT_LEAST = 0.2
# Rows of print: the page's ink width cut into PRINT_BINS stretches, a row
# inked over PRINT_INK_LEAST to PRINT_INK_MOST of at least PRINT_BINS_LEAST
# of them (a picture panel or a dark edge inks its few stretches densely,
# a row of letters most of them sparsely).
PRINT_BINS = 16
PRINT_BINS_LEAST = 5
PRINT_INK_LEAST = 0.04
PRINT_INK_MOST = 0.6
# Rows of print this many line pitches high with no line over them lost
# their lines, where they hold rows of ink (TALL_LINE_RUNS at least: paper
# grain, specks and blots hold none) at a period OWN_PITCH of the page's
# line pitch or more; runs parted by less than RUN_GAP of a pitch are one
# (the rows between two lines of print may hold no ink).
UNCOVERED_PITCHES = 1.5
OWN_PITCH = 0.4
RUN_GAP = 0.75
# Two lines whose boxes share this much of the smaller one are one line
# found twice, or lines crossing.
OVERLAP = 0.6
# A line read as fewer syllables than this share of its width in pitches
# (a line of print holds about one syllable to a pitch) lost its text; a
# page whose lines so read hold this share of its lines' width or more
# lost most of it.
SHORT_READING = 0.4
SHORT_SHARE = 0.35
SYLLABLE_BREAK = re.compile("[\u0f0b\u0f0c\u0f0d\u0f0e\u0f11\u0f14\\s]+")


@dataclass
class Doubt:
    """Why rows of the analysed page may hold other lines than were found:
    `kind` one of "tall", "uncovered", "overlap"; `rows` (top, bottom) of
    the analysed page; `pitch` the height of a line of print there, as
    far as it can be told."""
    kind: str
    rows: tuple
    pitch: float


def layout_doubts(mask, bands):
    """The doubts of a layout: its bands (each with its `box` and `reach`)
    on the ink mask of the analysed page. A page of no band has none: it
    is laid out by Tesseract's page layout already."""
    if not bands:
        return []
    ink = np.asarray(mask) > 127
    tall = tall_lines(ink, bands)
    return tall + uncovered_print(ink, bands, tall) + overlapping_lines(bands)


def tall_lines(ink, bands):
    """Bands as tall as several rows of the print inside them: among other
    bands, far taller than they usually are; alone or nearly (a page of a
    line or two), holding more rows of ink still (a line's headline, its
    letters and its stacks can make three)."""
    doubts = []
    usual = float(np.median([b.box[3] - b.box[1] for b in bands])) if len(bands) >= PEERS else None
    for band in bands:
        x0, y0, x1, y1 = band.box
        if x1 - x0 < 2 or y1 - y0 < 8 or (usual and y1 - y0 < TALLER_THAN_PEERS * usual):
            continue
        period = ink_row_period(ink[y0:y1, x0:x1].mean(axis=1), TALL_LINE_RUNS if usual else ALONE_RUNS)
        if period and y1 - y0 >= TALL_LINE_ROWS * period:
            doubts.append(Doubt("tall", (y0, y1), period))
    return doubts


def ink_row_period(profile, least=TALL_LINE_RUNS):
    """The distance between the rows of ink in a profile of ink per row, or
    None where it holds fewer than `least` of them."""
    if len(profile) == 0 or profile.max() <= 0:
        return None
    radius = max(1, len(profile) // 60)
    smooth = np.convolve(profile, np.ones(2 * radius + 1) / (2 * radius + 1), mode="same")
    runs = flag_runs((smooth >= INK_ROW_SHARE * np.percentile(smooth, 95)).tolist())
    if len(runs) < least:
        return None
    centres = [(a + b) / 2.0 for a, b in runs]
    period = float(np.median(np.diff(centres)))
    rows = [(a, b) for a, b in runs if b - a >= RUN_AT_LEAST * period]
    if len(rows) < least:
        return None
    return float(np.median(np.diff([(a + b) / 2.0 for a, b in rows])))


def print_rows(ink, bands):
    """Where the page holds print no band reaches over: (a boolean per row,
    the columns of such print). A row holds it where PRINT_BINS_LEAST
    stretches of the page's inked width or more are sparsely inked outside
    every band's reach (a band over a picture panel beside a leaf's text,
    or a leaf beside the other, covers its own stretches only)."""
    rows, columns = np.zeros(ink.shape[0], bool), np.zeros(ink.shape[1], bool)
    inked = np.nonzero(ink.any(axis=0))[0]
    if len(inked) < PRINT_BINS:
        return rows, columns
    x0 = int(inked[0])
    step = (int(inked[-1]) + 1 - x0) // PRINT_BINS
    bins = ink[:, x0:x0 + step * PRINT_BINS].reshape(ink.shape[0], PRINT_BINS, step).mean(axis=2)
    sparse = (bins >= PRINT_INK_LEAST) & (bins <= PRINT_INK_MOST)
    centres = x0 + step * (np.arange(PRINT_BINS) + 0.5)
    for band in bands:
        bx0, by0, bx1, by1 = band.reach
        sparse[max(0, by0):max(0, by1), (centres >= bx0) & (centres < bx1)] = False
    rows = sparse.sum(axis=1) >= PRINT_BINS_LEAST
    for n in np.nonzero(sparse[rows].mean(axis=0) >= 0.5)[0] if rows.any() else []:
        columns[x0 + n * step:x0 + (n + 1) * step] = True
    return rows, columns


def uncovered_print(ink, bands, tall):
    """Rows of print no band reaches over, as many as a line's and more (a
    whole leaf without a line), holding rows of ink at a period of their
    own. Among PEERS bands or more, a line's height is their usual one
    (that of the bands that are no tall lines, else the period of those
    lines' rows), and the period is OWN_PITCH of it at least (blots and
    specks on paper make short periods); a page of fewer bands says
    nothing of its print's height (two "lines" over a picture)."""
    others = [b for b in bands if not any(t.rows == (b.box[1], b.box[3]) for t in tall)]
    pitch = usual_height(others, tall) if len(bands) >= PEERS else None
    rows, columns = print_rows(ink, bands)
    doubts = []
    for a, b in runs_apart(rows.tolist(), RUN_GAP * (pitch or usual_height(others, tall))):
        own = ink_row_period(ink[a:b][:, columns].mean(axis=1)) if b - a >= 8 else None
        if not own or (pitch and own < OWN_PITCH * pitch):
            continue
        height = min(pitch or own, own)
        if b - a >= UNCOVERED_PITCHES * height:
            doubts.append(Doubt("uncovered", (a, b), height))
    return doubts


def usual_height(bands, tall=()):
    """The bands' usual height, or the usual period of the rows in tall lines where no other band is."""
    if bands:
        return float(np.median([b.box[3] - b.box[1] for b in bands]))
    return float(np.median([t.pitch for t in tall]))


def overlapping_lines(bands):
    """Pairs of bands laid over one another."""
    doubts = []
    for n, a in enumerate(bands):
        for b in bands[n + 1:]:
            if laid_over(a.box, b.box):
                rows = (min(a.box[1], b.box[1]), max(a.box[3], b.box[3]))
                doubts.append(Doubt("overlap", rows, min(a.box[3] - a.box[1], b.box[3] - b.box[1])))
    return doubts


def laid_over(a, b):
    """Whether two boxes share OVERLAP of the smaller one or more."""
    smaller = min(_area(a), _area(b))
    return smaller > 0 and _area((max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3]))) >= OVERLAP * smaller


def _area(box):
    return max(0, box[2] - box[0]) * max(0, box[3] - box[1])


def syllables(text):
    """The syllables of a Tibetan reading (what tsheg, shad and space part)."""
    return [s for s in SYLLABLE_BREAK.split(text) if s]


def short_reading(text, width, pitch):
    """Whether a line's reading holds far fewer syllables than its width holds at its pitch."""
    return bool(pitch) and len(syllables(text)) < SHORT_READING * width / float(pitch)


def read_widths(lines):
    """[(reading, width, pitch)] of the Tibetan lines read from bands of the
    analysed page (a band is a line's pitch high)."""
    return [(line.text, line.box[2] - line.box[0], line.box[3] - line.box[1])
            for line in lines if line.box and is_tibetan(line)]


def reading_lost(lines):
    """Whether most of a page's reading is lost: [(text, width, pitch)] of
    its Tibetan lines, those read far too short holding a large share of
    the lines' width. A stray line read short (a sliver, a smear) is no
    loss of the page's text."""
    total = sum(width for _, width, _ in lines)
    short = sum(width for text, width, pitch in lines if short_reading(text, width, pitch))
    return total > 0 and short >= SHORT_SHARE * total


def doubt_regions(doubts, height, margin):
    """The doubts' rows, each widened by margin lines of its print, merged
    where they meet: [(top, bottom)]."""
    regions = []
    for doubt in sorted(doubts, key=lambda d: d.rows):
        top = max(0, int(doubt.rows[0] - margin * doubt.pitch))
        bottom = min(height, int(doubt.rows[1] + margin * doubt.pitch))
        if regions and top <= regions[-1][1]:
            regions[-1] = (regions[-1][0], max(regions[-1][1], bottom))
        else:
            regions.append((top, bottom))
    return regions
