"""A line image cut through its neighbours: another edition's line images
hold a third to a half of the lines above and below, their letters cut
through at the image's edges. The line finder marks such a sliver as a line
of its own now and then, and a line read as its whole ink reads the
slivers' strokes as letters. The ink that runs in from a cut edge and
never meets the line's own letters is the neighbours'; it is wiped to
paper before the lines are found again. A reprint lays such line images
out one under the other on a white page: each is its own line image, its
slivers wiped and its paper made white like the page's, before the page's
lines are found."""

from dataclasses import replace

import numpy as np
from PIL import Image

from .analysis import ink_mask
from .blocks import line_images
from .line_finder import CORE_SHARE

# A line image is at least this many times as wide as its ink is high, and
# its ink at most SLIVERED_HEIGHT of its line's pitch high.
LINE_ASPECT = 6.0
SLIVERED_HEIGHT = 2.8
# An edge cuts through a neighbour's letters when the ink along it
# (EDGE_ROWS of the pitch deep) spans this share of the line's width: a line
# image cut at its own ink's box touches its edges at a few tall letters
# only (0.03 at most over 64 development line images; cut slivers 0.1 to
# 0.7).
EDGE_ROWS = 0.06
CUT_EDGE = 0.08
# A cut edge lies this many pitches or more from the line's centre; a line
# found nearer than SLIVER_LINE to a cut edge is a neighbour's sliver. A
# whole line keeps the marks above (below) its core inside the image, so it
# lies farther in than a sliver, even in a strip of lines cut close to it
# through the neighbours' tallest strokes (docs/recognition.md).
CUT_AT_LEAST = 0.6
SLIVER_LINE = 0.35
# The line's own letters: within OWN_CORE of the pitch of its centre; its
# vowel signs and stacks, not joined to them, within OWN_REACH.
OWN_CORE = 0.2
OWN_REACH = 0.7
# Ink is darker than this share of its line image's paper.
INK_OF_PAPER = 0.65
# A row holds ink where this share of the line's width is inked.
INKED_ROW = 0.01


def without_slivers(norm, mask, lines):
    """(norm, mask) with the neighbours' slivers wiped to paper, or None when
    the page is no line image cut through its neighbours. lines: the line
    finder's lines of the page."""
    box = mask.getbbox()
    if not box or not lines or len(lines) > 3:
        return None
    width, height = box[2] - box[0], box[3] - box[1]
    main = _main_line(lines)
    pitch = line_image_pitch(lines)
    if width < LINE_ASPECT * height or height > SLIVERED_HEIGHT * pitch:
        return None
    # Ink as the line image's own paper sets it: on a white page the gray of
    # its paper is ink to the page's mask.
    gray = np.asarray(norm)[box[1]:box[3], box[0]:box[2]]
    ink = gray < INK_OF_PAPER * np.percentile(gray, 75)
    main = main.moved(-box[0], -box[1])
    inked = np.nonzero(ink[:, int(max(0, main.x0)):int(max(1, main.x1))].mean(axis=1) > INKED_ROW)[0]
    if not len(inked):
        return None
    edges = (int(inked[0]), int(inked[-1]))
    cuts = [edge for edge in edges if _cut(ink, edge, main, pitch)]
    others = [l.middle - box[1] for l in lines if abs(l.middle - box[1] - main.middle) > 1e-6]
    if not cuts or not all(any(abs(m - edge) < SLIVER_LINE * pitch for edge in cuts) for m in others):
        return None
    wiped = np.zeros_like(ink)
    for edge in cuts:
        wiped |= _sliver_ink(ink, edge, main, pitch, 0)
    if not wiped.any():
        return None
    paper = np.asarray(norm).copy()
    paper[box[1]:box[3], box[0]:box[2]][wiped] = int(np.percentile(gray, 90))
    kept = np.asarray(mask).copy()
    kept[box[1]:box[3], box[0]:box[2]][wiped] = 0
    return Image.fromarray(paper), Image.fromarray(kept)


def line_image_pitch(lines):
    """A line image's pitch, as its line found says: its rows, one line
    wiped of its slivers, hold none."""
    return _main_line(lines).core / CORE_SHARE


# A line image's line found again once its slivers are wiped is whole when
# it reaches this share of the length of the line found before.
WHOLE_AGAIN = 0.9


def found_whole(lines, before):
    """Whether the lines found in a line image are its one line, as long as
    the longest found before (before: lines found in it, or in it before
    its slivers were wiped)."""
    return len(lines) == 1 and _length(lines) >= WHOLE_AGAIN * _length(before)


