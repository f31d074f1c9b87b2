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
import os
import threading
from dataclasses import dataclass

import numpy as np
from PIL import Image, ImageFilter

from .line_model import _conv3x3_relu, _max_pool, models_dir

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

    def centre(self, x):
        return self.a + self.b * x

    @property
    def middle(self):
        return self.centre((self.x0 + self.x1) / 2.0)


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
        pitch the rules measured, if any; the lines found are measured again
        and the page read once more at their pitch when the guess was off."""
        pitch = pitch_guess or _pitch_from_ink(gray)
        lines, found_pitch = self._find_at(gray, NOMINAL_PITCH / pitch)
        if found_pitch and not 0.8 <= found_pitch / pitch <= 1.25:
            again, again_pitch = self._find_at(gray, NOMINAL_PITCH / found_pitch)
            if again:
                lines, found_pitch = again, again_pitch
        return lines, found_pitch

    def _find_at(self, gray, scale):
        w, h = gray.size
        scale = min(scale, (MOST_PIXELS / float(max(1, w * h))) ** 0.5, 4.0)
        sw, sh = max(STRIDE, int(round(w * scale))), max(STRIDE, int(round(h * scale)))
        small = gray.resize((sw, sh), Image.BOX if scale < 1 else Image.BILINEAR)
        x = prepare_page(small)
        pw, ph = sw + (-sw) % STRIDE, sh + (-sh) % STRIDE
        padded = np.zeros((ph, pw), np.float32)
        padded[:sh, :sw] = x
        prob = self.scores(padded)[:sh, :sw]
        kx, ky = w / float(sw), h / float(sh)
        pieces = [FoundLine(p.a * ky, p.b * ky / kx, p.x0 * kx, p.x1 * kx, p.core * ky)
                  for p in _pieces(prob >= self.threshold)]
        lines = _joined(pieces)
        return lines, _pitch_of(lines)


def _upsampled(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


def _pitch_from_ink(gray):
    """A first pitch when the rules measured none: a page of one line, whose
    ink is about a pitch and a third high."""
    a = np.asarray(gray.resize((max(1, gray.size[0] // 4), max(1, gray.size[1] // 4)), Image.BOX), np.float32)
    rows = np.nonzero((a < 0.75 * np.percentile(a, 90)).mean(axis=1) > 0.01)[0]
    height = 4.0 * (rows[-1] - rows[0] + 1) if len(rows) else gray.size[1]
    return max(8.0, height / 1.35)


# -- marks into lines ------------------------------------------------------

def _components(mask):
    """Connected components (8-neighbour) of a boolean image, as arrays of
    (row, column): runs of each row joined to the runs they touch in the row above."""
    parent = []

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    runs = []  # (row, start, end, label)
    previous = []
    for y in range(mask.shape[0]):
        row = mask[y]
        if not row.any():
            previous = []
            continue
        d = np.diff(np.concatenate(([0], row.view(np.int8), [0])))
        starts, ends = np.nonzero(d == 1)[0], np.nonzero(d == -1)[0]
        current = []
        for s, e in zip(starts.tolist(), ends.tolist()):
            label = len(parent)
            parent.append(label)
            for ps, pe, pl in previous:
                if ps <= e and pe >= s:  # touching, diagonals included
                    a, b = root(label), root(pl)
                    if a != b:
                        parent[max(a, b)] = min(a, b)
            current.append((s, e, label))
            runs.append((y, s, e, label))
        previous = current
    groups = {}
    for y, s, e, label in runs:
        groups.setdefault(root(label), []).append((y, s, e))
    return list(groups.values())


# A piece of fewer marked pixels than this share of the nominal core's area
# over a pitch of length is a speck the network was unsure of.
SMALLEST_PIECE = 0.5


def _pieces(mask):
    """Each component as a straight FoundLine in the mask's pixels."""
    out = []
    least = SMALLEST_PIECE * CORE_SHARE * NOMINAL_PITCH * NOMINAL_PITCH
    for runs in _components(mask):
        ys = np.array([r[0] for r in runs], np.float64)
        s = np.array([r[1] for r in runs], np.float64)
        e = np.array([r[2] for r in runs], np.float64)
        counts = e - s
        area = counts.sum()
        if area < least:
            continue
        xs_mean = (s + e - 1) / 2.0
        x0, x1 = float(s.min()), float(e.max())
        # The centre line: the marked rows' mean in each column stretch, fitted straight.
        out.append(FoundLine(*_straight(xs_mean, ys, counts), x0, x1, float(area / max(1.0, x1 - x0))))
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


def _pitch_of(lines):
    """The median distance between the centres of lines that lie over each other."""
    gaps = []
    for upper, lower in zip(lines, lines[1:]):
        lo, hi = max(upper.x0, lower.x0), min(upper.x1, lower.x1)
        if hi > lo:
            mid = (lo + hi) / 2.0
            gaps.append(lower.centre(mid) - upper.centre(mid))
    return float(np.median(gaps)) if gaps else None


def _joined(pieces):
    """Pieces along one centre line (a line broken at a string hole or a
    blank stretch) as one line, the lines top to bottom."""
    pieces = sorted(pieces, key=lambda p: p.x1 - p.x0, reverse=True)
    lines = []
    for p in pieces:
        for n, line in enumerate(lines):
            if _same_line(line, p):
                lines[n] = _union(line, p)
                break
        else:
            lines.append(p)
    return sorted(lines, key=lambda l: l.middle)


def _same_line(line, piece):
    """A piece lies on a line when it does not overlap it much sideways and
    the line's centre, carried on, passes through the piece's core."""
    overlap = min(line.x1, piece.x1) - max(line.x0, piece.x0)
    if overlap > 0.3 * min(line.x1 - line.x0, piece.x1 - piece.x0):
        return False
    mid = (piece.x0 + piece.x1) / 2.0
    return abs(line.centre(mid) - piece.centre(mid)) <= 0.6 * max(line.core, piece.core)


def _union(line, piece):
    wl, wp = line.x1 - line.x0, piece.x1 - piece.x0
    mid = (min(line.x0, piece.x0) + max(line.x1, piece.x1)) / 2.0
    a_mid = (line.centre(mid) * wl + piece.centre(mid) * wp) / (wl + wp)
    b = line.b if wl >= wp else piece.b
    return FoundLine(a_mid - b * mid, b, min(line.x0, piece.x0), max(line.x1, piece.x1),
                     (line.core * wl + piece.core * wp) / (wl + wp))


_LOADED = {}
_LOAD_LOCK = threading.Lock()


def shared_finder():
    """The line finder from the models folder, loaded once; None when it is not there."""
    folder = models_dir()
    with _LOAD_LOCK:
        if folder not in _LOADED:
            try:
                _LOADED[folder] = LineFinder.load(folder)
            except (OSError, KeyError, ValueError):
                _LOADED[folder] = None
        return _LOADED[folder]
