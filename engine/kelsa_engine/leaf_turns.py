"""Leaves one above another in one image, each levelled by its own angle.

The page is straightened by one angle, the one that makes its rows of ink
sharpest. Two leaves laid on a scanner together are seldom turned alike:
straightened as one, each keeps the difference, and its lines run a few
pixels uphill or down across their length. Their bands then take in more
of the neighbouring lines and the letters drift in them, and the leaves
read worse than each alone. So where the page holds blocks stacked one
above another, each block's slab of the page (from the middle of the paper
above it to the middle of the paper below) is turned by the angle its own
ink asks for, as that leaf alone would have been."""

import math
from dataclasses import dataclass

from PIL import Image

from .analysis import estimate_skew, ink_mask

# The smallest turn worth making: straightening a whole page makes none smaller.
TURN_AT_LEAST = 0.1
# A block of fewer lines than this has too few rows to tell its own angle by.
LINES_TO_TELL = 3


@dataclass
class Slab:
    """A band of the page across its width, turned by `angle` degrees about its centre."""
    box: tuple
    angle: float

    def holds(self, y):
        return self.box[1] <= y < self.box[3]

    def unturned(self, x, y):
        """A point of the turned slab where it lay before the turn."""
        x0, y0, x1, y1 = self.box
        return turned_back((x, y), ((x0 + x1) / 2.0, (y0 + y1) / 2.0), self.angle)


def turned_back(point, centre, angle):
    """Where a point of an image turned by Image.rotate(angle) about centre
    lay before: Image.rotate took (x, y) to (cx + dx cos a + dy sin a,
    cy - dx sin a + dy cos a), y pointing down; this is its inverse."""
    a = math.radians(angle)
    dx, dy = point[0] - centre[0], point[1] - centre[1]
    return centre[0] + dx * math.cos(a) - dy * math.sin(a), centre[1] + dx * math.sin(a) + dy * math.cos(a)


def stacked_slabs(blocks, size):
    """The page's slabs, one to a block, where its blocks lie one above
    another with paper between; [] for a page of one block or of blocks
    side by side."""
    tall = sorted((b for b in blocks if b.expected_lines >= LINES_TO_TELL), key=lambda b: b.box[1])
    if len(tall) < 2 or len(tall) != len(blocks):
        return []
    if any(upper.box[3] > lower.box[1] for upper, lower in zip(tall, tall[1:])):
        return []
    cuts = [0] + [(upper.box[3] + lower.box[1]) // 2 for upper, lower in zip(tall, tall[1:])] + [size[1]]
    return [(0, top, size[0], bottom) for top, bottom in zip(cuts, cuts[1:])]


def turned_slabs(mask, boxes, limit):
    """The slabs whose own ink is turned against the page's, each with its angle."""
    slabs = [Slab(box, estimate_skew(mask.crop(box), limit)) for box in boxes]
    return [s for s in slabs if abs(s.angle) >= TURN_AT_LEAST]


def levelled(norm, slabs):
    """The straightened page with each slab turned by its own angle, and its ink mask."""
    out = norm.copy()
    for slab in slabs:
        piece = norm.crop(slab.box).rotate(slab.angle, resample=Image.BICUBIC, fillcolor=255)
        out.paste(piece, slab.box[:2])
    return out, ink_mask(out)


def unturned_corners(corners, slabs):
    """A box's corners in the page as straightened as one, from where they
    lie in its levelled slabs."""
    if not slabs:
        return corners
    middle = sum(y for _, y in corners) / len(corners)
    slab = next((s for s in slabs if s.holds(middle)), None)
    return [slab.unturned(x, y) for x, y in corners] if slab else corners