def longer_line(lines, than):
    """Whether `lines` are one line, longer than any of `than`."""
    return len(lines) == 1 and _length(lines) > _length(than)


def _length(lines):
    return max(l.x1 - l.x0 for l in lines)


def _main_line(lines):
    return max(lines, key=lambda l: (l.x1 - l.x0) * l.core)


# Line images stacked on a page whose paper lies this many levels below the
# page's white are on their own paper; made as white as the page's (a book of
# cut lines), they read as lines set apart by paper already.
OWN_PAPER = 16


def stacked_line_images(norm, original, boxed):
    """The boxes of the line images on their own paper stacked on a white
    page, top to bottom; [] when the page is no such thing. Their paper is
    judged on the image as given (boxed(box): a box of the analysed page
    on it): evening the page's light brought a light paper near the page's
    white (199 against 255 became 236 to 245), and its slivers were read as
    lines set apart by paper."""
    panels = line_images(norm)
    if len(panels) < 2:
        return []
    a = np.asarray(original.convert("L"))
    page = float(np.percentile(a, 99))
    papers = [np.percentile(a[y0:y1, x0:x1], 90) for x0, y0, x1, y1 in map(boxed, panels)]
    return panels if float(np.median(papers)) <= page - OWN_PAPER else []


def panels_on_white(norm, panels):
    """The page with each line image's (panel's) paper made as white as the
    page's: its gray beside the page's white read as ink to the mask, and a
    panel as a picture."""
    page = np.asarray(norm).copy()
    for x0, y0, x1, y1 in panels:
        gray = page[y0:y1, x0:x1].astype(np.float32)
        paper = max(1.0, float(np.percentile(gray, 90)))
        page[y0:y1, x0:x1] = np.clip(gray * 255.0 / paper, 0, 255).astype(np.uint8)
    return Image.fromarray(page)


def stacked_as_alone(norm, panels, alone, find):
    """A page of line images stacked on white, each laid out as the line
    image alone: (norm, own), the page with each panel's image as its own
    layout left it (its slivers wiped, its light evened) and, to each panel,
    (its line, its band) in the page's pixels. Laid out at the page's pitch,
    twice the print's, each line's cut took in the white between the images
    and the next one's edge, and the letters shrank in the recognizer's
    input; found at the page's size, a line image's line was now and then a
    few of its letters. A line image not laid out as one line alone (a
    leaf's last line, its frame's rule along it) is wiped of its slivers and
    its line found in it at the page's size: (its line or None, None).
    alone: to each panel, the layout of its image and (k, dx, dy), where a
    point (x, y) of that layout lies on the page: (dx + k x, dy + k y).
    find(gray): the lines of a line image."""
    page = norm.copy()
    own = []
    for box, (layout, mapping) in zip(panels, alone):
        lines = layout.found_lines[0] if layout.found_lines else []
        if len(layout.bands) == 1 and lines:
            own.append(_laid_out_alone(page, box, layout, lines, mapping))
        else:
            own.append((_found_in_panel(page, box, find), None))
    return page, own


def _laid_out_alone(page, box, layout, lines, mapping):
    """(line, band) of a line image laid out as one line alone, its image
    pasted into its box on the page."""
    k, dx, dy = mapping
    w, h = layout.norm.size
    image = layout.norm.resize((max(1, int(round(w * k))), max(1, int(round(h * k)))), Image.BICUBIC)
    page.paste(255, box)
    page.paste(image.crop((0, 0, box[2] - int(round(dx)), box[3] - int(round(dy)))), (int(round(dx)), int(round(dy))))
    main = _main_line(lines)
    line = replace(main, a=dy + k * main.a - main.b * dx, x0=dx + k * main.x0, x1=dx + k * main.x1, core=k * main.core)
    band = layout.bands[0]
    return line, replace(band, box=_mapped(band.box, mapping, box), reach=_mapped(band.reach, mapping, box))


def _found_in_panel(page, box, find):
    """The line found in a line image's box of the page, its slivers wiped
    there; None when none is found."""
    crop = page.crop(box)
    lines = find(crop)
    if not lines:
        return None
    wiped = without_slivers(crop, ink_mask(crop), lines)
    if wiped is not None:
        page.paste(wiped[0], box[:2])
    main = _main_line(lines)
    return main.moved(box[0], box[1])


