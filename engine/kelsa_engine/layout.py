"""Woodblock leaves laid out: the page analysed (its sheet made ready and
straightened, frame.py), the blocks of print on it, each laid out by the
learned line finder's lines (learned_layout.py) or, where it found none, by
the line bands of the row profile's pitch (bands.py); and "layout.auto",
which hands them out (and their crops) for "ocr.page"."""

import os
from dataclasses import replace
from functools import partial

import numpy as np

from .analysis import estimate_skew, ink_mask, row_profile, smooth
from .bands import block_lines, erase_rules, line_pitch
from .blocks import text_blocks
from .frame import SKEW_LIMIT, find_frame, prepared_sheet, straightened, surroundings
from .inputs import ensure_dir, working_page
from .leaf_turns import levelled, stacked_slabs, turned_back, turned_slabs, unturned_corners
from .learned_layout import (beside_blocks, extent_of, leaf_parts, learned_block, learned_lines, lies_in,
                             lines_turn, paper_edge)
from .line_finder import pitch_of, shared_finder
from .params import DEFAULT_MAX_PAGE_PIXELS
from .plausibility import doubt_regions, laid_over, layout_doubts
from .slivers import found_whole, line_image_pitch, longer_line, one_to_each, own_bands, panels_on_white, stacked_as_alone, stacked_line_images, without_slivers


def rows_pitch(mask):
    """The pitch of the rows that hold ink, or None: a wide blank page
    around a leaf would otherwise make its own height the strongest period."""
    ink = mask.getbbox()
    pitch = line_pitch(smooth(erase_rules(row_profile(mask.crop(ink))), 1)) if ink else None
    return pitch if pitch and pitch >= 8 else None


def each_leafs_lines(norm, mask, leaves, use_finder):
    """The learned lines of leaves one above another, each leaf's found in
    its own slab of the page at its own rows' pitch, as the leaf alone is
    read: read as one page, the network saw each leaf at another pitch (two
    prints) or cut at another phase of its downscaling, and a line's ends
    moved by a letter's width across the frame's rule. (lines, pitch) in
    the page's pixels, or None when none is found."""
    lines = []
    for box in leaves:
        slab_mask = mask.crop(box)
        if slab_mask.getbbox() is None:
            continue
        found = learned_lines(norm.crop(box), slab_mask, rows_pitch(slab_mask), use_finder)
        if found:
            lines += [l.moved(box[0], box[1]) for l in found[0]]
    return (lines, pitch_of(lines)) if lines else None


def find_blocks(norm, mask, size, use_finder, stacked=None, read_at=None, leaves=None):
    """The page's blocks of print and their bands, and the finder_lines lines
    they were laid out by ((lines, pitch), or None where the line finder
    was not asked or found none). size: the analysed page's; stacked: the
    line images stacked on the page and the line found in each, where the
    page is such a stack; read_at: the pitch the line finder reads the page
    at, where the page's rows cannot tell it (a line image); leaves: the
    slabs of leaves one above another, each read by the line finder alone."""
    blocks, bands = [], []
    ink = mask.getbbox()
    page_pitch = rows_pitch(mask)
    boxes = [b.tuple() for b in text_blocks(mask, page_pitch)]
    if leaves:
        finder_lines = each_leafs_lines(norm, mask, leaves, use_finder)
    else:
        finder_lines = learned_lines(norm, mask, page_pitch, use_finder, read_at) if ink else None
    if finder_lines and stacked:
        # One line to each stacked line image, at the pitch they make.
        lines = one_to_each(finder_lines[0], stacked[1], stacked[0])
        finder_lines = (lines, pitch_of(lines) or finder_lines[1]) if lines else None
    unplaced = list(finder_lines[0]) if finder_lines else []
    for box, around in zip(boxes, surroundings(boxes, mask.size)):
        if finder_lines:
            mine = [l for l in unplaced if lies_in(l, around)]
            unplaced = [l for l in unplaced if l not in mine]
            found = [learned_block(mask, part, near, lines, finder_lines[1], len(blocks) + n, size)
                     for n, (part, near, lines) in enumerate(leaf_parts(mask, box, around, mine, len(boxes) > 1))]
        else:
            found = [block_lines(mask, box, around, len(blocks), size[1])]
        for block, block_bands in [f for f in found if f is not None]:
            for band in block_bands:
                band.block = len(blocks)
            blocks.append(block)
            bands.extend(block_bands)
    if unplaced and finder_lines[0]:
        usual = float(np.median([l.core for l in finder_lines[0]]))
        unplaced = [l for l in unplaced if not paper_edge(l, usual) and not beside_blocks(l, blocks)]
    if unplaced:
        # Lines the blocks missed: a block of their own.
        box = extent_of(unplaced, mask.size, finder_lines[1])
        found = learned_block(mask, box, box, unplaced, finder_lines[1], len(blocks), size) if box else None
        if found is not None:
            blocks.append(found[0])
            bands.extend(found[1])
    return blocks, bands, finder_lines


