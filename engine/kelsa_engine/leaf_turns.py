"""Leaves one above another in one image, each levelled by its own angle.

The page is straightened by one angle, the one that makes its rows of ink
sharpest. Two leaves laid on a scanner together are seldom turned alike:
straightened as one, each keeps the difference, and its lines run a few
pixels uphill or down across their length. Their bands then take in more
of the neighbouring lines and the letters drift in them, and the leaves
read worse than each alone. So where the page holds blocks stacked one
above another, each block's slab of the page (from the middle of the paper
above it to the middle of the paper below) is turned by the angle its own
lines ask for (the median slope of the long lines the line finder found
in it), as that leaf alone would have been."""

import math
from dataclasses import dataclass

import numpy as np
from PIL import Image

from .analysis import flag_runs, ink_mask
from .frame import SKEW_LIMIT
from .learned_layout import median_turn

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
    """The page's slabs, one to a block, where its blocks lie one above
    another with paper between; [] for a page of one block or of blocks
    side by side. Two slabs meet at the whitest rows between their blocks:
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
    return [(0, top, width, bottom) for top, bottom in zip(cuts, cuts[1:])]


def _whitest_row(norm, top, bottom):
    """The middle of the longest run of the whitest rows from top to bottom."""
    rows = np.asarray(norm.crop((0, top, norm.size[0], bottom)), dtype=np.float32).mean(axis=1)
    white = (rows >= rows.max() - WHITE_WITHIN).tolist()
    runs = flag_runs(white)
    a, b = max(runs, key=lambda r: r[1] - r[0])
    return top + (a + b) // 2


def turned_slabs(learned, boxes, angle):
    """The slabs whose own lines are turned against the page, each with the
    angle that levels them (the median slope of its long learned lines)."""
    if not learned:
        return []
    lines, pitch = learned
    slabs = []
    for box in boxes:
        turn = median_turn([l for l in lines if box[1] <= l.middle < box[3]], pitch)
        if turn is not None and TURN_AT_LEAST <= abs(turn) and abs(angle + turn) <= SKEW_LIMIT:
            slabs.append(Slab(box, turn, _with_reach(box, turn, boxes[-1][3])))
    return slabs


def _with_reach(box, angle, height):
    """The slab and the rows above and below that its turn brings into it."""
    x0, y0, x1, y1 = box
    reach = int(math.ceil((x1 - x0) / 2.0 * math.tan(math.radians(abs(angle))))) + 2
    return (x0, max(0, y0 - reach), x1, min(height, y1 + reach))


def levelled(norm, slabs):
    """The straightened page with each slab turned by its own angle, and its ink mask."""
    out = norm.copy()
    for slab in slabs:
        turned = norm.crop(slab.about).rotate(slab.angle, resample=Image.BICUBIC, fillcolor=255)
        dy = slab.box[1] - slab.about[1]
        out.paste(turned.crop((0, dy, turned.size[0], dy + slab.box[3] - slab.box[1])), slab.box[:2])
    return out, ink_mask(out)


def unturned_corners(corners, slabs):
    """A box's corners in the page as straightened as one, from where they
    lie in its levelled slabs."""
    if not slabs:
        return corners
    middle = sum(y for _, y in corners) / len(corners)
    slab = next((s for s in slabs if s.holds(middle)), None)
    return [slab.unturned(x, y) for x, y in corners] if slab else corners
