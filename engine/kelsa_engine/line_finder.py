"""The learned line finder: a small convolutional network that marks the core
of every printed line on a downscaled page, run in numpy like the recognizer.

Rules on row profiles find lines well on the leaves they were tuned on and
fail on the next leaf in a new way (a frame's rule cut as a line, the folio
label read into every line, two lines in one band on a faint frame, a turned
leaf falling apart). The network was trained on real leaves scanned in all
those ways, its target the core of each whole printed line and nothing else,
so a rule, a label, the paper's edge or a neighbour's sliver cut by the
image's edge is simply not marked.

The page is scaled so that its lines come NOMINAL_PITCH pixels apart (from
an estimate of the pitch, checked against the pitch of the lines found), the
marks are grouped into lines (pieces along one centre line, as on either
side of a string hole, are one line), and each line is handed back as its
centre line and extent in the page's pixels.
"""

import json
import math
import os
from dataclasses import dataclass, replace

import numpy as np
from PIL import Image, ImageFilter

from .line_model import _conv3x3_relu, _max_pool
from .model_cache import LoadedOnce

MODEL_NAME = "line-finder"
# A line's core: the strip along its centre this share of the pitch high.
CORE_SHARE = 0.36
# The pitch the network reads best (the middle of the pitches it was trained on).
NOMINAL_PITCH = 10.0
# The network's input size is a multiple of this (three halvings).
STRIDE = 8
# The largest page the network reads, in its own pixels.
MOST_PIXELS = 2_500_000