def each_leaf_levelled(upright, norm, mask, size, use_finder, angle, laid_out):
    """Leaves one above another, each turned its own way, each levelled as
    it would be alone, its lines found in its own slab, and laid out again:
    (norm, mask, the slabs turned, find_blocks' answer). A turn of a
    fraction of a degree, or a leaf read by itself, neither loses a printed
    line nor makes one: a layout that holds other lines than the first (the
    line finder misled elsewhere on the page, or a leaf's paper edge,
    levelled, marked as boldly as a line) is not taken; one whose lines
    were found leaf by leaf gives way to the levelled page read whole."""
    blocks, _, found = laid_out
    stacked = stacked_slabs(blocks, norm)
    if not stacked:
        return norm, mask, [], laid_out
    slabs = turned_slabs(found, stacked, upright, angle)
    level_norm, level_mask = levelled(upright, angle, norm, slabs) if slabs else (norm, mask)
    again = find_blocks(level_norm, level_mask, size, use_finder, leaves=[box for box, _ in stacked])
    if not _as_many_lines(again, laid_out) and slabs:
        again = find_blocks(level_norm, level_mask, size, use_finder)
    if not _as_many_lines(again, laid_out):
        return norm, mask, [], laid_out
    return level_norm, level_mask, slabs, again


def _as_many_lines(again, laid_out):
    """Whether a layout holds as many blocks and lines as the first."""
    return len(again[0]) == len(laid_out[0]) and len(again[1]) == len(laid_out[1])


# A doubtful region is laid out again with this many lines' height of
# the page around it, so that its first and last lines are read whole.
REGION_MARGIN = 1.0


def plausible_layout(norm, mask, use_finder, blocks, bands):
    """The layout with the lines of each region it is doubtful in found
    again another way, where that way is plausible: the region read as a
    page of its own (at the pitch of its own rows), else the bands of its
    rows of ink. (blocks, bands, whether doubts stand). A book page laid
    out by the rules for Tesseract is left as it is: Tesseract's layout of
    the page is matched against its bands and reads a band run over two
    lines as its own lines."""
    doubts = layout_doubts(mask, bands) if use_finder else None
    if not doubts:
        return blocks, bands, False
    for top, bottom in doubt_regions(doubts, mask.size[1], REGION_MARGIN):
        inside = [b for b in bands if top <= _middle(b.box) < bottom]
        again = _region_again(norm, mask, (top, bottom), use_finder, _distinct(inside))
        if again is not None:
            blocks, bands = _with_region(blocks, bands, inside, again)
    return blocks, bands, bool(layout_doubts(mask, bands))


def _distinct(bands):
    """How many lines the bands hold: one of two laid over one another."""
    kept = []
    for band in bands:
        if not any(laid_over(band.box, k.box) for k in kept):
            kept.append(band)
    return len(kept)


def _region_again(norm, mask, rows, use_finder, before):
    """A region's blocks and bands found again, on the region as a page of
    its own (page pixels), or None where no road finds them plausibly."""
    top, bottom = rows
    box = (0, top, mask.size[0], bottom)
    region_norm, region_mask = norm.crop(box), mask.crop(box)
    if region_mask.getbbox() is None:
        return None
    for finder in dict.fromkeys((use_finder, False)):
        blocks, bands, _ = find_blocks(region_norm, region_mask, region_mask.size, finder)
        if bands and len(bands) >= before and not layout_doubts(region_mask, bands):
            return ([replace(b, box=_moved(b.box, top), frame=_moved(b.frame, top)) for b in blocks],
                    [replace(b, box=_moved(b.box, top), reach=_moved(b.reach, top)) for b in bands])
    return None