def own_bands(bands, panels, own):
    """The page's bands, each in a stacked line image (panel) laid out as
    one line alone replaced by that line's band; the others kept to their
    panel's rows, clear of their neighbours' edges."""
    out = []
    for band in bands:
        middle = (band.box[1] + band.box[3]) / 2.0
        n = next((i for i, p in enumerate(panels) if p[1] <= middle < p[3]), None)
        if n is None:
            out.append(band)
        elif own[n][1] is not None:
            out.append(replace(own[n][1], block=band.block))
        else:
            top, bottom = panels[n][1], panels[n][3]
            out.append(replace(band, box=_within_rows(band.box, top, bottom),
                               reach=_within_rows(band.reach, top, bottom)))
    return out


def _mapped(rect, mapping, box):
    k, dx, dy = mapping
    x0, y0, x1, y1 = rect
    return (max(box[0], int(round(dx + k * x0))), max(box[1], int(round(dy + k * y0))),
            min(box[2], int(round(dx + k * x1))), min(box[3], int(round(dy + k * y1))))


def _within_rows(rect, top, bottom):
    return (rect[0], max(top, rect[1]), rect[2], max(max(top, rect[1]) + 1, min(bottom, rect[3])))


def one_to_each(lines, own, panels):
    """A line to each line image of a stacked page: the longest the page's
    lines have in it, else the one found in it alone (own: one a panel at
    most, top to bottom)."""
    out = []
    for box in panels:
        inside = [l for l in lines if box[1] <= l.middle < box[3]] or [l for l in own if box[1] <= l.middle < box[3]]
        if inside:
            out.append(_main_line(inside))
    return out


def _cut(ink, edge, line, pitch):
    if abs(line.middle - edge) < CUT_AT_LEAST * pitch:
        return False
    deep = max(1, int(round(EDGE_ROWS * pitch)))
    rows = slice(edge, edge + deep) if edge < line.middle else slice(edge - deep + 1, edge + 1)
    x0, x1 = int(max(0, line.x0)), int(min(ink.shape[1], line.x1))
    return x1 > x0 and ink[rows, x0:x1].any(axis=0).mean() >= CUT_EDGE


def _sliver_ink(ink, edge, line, pitch, top):
    """The ink between a cut edge and the line's own letters that is not
    joined to them and is joined to the edge or lies beyond the line's
    reach (a neighbour's letters cut through, and what hangs below them).
    ink: the rows from `top` down; worked on at half size, where a few
    pixels' strokes still join."""
    small = _halved(ink)
    h, w = small.shape
    ys = np.arange(h)[:, None] * 2.0 + top
    centre = line.a + line.b * (np.arange(w)[None, :] * 2.0)
    above = edge < line.middle - top
    off = (centre - ys) if above else (ys - centre)
    zone = off > OWN_CORE * pitch
    near = (off > 0) & ~zone
    seed = np.zeros_like(small)
    deep = max(1, int(round(EDGE_ROWS * pitch / 2.0)))
    row = min(h - 1, edge // 2)
    if above:
        seed[row:row + deep] = True
    else:
        seed[max(0, row - deep + 1):row + 1] = True
    from_edge = _flood(small & zone, seed)
    from_line = _flood(small & (zone | near), near)
    wiped = zone & small & ~from_line & (from_edge | (off > OWN_REACH * pitch))
    # A pixel around the strokes too: their blurred rims, lighter than ink,
    # left their outlines for the line finder and the reader to take for letters.
    wiped = _grown(wiped) & ~from_line
    return wiped.repeat(2, axis=0).repeat(2, axis=1)[:ink.shape[0], :ink.shape[1]]


def _halved(ink):
    h, w = ink.shape
    padded = np.zeros((h + h % 2, w + w % 2), bool)
    padded[:h, :w] = ink
    return padded.reshape(padded.shape[0] // 2, 2, padded.shape[1] // 2, 2).any(axis=(1, 3))


def _flood(allowed, seed):
    """The pixels of `allowed` joined to `seed` (eight neighbours)."""
    cur = seed & allowed
    while True:
        wide = _grown(cur) & allowed
        if np.array_equal(wide, cur):
            return cur
        cur = wide


def _grown(mask):
    """The mask and its eight neighbours of every pixel."""
    tall = mask.copy()
    tall[1:] |= mask[:-1]
    tall[:-1] |= mask[1:]
    wide = tall.copy()
    wide[:, 1:] |= tall[:, :-1]
    wide[:, :-1] |= tall[:, 1:]
    return wide