def prepare_page(gray):
    """A gray page as the network reads it: float32, paper near 0 and ink near
    1, the paper's uneven light divided out."""
    w, h = gray.size
    f = 8
    small = gray.resize((max(1, w // f), max(1, h // f)), Image.BOX)
    bg = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.GaussianBlur(2)).resize((w, h), Image.BILINEAR)
    a = np.asarray(gray, np.float32)
    b = np.maximum(np.asarray(bg, np.float32), 1.0)
    return np.clip(1.0 - a / b, 0.0, 1.0)


@dataclass
class FoundLine:
    """A printed line: centre y = a + b * x from x0 to x1 (x1 exclusive), and
    the height of its marked core, in the page's pixels."""
    a: float
    b: float
    x0: float
    x1: float
    core: float
    score: float = 1.0  # the network's mean mark along its centre

    def centre(self, x):
        return self.a + self.b * x

    @property
    def middle(self):
        return self.centre((self.x0 + self.x1) / 2.0)

    def moved(self, dx, dy):
        """The line in an image whose origin lies at (-dx, -dy) of this one's:
        a line found in a crop taken into the page the crop was cut from."""
        return replace(self, a=self.a + dy - self.b * dx, x0=self.x0 + dx, x1=self.x1 + dx)


class LineFinder:
    """The loaded network: `find(gray)` gives the page's lines and pitch."""

    def __init__(self, weights, card):
        self.card = card
        self.layers = {}
        for name in card["layers"]:
            w = weights[name + ".w"].astype(np.float32)  # (O, C, kh, kw) as trained
            kernel = np.ascontiguousarray(w.transpose(2, 3, 1, 0).reshape(-1, w.shape[0]))
            self.layers[name] = (kernel, weights[name + ".b"].astype(np.float32))
        self.threshold = float(card.get("threshold", 0.5))

    @classmethod
    def load(cls, folder):
        with open(os.path.join(folder, MODEL_NAME + ".json"), encoding="utf-8") as f:
            card = json.load(f)
        with np.load(os.path.join(folder, MODEL_NAME + ".npz")) as npz:
            weights = {k: npz[k] for k in npz.files}
        return cls(weights, card)

    # -- the network -------------------------------------------------------

    def _conv(self, x, name):
        return _conv3x3_relu(x, *self.layers[name])

    def scores(self, x):
        """Core probability per pixel of a prepared page (H x W, both multiples of STRIDE)."""
        x = x[None, :, :, None]
        e1 = self._conv(self._conv(x, "e1a"), "e1b")
        e2 = self._conv(self._conv(_max_pool(e1, 2, 2), "e2a"), "e2b")
        e3 = self._conv(self._conv(_max_pool(e2, 2, 2), "e3a"), "e3b")
        e4 = self._conv(self._conv(self._conv(_max_pool(e3, 2, 2), "e4a"), "e4b"), "e4c")
        d3 = self._conv(np.concatenate([_upsampled(e4), e3], axis=3), "d3")
        d2 = self._conv(np.concatenate([_upsampled(d3), e2], axis=3), "d2")
        d1 = self._conv(np.concatenate([_upsampled(d2), e1], axis=3), "d1")
        w, b = self.layers["out"]
        logits = (d1.reshape(-1, d1.shape[3]) @ w + b).reshape(d1.shape[1], d1.shape[2])
        return 1.0 / (1.0 + np.exp(-np.clip(logits, -30, 30)))

    # -- a page ------------------------------------------------------------

    def find(self, gray, pitch_guess=None):
        """The lines of a gray page (ink dark) in its pixels, top to bottom,
        and their pitch (None with fewer than two lines). pitch_guess: the
        pitch the rules measured, if any. The page is read where the lines
        found bear out the pitch they were read at."""
        tried = {}
        box = _ink_box(gray)

        def at(pitch):
            key = round(pitch, 1)
            if key not in tried:
                tried[key] = (pitch,) + self._find_at(gray, NOMINAL_PITCH / pitch, box)  # (pitch, lines, found, gaps)
            return tried[key]

        width, ink = box[2] - box[0], box[3] - box[1]
        if pitch_guess:
            readings = self._around(pitch_guess, at, ink, width)
            closer = self._closer(gray, pitch_guess, at, readings)
            if closer:
                return closer[1], closer[2]
            if not _one_along(readings[0], width) and not _any_sure(readings[0]) and not any(
                    _borne_out(r) for r in readings):
                # The rules' pitch was no multiple of the page's (two leaves
                # of their own pitches in one image): no line found there, or
                # only faint marks of lines run together. The ladder, as
                # without one. A single line found along the ink there has
                # no pitch to bear out, and a line marked surely there was
                # read at its print's scale: a line image, whose neighbours'
                # slivers the ladder's smaller pitches find as lines of
                # their own.
                readings += [at(p) for p in _ladder(ink)]
        else:
            readings, line_image = self._unguessed(at, ink, width)
            if line_image:
                return line_image[1], line_image[2]
        best = min(readings, key=_rank)
        if _misfit(best) == math.inf:
            return readings[0][1], readings[0][2]
        if _misfit(best) > math.log(SETTLED):
            # read once more where the lines found say the page's pitch is
            best = min((best, at(best[2])), key=_rank)
        if pitch_guess and _misfit(best) > math.log(TRUSTED) and _one_sure_line(readings[0]):
            # No reading bears out its pitch, and the rows' pitch found one
            # line marked surely: a line image. Read at half its pitch, its
            # halves and a neighbour's sliver lie at no pitch of their own.
            return readings[0][1], readings[0][2]
        return best[1], best[2]

    @staticmethod
    def _unguessed(at, ink, width):
        """The readings of a page whose rows measured no pitch, and the one
        to take at once where it is a line image (else None)."""
        # One line (a line image), or lines too tilted or worn for the
        # rules' profile; then a ladder of pitches. A line image's line runs
        # along its ink; a wide leaf of a few lines read as one line can
        # give one short mark, on a picture panel beside its text (a title leaf).
        one = at(max(8.0, ink / ONE_LINE_HEIGHT))
        if width >= LINE_ASPECT * ink and _one_along(one, width):
            return [one], one
        readings = [one] + [at(p) for p in _ladder(ink)]
        if len(one[1]) == 1 and len(min(readings, key=_rank)[1]) < LADDER_LINES:
            # A short line image: the ladder found no page of lines in it.
            return readings, one
        alone = _surest_line_along(readings, width)
        if alone and not any(_borne_out(r) for r in readings):
            # No reading bears out its pitch with sure marks, and one found a
            # single line along the ink surely: a line image (a short one, or
            # one whose slivers make its ink taller than its line), whose
            # strokes the ladder's small pitches marked as lines, unsurely,
            # now and then near the pitch read at.
            return readings, alone
        return readings, None

    @staticmethod
    def _around(guess, at, ink, width):
        """The readings at the guessed pitch and, when the lines found there
        are not at the pitch they were read at (or one line on a page of
        more, or one short mark), at half and twice it (the rules' pitch is
        now and then a multiple or a half of the page's)."""
        first = at(guess)
        one_line = ink <= ONE_LINE_AT_MOST * guess and _one_along(first, width)
        if one_line or (_misfit(first) <= math.log(TRUSTED) and _sure_and_apart(first)):
            return [first]
        return [first, at(guess / 2.0), at(guess * 2.0)]

    @staticmethod
    def _closer(gray, guess, at, readings):
        """On a page of lines set apart by blank paper (line images stacked
        on a page), the page's pitch is well above the print's own and its
        letters come out smaller than the network learned them: the page is
        read again at half the pitch, and that reading taken when it finds
        the same lines at the page's pitch and more of them."""
        first = readings[0]
        if len(readings) > 1 or _misfit(first) > math.log(TRUSTED) or first[3] > APART_GAPS:
            return None
        closer = at(guess / 2.0)
        fits = closer[2] and abs(math.log(closer[2] / guess)) <= math.log(TRUSTED)
        return closer if fits and len(closer[1]) > len(first[1]) else None

    def _find_at(self, gray, scale, ink_box):
        w, h = gray.size
        scale = min(scale, (MOST_PIXELS / float(max(1, w * h))) ** 0.5, 4.0)
        # Only the ink and a margin around it are read: a small leaf on a
        # white A4 page, read at a ladder of pitches, cost the network the
        # whole page each time (docs/recognition.md). The margin holds what the
        # paper's light and the network's reach need beside the ink.
        margin = READ_MARGIN / scale
        ox, oy = max(0, int(ink_box[0] - margin)), max(0, int(ink_box[1] - margin))
        right, bottom = min(w, int(math.ceil(ink_box[2] + margin))), min(h, int(math.ceil(ink_box[3] + margin)))
        gray = gray.crop((ox, oy, right, bottom))
        w, h = gray.size
        sw, sh = max(STRIDE, int(round(w * scale))), max(STRIDE, int(round(h * scale)))
        small = gray.resize((sw, sh), Image.BOX if scale < 1 else Image.BILINEAR)
        x = prepare_page(small)
        pw, ph = sw + (-sw) % STRIDE, sh + (-sh) % STRIDE
        padded = np.zeros((ph, pw), np.float32)
        padded[:sh, :sw] = x
        prob = self.scores(padded)[:sh, :sw]
        kx, ky = w / float(sw), h / float(sh)
        lines = _joined(_pieces(prob, self.threshold))
        gaps = _gap_ink(x, lines)
        lines = [FoundLine(l.a * ky + oy - l.b * ky / kx * ox, l.b * ky / kx, l.x0 * kx + ox, l.x1 * kx + ox,
                           l.core * ky, l.score) for l in lines]
        return lines, pitch_of(lines), gaps


# Lines found at a pitch this close to the one the page was read at bear
# the reading out; beyond TRUSTED the half and double pitch are tried too,
# beyond SETTLED the page is read again at the pitch found.
TRUSTED = 1.25
SETTLED = 1.12


def _misfit(reading):
    """How far the pitch of the lines found lies from the pitch the page was
    read at (a log ratio); infinite without two lines to measure, or where
    lines crowd each other: their distances are no pitch."""
    read_at, lines, found = reading[:3]
    if not found or len(lines) < 2 or found <= 0 or _crowded(lines, read_at):
        return math.inf
    return abs(math.log(found / read_at))


def _fits(reading):
    """Whether the lines found lie at the pitch the page was read at."""
    return _misfit(reading) <= math.log(TRUSTED)


# Lines read at the page's own pitch lie about a pitch apart where they
# lie over each other; a page read at a fraction of its pitch has its
# strokes marked as lines, overlapping or a few pixels apart, whose
# distances now and then came out near the pitch read at. Lines closer than
# this share of the pitch read at, over this share of the shorter one's
# length, crowd each other.
CROWDED = 0.6
CROWDED_OVERLAP = 0.3


def _crowded(lines, read_at):
    """Whether two lines lying over each other are far closer than the pitch read at."""
    for n, one in enumerate(lines):
        for other in lines[n + 1:]:
            lo, hi = max(one.x0, other.x0), min(one.x1, other.x1)
            if hi - lo <= CROWDED_OVERLAP * min(one.x1 - one.x0, other.x1 - other.x0):
                continue
            mid = (lo + hi) / 2.0
            if abs(one.centre(mid) - other.centre(mid)) < CROWDED * read_at:
                return True
    return False


def _surest_line_along(readings, width):
    """Of the readings that found one line along the ink, marked surely,
    the one that marked it most surely; None when none did."""
    ones = [r for r in readings if _one_along(r, width) and _one_sure_line(r)]
    return max(ones, key=lambda r: r[1][0].score) if ones else None


# Between two lines found at the page's own pitch lies the blank between
# printed lines; between halves of one printed line (a page read at half its
# pitch) lies its ink. Readings whose gaps hold more than this share of the
# ink along the lines' centres are not trusted alone.
CLEAR_GAPS = 0.45
# Between printed lines of a leaf lie the reach of their stacks and vowel
# signs (0.12 to 0.28 of the ink along the centres on real leaves); below
# this share the lines are set apart by paper.
APART_GAPS = 0.05


# Printed lines read at their own scale are marked at 0.97 and more; read
# at twice their pitch (the rules' pitch, now and then twice the page's),
# pairs of lines ran into marks of 0.64 to 0.84, spaced near the pitch they
# were read at all the same (a quarter of two leaves' lines found).
SURE_MARKS = 0.9


def _sure(reading):
    """Whether the lines found are marked as surely as printed lines are, most of them."""
    return float(np.median([l.score for l in reading[1]])) >= SURE_MARKS if reading[1] else True


def _sure_and_apart(reading):
    """Whether the lines found are marked surely with clear gaps between them."""
    return _sure(reading) and reading[3] <= CLEAR_GAPS


def _one_sure_line(reading):
    """Whether a reading found one line, marked as surely as printed lines are."""
    return len(reading[1]) == 1 and reading[1][0].score >= SURE_MARKS


def _any_sure(reading):
    """Whether any line found is marked as surely as printed lines are."""
    return any(l.score >= SURE_MARKS for l in reading[1])


def _borne_out(reading):
    """Whether a reading's lines are marked surely at the pitch it was read at."""
    return _fits(reading) and _sure(reading)


def _rank(reading):
    """Readings that bear out their pitch first; among them those whose lines
    are marked surely with clear gaps between them, then those with the
    clearer gaps: the faint marks of pairs of lines run together, read at
    twice the page's pitch, can have clearer gaps between them than its
    sure lines at its own; and a line read at half its pitch is marked
    surely as its own halves, with its ink between them."""
    fits = _fits(reading)
    return (not fits, fits and not _sure_and_apart(reading), reading[3] if fits else 0.0, _misfit(reading))


def _gap_ink(x, lines):
    """The ink halfway between neighbouring lines over the ink along their
    centres, in a prepared page (ink near 1); 1.0 with fewer than two lines."""
    if len(lines) < 2:
        return 1.0
    h, w = x.shape
    along, between = [], []
    for upper, lower in zip(lines, lines[1:]):
        lo, hi = int(max(upper.x0, lower.x0, 0)), int(min(upper.x1, lower.x1, w))
        if hi - lo < 4:
            continue
        cols = np.arange(lo, hi)
        for line in (upper, lower):
            along.append(_ink_on(x, cols, line.a + line.b * cols, h))
        middle = (upper.a + lower.a) / 2.0 + (upper.b + lower.b) / 2.0 * cols
        between.append(_ink_on(x, cols, middle, h))
    if not along or max(along) <= 0:
        return 1.0
    return float(np.mean(between) / max(1e-6, np.mean(along)))


def _ink_on(x, cols, ys, h):
    rows = np.clip(np.round(ys).astype(int), 0, h - 1)
    return float(np.mean([x[np.clip(rows + d, 0, h - 1), cols].mean() for d in (-1, 0, 1)]))


def _upsampled(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


# A single line's ink is about this many pitches high, and at most ONE_LINE_AT_MOST.
ONE_LINE_HEIGHT = 1.35
ONE_LINE_AT_MOST = 2.5
# The ladder of pitches a page without a measured pitch is read at: from its
# ink's height over this many lines, each rung this much more, up to half
# its ink's height.
MOST_LINES = 40
RUNG = 1.45


# A line image's ink is at least this many times as wide as it is high; a
# page of less is read at the ladder of pitches too (a leaf's gray paper on
# a white page reads as ink a leaf high), unless the ladder finds fewer
# than LADDER_LINES lines there (a line of a few words).
LINE_ASPECT = 6.0
LADDER_LINES = 3


# The paper read around the ink, in the network's pixels: a mark depends on
# the page about 45 pixels around it, and the paper's light is measured
# over about 65.
READ_MARGIN = 128


def _ink_box(gray):
    """The box (x0, y0, x1, y1) of the columns and rows that hold ink; the
    whole page when none does."""
    a = np.asarray(gray.resize((max(1, gray.size[0] // 4), max(1, gray.size[1] // 4)), Image.BOX), np.float32)
    dark = a < 0.75 * np.percentile(a, 90)
    rows = np.nonzero(dark.mean(axis=1) > 0.01)[0]
    cols = np.nonzero(dark.mean(axis=0) > 0.01)[0]
    if not len(rows) or not len(cols):
        return 0.0, 0.0, float(gray.size[0]), float(gray.size[1])
    return 4.0 * cols[0], 4.0 * rows[0], 4.0 * (cols[-1] + 1), 4.0 * (rows[-1] + 1)


# A line image's line runs along more than this share of its ink's width.
ALONG_THE_INK = 0.5


def _one_along(reading, width):
    """Whether a reading found one line, along the ink."""
    lines = reading[1]
    return len(lines) == 1 and lines[0].x1 - lines[0].x0 >= ALONG_THE_INK * width


def _ladder(ink):
    pitch, out = max(8.0, ink / MOST_LINES), []
    while pitch <= ink / 2.0:
        out.append(pitch)
        pitch *= RUNG
    return out


# -- marks into lines ------------------------------------------------------

# The marks are followed column by column (every COLUMN_STEP pixels): a run
# of marked rows is a line's core, or several run together where the
# network's marks bridge two lines (a tall stack reaching down), cut at the
# pitch. Runs lower than SPECK of a core are specks. A run continues the
# line whose centre it lies within FOLLOW of the pitch of, over a gap of at
# most GAP pitches.
COLUMN_STEP = 2
SPECK = 0.3
FOLLOW = 0.35
GAP = 1.0
# A piece shorter than this many pitches is a speck the network was unsure of.
SHORTEST_PIECE = 0.8


def _column_runs(column):
    d = np.diff(np.concatenate(([0], column.view(np.int8), [0])))
    return zip(np.nonzero(d == 1)[0].tolist(), np.nonzero(d == -1)[0].tolist())


def _cores_in(column, pitch):
    """(centre, height) of each line's core in one column of the marks."""
    core = CORE_SHARE * pitch
    out = []
    for y0, y1 in _column_runs(column):
        h = y1 - y0
        if h < SPECK * core:
            continue
        n = 1 + max(0, int(round((h - core) / pitch)))
        if n == 1:
            out.append(((y0 + y1 - 1) / 2.0, float(h)))
        else:
            out.extend((y0 + core / 2.0 + k * (h - core) / (n - 1), core) for k in range(n))
    return out


def _tracks(mask, pitch):
    """The marks followed along the columns: lists of (x, centre, height)."""
    tracks = []
    live = []
    for x in range(0, mask.shape[1], COLUMN_STEP):
        live = [t for t in live if x - t[-1][0] <= GAP * pitch]
        taken = set()
        for y, h in _cores_in(mask[:, x], pitch):
            best = None
            for n, t in enumerate(live):
                d = abs(t[-1][1] - y)
                if n not in taken and d <= FOLLOW * pitch and (best is None or d < best[0]):
                    best = (d, n)
            if best is None:
                live.append([(x, y, h)])
                tracks.append(live[-1])
                taken.add(len(live) - 1)
            else:
                live[best[1]].append((x, y, h))
                taken.add(best[1])
    return tracks


def _pieces(prob, threshold):
    """The marks as straight FoundLines in the marks' pixels."""
    out = []
    for t in _tracks(prob >= threshold, NOMINAL_PITCH):
        x0, x1 = t[0][0], t[-1][0] + COLUMN_STEP
        if x1 - x0 < SHORTEST_PIECE * NOMINAL_PITCH:
            continue
        xs, ys, hs = (np.array(v, np.float64) for v in zip(*t))
        score = float(prob[np.round(ys).astype(int), xs.astype(int)].mean())
        out.append(FoundLine(*_straight(xs, ys, hs), float(x0), float(x1), float(np.mean(hs)), score))
    return out


def _straight(xs, ys, weights):
    """(a, b) of the weighted least-squares line y = a + b x; level (b = 0)
    for a piece too short to have a slope of its own."""
    mx, my = np.average(xs, weights=weights), np.average(ys, weights=weights)
    vx = np.average((xs - mx) ** 2, weights=weights)
    if xs.max() - xs.min() <= 2 * NOMINAL_PITCH or vx <= 0:
        return float(my), 0.0
    b = np.average((xs - mx) * (ys - my), weights=weights) / vx
    return float(my - b * mx), float(b)


def pitch_of(lines):
    """The median distance between the centres of lines that lie over each other."""
    gaps = []
    for upper, lower in zip(lines, lines[1:]):
        lo, hi = max(upper.x0, lower.x0), min(upper.x1, lower.x1)
        if hi > lo:
            mid = (lo + hi) / 2.0
            gaps.append(lower.centre(mid) - upper.centre(mid))
    return float(np.median(gaps)) if gaps else None


# A piece this many pitches long is a line (or most of one) by itself;
# a shorter one is a line's end cut off by a gap (a head mark, a syllable
# past a string hole) when it lies on a line, else a stray mark.
LONG_PIECE = 3.0
# A piece lies on a line when the line's centre, carried on, passes this
# share of the pitch from the piece's centre.
ON_LINE = 0.3


def _joined(pieces):
    """Pieces along one centre line (a line broken at a string hole or a
    blank stretch) as one line, the lines top to bottom (in the network's
    pixels, where the pitch is about NOMINAL_PITCH). A short piece on no
    line is dropped when the page has lines of its own."""
    pieces = _one_to_each_core(pieces)
    long_ones = sorted((p for p in pieces if p.x1 - p.x0 >= LONG_PIECE * NOMINAL_PITCH), key=lambda p: p.middle)
    pitch = pitch_of(long_ones) or NOMINAL_PITCH
    lines = []
    for p in sorted(pieces, key=lambda p: p.x1 - p.x0, reverse=True):
        for n, line in enumerate(lines):
            if _same_line(line, p, pitch):
                lines[n] = _union(line, p)
                break
        else:
            if p.x1 - p.x0 >= LONG_PIECE * NOMINAL_PITCH or not long_ones:
                lines.append(p)
    return _without_edge_marks(_reading_order(lines, pitch))


def _one_to_each_core(pieces):
    """Pieces that overlap sideways with their cores at one height as one:
    two lines' cores never overlap, so they are marks of one line (its core
    split in two runs for a stretch, or a piece of it tilted against the
    rest). Kept apart, such a piece was a line a pixel from its own, and
    the pitch of the lines was taken from that pixel."""
    out = []
    for p in sorted(pieces, key=lambda p: p.x1 - p.x0, reverse=True):
        for n, line in enumerate(out):
            if _cores_overlap(line, p):
                out[n] = _union(line, p)
                break
        else:
            out.append(p)
    return out


def _cores_overlap(line, piece):
    lo, hi = max(line.x0, piece.x0), min(line.x1, piece.x1)
    if hi <= lo:
        return False
    mid = (lo + hi) / 2.0
    return abs(line.centre(mid) - piece.centre(mid)) < (line.core + piece.core) / 2.0


# Pieces side by side whose centres, carried to the gap between them, lie
# within this share of the pitch of each other are pieces of one printed
# line that did not join (a blot between them, one a little higher).
SIDE_BY_SIDE = 0.5


def _reading_order(lines, pitch):
    """The lines top to bottom, and the pieces of one printed line left to
    right: ordered by their middles alone, a right piece standing a little
    higher than the left one was read before it."""
    rows = []
    for line in sorted(lines, key=lambda l: l.middle):
        if rows and all(_beside(other, line, pitch) for other in rows[-1]):
            rows[-1].append(line)
        else:
            rows.append([line])
    return [line for row in rows for line in sorted(row, key=lambda l: l.x0)]


def _beside(one, other, pitch):
    overlap = min(one.x1, other.x1) - max(one.x0, other.x0)
    if overlap > 0.3 * min(one.x1 - one.x0, other.x1 - other.x0):
        return False
    gap = (max(one.x0, other.x0) + min(one.x1, other.x1)) / 2.0
    return abs(one.centre(gap) - other.centre(gap)) <= SIDE_BY_SIDE * pitch


# A first or last line marked less surely than this, and shorter than
# EDGE_SHORT of the lines' usual length, is a rule or streaks along the
# frame (printed lines are marked at 0.97 and more on real leaves).
EDGE_SCORE = 0.9
EDGE_SHORT = 0.85
# Anywhere on the page, a mark as unsure and shorter than SPECKS_SHORT of
# the usual length is specks on blank paper (between two leaves).
SPECKS_SHORT = 0.3
# A first or last mark as short as specks, thinner than EDGE_THIN of the
# lines' usual core and marked under PRINTED_SCORE is a stretch of the dark
# streak along a frame's rule, which the network marks nearly as surely as
# a line: a text's short last line is as high as its other lines, or is
# marked as surely as they are.
EDGE_THIN = 0.85
PRINTED_SCORE = 0.95


def _without_edge_marks(lines):
    if len(lines) < 3:
        return lines
    usual = float(np.median([l.x1 - l.x0 for l in lines]))
    core = float(np.median([l.core for l in lines]))

    def mark(l, n):
        if n in (0, len(lines) - 1):
            return edge_mark(l, usual, usual_core=core)
        return edge_mark(l, usual, SPECKS_SHORT)

    return [l for n, l in enumerate(lines) if not mark(l, n)]


def edge_mark(line, usual, short=EDGE_SHORT, usual_core=None):
    """Whether a line at the edge of its print (the first or last of a leaf)
    is a rule, streaks or a paper's edge along it: marked unsurely and
    shorter than the lines' usual length; or, given the lines' usual core,
    a stub of a streak: as short as specks, thinner than the lines and not
    marked as surely."""
    length = line.x1 - line.x0
    if line.score < EDGE_SCORE and length < short * usual:
        return True
    return (usual_core is not None and length < SPECKS_SHORT * usual and line.core < EDGE_THIN * usual_core
            and line.score < PRINTED_SCORE)


def _same_line(line, piece, pitch):
    """A piece lies on a line when it does not overlap it much sideways and
    the line's centre, carried on, passes through the piece's middle."""
    overlap = min(line.x1, piece.x1) - max(line.x0, piece.x0)
    if overlap > 0.3 * min(line.x1 - line.x0, piece.x1 - piece.x0):
        return False
    mid = (piece.x0 + piece.x1) / 2.0
    return abs(line.centre(mid) - piece.centre(mid)) <= ON_LINE * pitch


def _union(line, piece):
    wl, wp = line.x1 - line.x0, piece.x1 - piece.x0
    mid = (min(line.x0, piece.x0) + max(line.x1, piece.x1)) / 2.0
    a_mid = (line.centre(mid) * wl + piece.centre(mid) * wp) / (wl + wp)
    b = line.b if wl >= wp else piece.b
    return FoundLine(a_mid - b * mid, b, min(line.x0, piece.x0), max(line.x1, piece.x1),
                     (line.core * wl + piece.core * wp) / (wl + wp), (line.score * wl + piece.score * wp) / (wl + wp))


_FINDERS = LoadedOnce(LineFinder.load, "找行模型", "改按规则切分各行")


def shared_finder():
    """The line finder from the models folder, loaded once; None when it is not there."""
    return _FINDERS.get()
