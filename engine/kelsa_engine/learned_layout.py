"""The learned line finder's lines laid out: the page's lines found, the
angle that levels them, a block's lines parted where two leaves share an
image, centred on their ink and kept to a ruled block's usual ends, each
line's band and cut, and how many lines a block holds by them."""

import math
from dataclasses import replace

import numpy as np
from PIL import Image, ImageFilter

from .analysis import col_profile, flag_runs, row_profile
from .bands import BLANK_ROW, INK_MARGIN, MISSED_GAP, Band, TextBlock, band_reach
from .blocks import NARROW_BLOCK
from .frame import FRAME_LINES, FRAME_WIDTH, SKEW_LIMIT, SURROUNDINGS, frame_in, ink_frame, inner_frame
from .line_finder import CORE_SHARE, LINE_ASPECT, edge_mark, pitch_of, shared_finder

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


def leaf_parts(mask, box, around, lines, among_blocks=False):
    """A block's learned lines parted where a gap of paper parts two leaves:
    [(box, surroundings, lines)] of each part, top to bottom; the block
    whole when nothing parts it. Each part keeps the lines in the order
    given (the line finder's reading order: the pieces of a line broken by
    a blot left to right); the gaps are looked for top to bottom."""
    by_middle = sorted(lines, key=lambda l: l.middle)
    cuts = [0]
    for n in range(1, len(by_middle)):
        if n - cuts[-1] >= LEAF_LINES and len(by_middle) - n >= LEAF_LINES and _leaves_apart(mask, by_middle, n):
            cuts.append(n)
    if len(cuts) == 1:
        # A leaf in a block of its own beside others (two leaves the blocks
        # already parted) may still have a paper's edge at its end; a page of
        # one block keeps its end lines (a short last line of a leaf in a
        # book of cut lines is as thin and faint).
        kept = _without_thin_ends(by_middle) if among_blocks else by_middle
        return [(box, around, [l for l in lines if any(l is k for k in kept)])]
    groups = [_without_thin_ends(by_middle[a:b]) for a, b in zip(cuts, cuts[1:] + [len(by_middle)])]
    groups = [[l for l in lines if any(l is kept for kept in group)] for group in groups]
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
    """A leaf's lines without a first or last one that is a paper's edge,
    or a mark along its edge as short and unsure as the page's own edges'
    are (a scanner's dark edge atop a leaf lies inside an image of two)."""
    if len(lines) <= LEAF_LINES:
        return lines
    usual = float(np.median([l.core for l in lines]))
    length = float(np.median([l.x1 - l.x0 for l in lines]))

    def edge(line):
        return paper_edge(line, usual) or edge_mark(line, length, usual_core=usual)

    while len(lines) > LEAF_LINES and edge(lines[0]):
        lines = lines[1:]
    while len(lines) > LEAF_LINES and edge(lines[-1]):
        lines = lines[:-1]
    return lines


def paper_edge(line, usual):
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