def _with_region(blocks, bands, inside, again):
    """The layout with a region's bands (inside) given way to those found
    again, its blocks put in reading order among the others; blocks left
    with no band dropped, the others calling for as many fewer lines as
    they gave up."""
    new_blocks, new_bands = again
    kept = [b for b in bands if not any(b is i for i in inside)]
    blocks = [replace(block, expected_lines=max(sum(1 for b in kept if b.block == n),
                                                block.expected_lines - sum(1 for b in inside if b.block == n)))
              for n, block in enumerate(blocks)]
    kept += [replace(b, block=b.block + len(blocks)) for b in new_bands
             if not any(laid_over(b.box, k.box) for k in kept)]
    order, last = list(range(len(blocks))), 0
    for n, block in enumerate(new_blocks):
        above = [i + 1 for i, k in enumerate(order) if k < len(blocks) and blocks[k].box[1] <= block.box[1]]
        last = max([last] + above)
        order.insert(last, len(blocks) + n)
        last += 1
    every = blocks + new_blocks
    used = [k for k in order if any(b.block == k for b in kept)]
    index = {old: new for new, old in enumerate(used)}
    kept = sorted(kept, key=lambda b: index[b.block])
    return [every[k] for k in used], [replace(b, block=index[b.block]) for b in kept]


def _middle(box):
    return (box[1] + box[3]) / 2.0


def _moved(box, dy):
    return (box[0], box[1] + dy, box[2], box[3] + dy)


class Layout:
    """The analysed page: the deskewed page, its blocks of print and their line bands."""

    def __init__(self, img, max_pixels=DEFAULT_MAX_PAGE_PIXELS, use_finder=True):
        """use_finder: whether the line finder lays the lines out (a book page of modern
        type read by Tesseract keeps the rules' bands). Attributes are set once, at the end."""
        sheet = prepared_sheet(img, max_pixels)
        in_original = partial(box_in_original, sheet.scale, sheet.offset)
        upright = sheet.upright
        # Line images stacked on a page: each one's paper made white, the page level as they lie.
        panels = stacked_line_images(upright, img, in_original)
        if len(panels) > 1:
            upright = panels_on_white(upright, panels)
        size = upright.size
        angle = estimate_skew(ink_mask(upright), SKEW_LIMIT) if len(panels) < 2 else 0.0
        norm, mask = straightened(upright, angle)
        blocks, bands, found = find_blocks(norm, mask, size, use_finder)
        turn = lines_turn(found, angle)
        if turn:
            # The rules' angle was off (worn, blurred print): the lines found say by how much.
            angle += turn
            norm, mask = straightened(upright, angle)
            blocks, bands, found = find_blocks(norm, mask, size, use_finder)
        slabs = []
        if len(panels) < 2:
            norm, mask, slabs, (blocks, bands, found) = each_leaf_levelled(upright, norm, mask, size, use_finder, angle,
                                                                           (blocks, bands, found))
        # A line image, or line images stacked on a page, whose neighbours'
        # slivers were wiped off is laid out again.
        if len(panels) > 1 and found:
            # Each line image laid out as it is alone, on its own paper.
            angle = 0.0
            alone = [laid_out_alone(img, box, max_pixels, sheet, use_finder) for box in panels]
            finder = shared_finder()
            norm, own = stacked_as_alone(upright, panels, alone, lambda gray: finder.find(gray)[0])
            mask = ink_mask(norm)
            blocks, bands, found = find_blocks(norm, mask, size, use_finder, (panels, [o[0] for o in own if o[0]]))
            bands = own_bands(bands, panels, own)
        else:
            wiped = without_slivers(norm, mask, found[0]) if found else None
            if wiped is not None:
                before = found[0]
                norm, mask = wiped
                blocks, bands, found = find_blocks(norm, mask, size, use_finder)
                if not found or not found_whole(found[0], before):
                    # One line left, its rows tell no pitch: read where they said one, or
                    # at a ladder of pitches, the rims of the wiped strokes were found as
                    # lines, or only some of the line. Its line found before says its pitch.
                    again = find_blocks(norm, mask, size, use_finder, read_at=line_image_pitch(before))
                    if not found or len(found[0]) > 1 or (again[2] and longer_line(again[2][0], found[0])):
                        blocks, bands, found = again
        # Lines its ink does not bear out, whatever found them, are found again or doubted.
        blocks, bands, doubtful = plausible_layout(norm, mask, use_finder, blocks, bands)
        self.use_finder, self.page_width, self.page_height = use_finder, img.size[0], img.size[1]
        self.coarse, self.scale, self.offset, self.speckled = sheet.coarse, sheet.scale, sheet.offset, sheet.speckled
        self.panels, (self.width, self.height) = panels, size
        self.angle, self.norm, self.mask, self.slabs, self.found_lines = angle, norm, mask, slabs, found
        self.blocks, self.bands, self.doubtful = blocks, bands, doubtful
        self.lines = [b.box for b in self.bands]
        main = self.blocks[0] if self.blocks else None
        # The first block's frame and pitch stand for the page where one is asked for.
        self.frame = (main.frame + (main.ruled,)) if main else find_frame(mask)
        self.pitch = main.pitch if main else None

    def crop(self, box):
        """One line image: the band of the normalised, deskewed page."""
        return self.norm.crop(box)

    def page_box(self, box):
        """A box of the deskewed image as an upright box of the original page."""
        x0, y0, x1, y1 = box
        corners = unturned_corners([(x0, y0), (x1, y0), (x0, y1), (x1, y1)], self.slabs)
        if abs(self.angle) >= 0.1:
            centre = (self.width / 2.0, self.height / 2.0)
            corners = [turned_back(c, centre, self.angle) for c in corners]
        k = self.scale
        ox, oy = self.offset
        xs, ys = [x for x, _ in corners], [y for _, y in corners]
        return clamped_box((min(xs) + ox) * k, (min(ys) + oy) * k, (max(xs) + ox) * k, (max(ys) + oy) * k,
                           self.page_width, self.page_height)

    def given_out_at(self, size):
        """The layout of a page analysed from a smaller copy of it, its boxes
        given out in the pixels of the page of `size`."""
        self.scale *= size[0] / float(self.page_width)
        self.page_width, self.page_height = size
        return self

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


