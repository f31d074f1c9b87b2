"""Leaves one above another in one image, each levelled by its own angle.

The page is straightened by one angle, the one that makes its rows of ink
sharpest. Two leaves laid on a scanner together are seldom turned alike:
straightened as one, each keeps the difference, and its lines run a few
pixels uphill or down across their length. Their bands then take in more
of the neighbouring lines and the letters drift in them, and the leaves
read worse than each alone. So where the page holds blocks stacked one
above another, each block's slab of the page (from the middle of the paper
above it to the middle of the paper below) is turned by the angle that
leaf alone would have been straightened by: the angle that makes the rows
of its own print sharpest, or the one its long lines ask for where they
lean by more than that leaves them. The slab is turned from the page as
given, in one resampling, as the leaf alone is: turned twice, its strokes
blur twice, and the line finder lost the start of a smeared line."""

import math
from dataclasses import dataclass

import numpy as np
from PIL import Image

from .analysis import estimate_skew, flag_runs, ink_mask
from .frame import SKEW_LIMIT
from .learned_layout import LEVEL_WITHIN, median_turn

# The smallest turn worth making: straightening a whole page makes none smaller.
TURN_AT_LEAST = 0.1
# A block of fewer lines than this has too few rows to tell its own angle by.
LINES_TO_TELL = 3
# Rows this close to the whitest between two leaves are as white as it.
WHITE_WITHIN = 2.0


@dataclass
class Slab:
    """A band of the page across its width (`box`), cut from the page turned
    by `angle` degrees about the centre of `about`: the slab and the rows
    its turn brings into it, so that none of it is left to be filled."""
    box: tuple
    angle: float
    about: tuple

    def holds(self, y):
        return self.box[1] <= y < self.box[3]

    def unturned(self, x, y):
        """A point of the turned slab where it lay before the turn."""
        x0, y0, x1, y1 = self.about
        return turned_back((x, y), ((x0 + x1) / 2.0, (y0 + y1) / 2.0), self.angle)


def turned_back(point, centre, angle):
    """Where a point of an image turned by Image.rotate(angle) about centre
    lay before: Image.rotate took (x, y) to (cx + dx cos a + dy sin a,
    cy - dx sin a + dy cos a), y pointing down; this is its inverse."""
    a = math.radians(angle)
    dx, dy = point[0] - centre[0], point[1] - centre[1]
    return centre[0] + dx * math.cos(a) - dy * math.sin(a), centre[1] + dx * math.sin(a) + dy * math.cos(a)


def stacked_slabs(blocks, norm):
    """The page's slabs, one to a block, each with its block, where its
    blocks lie one above another with paper between; [] for a page of one
    block or of blocks side by side. Two slabs meet at the whitest rows between their blocks:
    the middle of the paper or of the bed between two leaves, not the edge
    of one leaf's paper, which a turn would break into a step."""
    tall = sorted((b for b in blocks if b.expected_lines >= LINES_TO_TELL), key=lambda b: b.box[1])
    if len(tall) < 2 or len(tall) != len(blocks):
        return []
    # Between the ink of one and the ink of the next: blocks parted out of
    # one may share their boxes' edge.
    between = [(upper.frame[3], lower.frame[1]) for upper, lower in zip(tall, tall[1:])]
    if any(top >= bottom for top, bottom in between):
        return []
    width, height = norm.size
    cuts = [0] + [_whitest_row(norm, top, bottom) for top, bottom in between] + [height]
    return [((0, top, width, bottom), block) for top, bottom, block in zip(cuts, cuts[1:], tall)]


def _whitest_row(norm, top, bottom):
    """The middle of the longest run of the whitest rows from top to bottom."""
    rows = np.asarray(norm.crop((0, top, norm.size[0], bottom)), dtype=np.float32).mean(axis=1)
    white = (rows >= rows.max() - WHITE_WITHIN).tolist()
    runs = flag_runs(white)
    a, b = max(runs, key=lambda r: r[1] - r[0])
    return top + (a + b) // 2