def without_pictures(norm, mask, pitch=None):
    """The page with its pictures painted paper white, for the line finder:
    a dark panel as tall as a few lines, beside larger print, made it find
    the page's lines at the panel's height (one line of two letters on a
    title leaf of six). `pitch` is the page's line pitch: a page whose pitch
    cannot be told (a line image, a strip of a few lines, a turned leaf whose
    straightening left dark corners) is not looked at, as its squares would
    be parts of letters or those corners, and painting them out took its
    first and last lines."""
    if not pitch:
        return norm
    w, h = mask.size
    small = mask.resize((max(1, w // PICTURE_SCALE), max(1, h // PICTURE_SCALE)), Image.BOX)
    # A line image's height is no page's: its squares are a line high, not a stroke.
    radius = max(1, int(PICTURE_SQUARE * max(min(small.size), max(small.size) / LINE_ASPECT) / 2))
    dense = small.filter(ImageFilter.BoxBlur(radius)).point(lambda v: 255 if v > PICTURE_INK * 255 else 0)
    if dense.getbbox() is None:
        return norm
    dense = dense.filter(ImageFilter.MaxFilter(2 * radius + 1)).resize((w, h))
    out = norm.copy()
    out.paste(255, mask=dense)
    return out


def beside_blocks(line, blocks):
    """Whether a line no block holds lies beside a block's print, within its
    rows, and is far narrower than it: what is left of a picture beside the
    text (a panel's lighter parts) or a note in the margin, which the blocks
    already took for no text when they were narrower than NARROW_BLOCK of
    the widest."""
    mid = (line.x0 + line.x1) / 2.0
    for block in blocks:
        x0, y0, x1, y1 = block.box
        if y0 <= line.centre(mid) < y1 and not x0 <= mid < x1 and line.x1 - line.x0 < NARROW_BLOCK * (x1 - x0):
            return True
    return False


def lies_in(line, box):
    mid = (line.x0 + line.x1) / 2.0
    return box[0] <= mid < box[2] and box[1] <= line.centre(mid) < box[3]


def extent_of(lines, size, pitch):
    """The box the lines and their reach take on the page, or None where
    none of it lies on the page (a line followed out past its edge)."""
    reach = 0.75 * (pitch or max(l.core for l in lines) / CORE_SHARE)
    x0 = min(l.x0 for l in lines)
    x1 = max(l.x1 for l in lines)
    y0 = min(min(l.centre(l.x0), l.centre(l.x1)) for l in lines) - reach
    y1 = max(max(l.centre(l.x0), l.centre(l.x1)) for l in lines) + reach
    box = (max(0, int(x0)), max(0, int(y0)), min(size[0], int(x1) + 1), min(size[1], int(y1) + 1))
    return box if box[0] < box[2] and box[1] < box[3] else None


def learned_lines(norm, mask, page_pitch, use_finder, read_at=None):
    """The learned line finder's lines of the analysed page and their
    pitch, or None without the network or when it finds no line. read_at:
    the pitch to read the page at, where not the rows' (page_pitch)."""
    finder = shared_finder() if use_finder else None
    if finder is None:
        return None
    lines, pitch = finder.find(without_pictures(norm, mask, page_pitch), read_at or page_pitch)
    return (lines, pitch) if lines else None


def lines_turn(learned, angle):
    """The angle that would level the learned lines (the median slope of
    the long ones), or 0 when they lie level or there are none."""
    turn = median_turn(*learned) if learned else None
    if turn is None or abs(turn) < LEVEL_WITHIN or abs(angle + turn) > SKEW_LIMIT:
        return 0.0
    return turn


def median_turn(lines, pitch):
    """The angle the median slope of the long learned lines asks for, or None when none is long."""
    if not lines:
        return None
    reach = LONG_LINE_PITCHES * (pitch or max(l.core for l in lines) / CORE_SHARE)
    slopes = [l.b for l in lines if l.x1 - l.x0 >= reach]
    if not slopes:
        return None
    return math.degrees(math.atan(float(np.median(slopes))))


def learned_block(mask, box, around, lines, page_pitch, index, size):
    """A block's frame and its bands from the learned lines in it, or None when it holds none.
    The frame only counts the lines the block may hold and keeps the
    lines' ends off its rules; the lines themselves are the network's."""
    if not lines:
        return None
    frame = inner_frame(mask, frame_in(mask, around))
    if frame[4] and frame[2] - frame[0] < FRAME_WIDTH * (box[2] - box[0]):
        frame = ink_frame(mask, around)
    pitch = pitch_of(lines) or page_pitch or lines[0].core / CORE_SHARE
    lines = [_centred_on_ink(mask, line, pitch) for line in lines]
    pitch = pitch_of(lines) or pitch
    if frame[4] and frame[3] - frame[1] < FRAME_LINES * pitch:
        # "Rules" as tall as a line or two are letters' strokes of a line or a strip.
        frame = ink_frame(mask, around)
    if frame[4]:
        # A mark wholly beyond the block's usual ends (a picture panel or a
        # label beside its text) keeps no width: it is none of its lines.
        lines = [l for l in _justified(lines, pitch) if l.x1 > l.x0]
    bands = []
    for line in lines:
        band = learned_band(line, pitch, frame, size)
        if band[2] - band[0] < 2 or band[3] - band[1] < 2:
            continue
        if len(lines) == 1:
            # A block of one line is read as its whole ink, vowel signs and stacks whole.
            margin = int(round(INK_MARGIN * (frame[3] - frame[1])))
            reach = (band[0], max(0, frame[1] - margin), band[2], min(size[1], frame[3] + margin))
        else:
            reach = band_reach(mask, band, pitch, frame, False, size[1])
        bands.append(Band(band, reach, index))
    if not bands:
        return None
    expected = learned_expected_lines(lines, pitch, _printed_rows(mask, lines, pitch))
    block = TextBlock(box, frame[:4], frame[4], int(round(pitch)), expected,
                      by_finder=True)
    return block, bands


def learned_band(line, pitch, frame, size):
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
    return (max(0, int(round(x0))), max(0, int(round(top))), min(size[0], int(round(x1))),
            min(size[1], int(round(bottom))))