def box_in_original(scale, offset, box):
    """A box of the analysed page, before it is turned, on the page as given."""
    ox, oy = offset
    return tuple(int(round((v + o) * scale)) for v, o in zip(box, (ox, oy, ox, oy)))


def laid_out_alone(img, box, max_pixels, sheet, use_finder):
    """The layout of a line image stacked on the page (its box on the
    analysed page) as the image alone is laid out, and (k, dx, dy): a
    point (x, y) of it lies at (dx + k x, dy + k y) on the analysed page."""
    k, (ox, oy) = sheet.scale, sheet.offset
    x0, y0, x1, y1 = box_in_original(k, sheet.offset, box)
    alone = Layout(img.crop((x0, y0, x1, y1)), max_pixels, use_finder)
    s = alone.scale / k
    return alone, (s, x0 / k - ox + alone.offset[0] * s, y0 / k - oy + alone.offset[1] * s)


def page_layout(path, cap, use_finder=True):
    """A page file laid out, from the page as recognition works on it."""
    img, page_size = working_page(path, cap)
    return Layout(img, cap, use_finder).given_out_at(page_size)


class LayoutCache:
    """The last analysed page, so "ocr.page" right after "layout.auto" skips the analysis."""

    def __init__(self):
        self.key = None
        self.layout = None

    @staticmethod
    def file_key(path, cap, use_finder=True):
        """What names one page file as it is now: None when it cannot be read."""
        try:
            st = os.stat(path)
        except OSError:
            return None
        return (os.path.abspath(path), st.st_mtime_ns, st.st_size, st.st_ino, cap, use_finder)

    def get(self, path, cap, use_finder=True):
        key = self.file_key(path, cap, use_finder)
        if key is not None and key == self.key:
            return self.layout
        layout = page_layout(path, cap, use_finder)
        self.key = self.file_key(path, cap, use_finder)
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
            # compression they are written and read several times faster,
            # for a little more disk (docs/recognition.md).
            layout.crop(box).save(os.path.join(out_dir, name), compress_level=0)
            entry["crop"] = name
        lines.append(entry)
    return {
        "pageIndex": page_index,
        "method": "learned" if any(b.by_finder for b in layout.blocks) else "projection",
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