def turned_slabs(found, slabs, upright, angle):
    """The slabs whose leaves are turned against the page (straightened by
    `angle`), each with the angle that levels its leaf as it would be
    levelled alone: the angle at which the rows of its print are sharpest
    on the page as given, less the page's; or the median slope of its long
    lines found where that leaves them leaning LEVEL_WITHIN or more."""
    if not found:
        return []
    lines, pitch = found
    out = []
    for box, block in slabs:
        mine = [l for l in lines if box[1] <= l.middle < box[3]]
        turn = _own_angle(upright, angle, _print_of(mine, box, block, pitch)) - angle
        lean = median_turn(mine, pitch)
        if lean is not None and abs(lean - turn) >= LEVEL_WITHIN:
            turn = lean
        if TURN_AT_LEAST <= abs(turn) and abs(angle + turn) <= SKEW_LIMIT:
            out.append(Slab(box, turn, _with_reach(box, turn, slabs[-1][0][3])))
    return out


def _print_of(lines, box, block, pitch):
    """The rows and columns of a slab that hold its leaf's print: its lines
    and a pitch above and below them (its frame's rules), or its block
    where no line was found in it. Its frame as found may be the leaf's
    paper's edges, which a leaf alone is cut from and which lie level
    however the leaf is turned."""
    if not lines:
        return block.box
    reach = pitch or block.pitch or 0
    return (max(box[0], int(min(l.x0 for l in lines))), max(box[1], int(min(l.middle for l in lines) - reach)),
            min(box[2], int(max(l.x1 for l in lines)) + 1), min(box[3], int(max(l.middle for l in lines) + reach) + 1))


def _own_angle(upright, angle, region):
    """The angle that makes the rows of a region of the straightened page
    sharpest on the page as given."""
    centre = (upright.size[0] / 2.0, upright.size[1] / 2.0)
    corners = [turned_back(c, centre, angle) if abs(angle) >= 0.1 else c
               for c in ((region[0], region[1]), (region[2], region[1]), (region[0], region[3]), (region[2], region[3]))]
    xs, ys = [int(round(x)) for x, _ in corners], [int(round(y)) for _, y in corners]
    crop = upright.crop((max(0, min(xs)), max(0, min(ys)), min(upright.size[0], max(xs)), min(upright.size[1], max(ys))))
    return estimate_skew(ink_mask(crop), SKEW_LIMIT)


def _with_reach(box, angle, height):
    """The slab and the rows above and below that its turn brings into it."""
    x0, y0, x1, y1 = box
    reach = int(math.ceil((x1 - x0) / 2.0 * math.tan(math.radians(abs(angle))))) + 2
    return (x0, max(0, y0 - reach), x1, min(height, y1 + reach))


def levelled(upright, angle, norm, slabs):
    """The page straightened by `angle` (norm) with each slab turned by its
    own angle, and its ink mask. Each slab is resampled once from the page
    as given: where it lies on the straightened page, turned, is where it
    lay on the page as given, turned back."""
    out = norm.copy()
    centre = (upright.size[0] / 2.0, upright.size[1] / 2.0)
    for slab in slabs:
        x0, y0, x1, y1 = slab.box

        def source(x, y):
            point = slab.unturned(x0 + x, y0 + y)
            return turned_back(point, centre, angle) if abs(angle) >= 0.1 else point

        # Image.transform's affine map takes a point of the slab to where it lay on the page as given.
        o, right, down = source(0, 0), source(1, 0), source(0, 1)
        matrix = (right[0] - o[0], down[0] - o[0], o[0], right[1] - o[1], down[1] - o[1], o[1])
        out.paste(upright.transform((x1 - x0, y1 - y0), Image.AFFINE, matrix, resample=Image.BICUBIC, fillcolor=255),
                  (x0, y0))
    return out, ink_mask(out)


def unturned_corners(corners, slabs):
    """A box's corners in the page as straightened as one, from where they
    lie in its levelled slabs."""
    if not slabs:
        return corners
    middle = sum(y for _, y in corners) / len(corners)
    slab = next((s for s in slabs if s.holds(middle)), None)
    return [slab.unturned(x, y) for x, y in corners] if slab else corners
