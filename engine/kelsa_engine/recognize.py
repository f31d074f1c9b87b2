"""The page methods: "ocr.page" reads a woodblock leaf line by line, and
"ocr.document" a book page in the structure of Tesseract's layout with its
lines read from the line finding's bands, each falling back on the other
way (and on the page read whole) where its own reading is weak."""

import math
import os
import re
from dataclasses import dataclass

from PIL import Image

from .analysis import erase_long_rules
from .errors import EngineError, bad_input, short
from .inputs import image_dimensions
from .layout import LAYOUTS, clamped_box, describe
from .merge import (REGION_FLOOR, WHOLE_LAYOUTS, box_edges, line_at, mean_score, merge_whole, read_whole,
                    reading_weight, reread_unsure, unsure_line, unsure_page)
from .paragraphs import group_paragraphs, median
from .params import DEFAULT_MAX_PAGE_PIXELS, param, pixel_cap
from .readers import LineModelReader, TesseractReader, choose_reader, page_is_unfamiliar
from .scripts import needs_other_readers, settle_scripts
from .tesseract import shared_engine

# Width over height from which a page is taken for a loose-leaf pecha.
LEAF_ASPECT = 2.5

CROP_NAME = re.compile(r"^line-[0-9]{3,6}\.png$")


@dataclass
class LineItem:
    """A line to read: its id, its box on the page, its image, and its band
    in the analysed page (None for a crop whose band is not known)."""
    id: str
    bbox: dict
    image: object
    region: object


def _layout_lines(layout_param):
    if isinstance(layout_param, dict) and isinstance(layout_param.get("lines"), list):
        return [l for l in layout_param["lines"] if isinstance(l, dict)]
    return None


def m_layout_auto(params):
    """"layout.auto": the page analysed for "ocr.page", which comes next. A
    page that is no leaf may read unsure and then be read whole as well: the
    layout of that reading is started beside the analysis, on a reader that
    would wait for it anyway."""
    path = param(params, "image", str)
    out_dir = param(params, "outDir", str, required=False)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    cap = pixel_cap(params)
    _lay_out_whole_ahead(path, cap)
    try:
        return describe(LAYOUTS.get(path, cap), page_index, cap, out_dir)
    except Exception:
        WHOLE_LAYOUTS.drop()
        raise


def _lay_out_whole_ahead(path, cap):
    try:
        page_w, page_h = image_dimensions(path).values()
        if _is_leaf(page_w, page_h):
            return
        shared_engine().load()
    except EngineError:
        return  # the analysis reports what is wrong with the request, and the reading with the engine
    WHOLE_LAYOUTS.start(path, cap, page_w, page_h)


def m_ocr_page(params):
    try:
        return _read_page(params)
    finally:
        # A page read sure never needs the whole reading's layout made ahead for it.
        WHOLE_LAYOUTS.drop()


def _read_page(params):
    path = param(params, "image", str)
    crops_dir = param(params, "cropsDir", str, required=False)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    given = _layout_lines(params.get("layout") if isinstance(params, dict) else None)
    cap = DEFAULT_MAX_PAGE_PIXELS
    if isinstance(params, dict) and isinstance(params.get("layout"), dict):
        cap = pixel_cap(params["layout"])
    shared_engine().load()
    items = []
    if given and crops_dir and all(_crop_path(crops_dir, l) and _is_box(l.get("bbox")) for l in given):
        # The crops that "layout.auto" wrote: recognition needs no second analysis.
        items = [LineItem(str(l.get("id") or "l%d" % n), {k: l["bbox"][k] for k in ("x", "y", "w", "h")},
                          _open_crop(_crop_path(crops_dir, l)), _region(l.get("region")))
                 for n, l in enumerate(given, 1)]
    return _read_lines_page(path, cap, page_index, items)


def _read_lines_page(path, cap, page_index, items=None):
    """A page read line by line: its blocks' bands (or the crops given for
    them), one reader chosen for all of them, then Tesseract's ways around
    its own failures where Tesseract read."""
    layout = LAYOUTS.get(path, cap)
    items = items or _layout_items(layout)
    dims = layout.dimensions()
    choice = choose_reader([item.image for item in items], _model_may_read(layout))
    if isinstance(choice.reader, LineModelReader):
        entries, dropped = _read_by_model(choice.reader, items, layout)
    else:
        entries, dropped = _read_by_tesseract(items, layout, choice.probe), 0
    lines = _page_lines(entries)
    method = "lines"
    if not lines and not items and _has_ink(layout):
        # No line bands found on a page with ink: let Tesseract lay it out.
        lines = _document_lines(layout.norm, layout)
        method = "page"
    elif (choice.reader.name == "tesseract" and unsure_page(lines) and (items or _has_ink(layout))
          and not _is_leaf(dims["width"], dims["height"])):
        lines, method = _read_whole_too(path, cap, dims, layout, entries, lines)
    expected = max(0, sum(b.expected_lines for b in layout.blocks) - dropped)
    return {
        "pageIndex": page_index,
        "text": "\n".join(l["text"] for l in lines),
        "lines": lines,
        "segmentation": {"method": method, "reader": choice.reader.name, "lineCount": len(lines),
                         "expectedLines": expected, "missingLines": len(lines) < expected,
                         "blockCount": len(layout.blocks), "skew": round(layout.angle, 3)},
        "dimensions": dims,
    }


def _read_whole_too(path, cap, dims, layout, entries, lines):
    """An unsure page that is no leaf, read by Tesseract, set against its
    reading whole. A woodblock leaf is not read whole: Tesseract's page
    layout, made for books, reads its long lines far worse than the line
    finding does, clean (7 % of the characters wrong against 1 %) or worn.
    Nor is a page of speckled paper: read as the file stands, specks and
    all, they come back as letters read with confidence."""
    rows = None
    if entries and all(e["region"] for e in entries):
        # Made beside the whole reading: Tesseract lays out the analysed
        # page on one reader while the others read the whole reading's lines.
        rows = shared_engine().submit(_with_layout_rows, layout, entries, lines)
    whole = None
    if not layout.speckled:
        whole = read_whole(path, cap, dims["width"], dims["height"])
    if rows is not None:
        lines = rows.result()
    if whole is None:
        return lines, "lines"
    return _page_lines(merge_whole(lines, whole, dims["width"], dims["height"])), "lines+page"


def _with_layout_rows(layout, entries, lines):
    """An unsure page's lines, or its document reading (bands where they agree
    with Tesseract's layout, the layout's own lines where a band ran two of
    them together) when that says more."""
    found = [l for l in _document_reading(layout, entries) if l["text"]]
    if reading_weight(found) <= reading_weight(lines):
        return lines
    return [dict(_page_line(layout, l), id="d%d" % n) for n, l in enumerate(found, 1)]


def _layout_items(layout):
    return [LineItem("l%d" % n, layout.page_box(box), layout.crop(box), box)
            for n, box in enumerate(layout.lines, 1)]


def _region(value):
    """A line's box in the analysed page, as "layout.auto" handed it out, or None."""
    if (isinstance(value, list) and len(value) == 4
            and all(isinstance(v, int) and not isinstance(v, bool) for v in value)
            and value[0] < value[2] and value[1] < value[3]):
        return tuple(value)
    return None


def _page_lines(entries):
    """The lines a page result gives out ({"id", "text", "bbox", "score"}): those that hold text."""
    return [{k: e[k] for k in ("id", "text", "bbox", "score")} for e in entries if e["text"]]


def _entries(items, readings, scripts=None):
    """Line results ({"id", "bbox", "region", "text", "score"} and "script"
    when read in one), one per item and reading."""
    out = []
    for n, (item, reading) in enumerate(zip(items, readings)):
        entry = dict(id=item.id, bbox=item.bbox, region=item.region, text=reading[0], score=reading[1])
        if scripts is not None:
            entry["script"] = scripts[n]
        out.append(entry)
    return out


def _read_by_tesseract(items, layout, probe=None, scripts=False, hand_over=None):
    """Lines read by Tesseract; unsure lines are read again whole with their
    region. Returns every line read, also those read as nothing; a band read
    again as two rows comes back as two. With scripts (book pages), a line
    of Chinese or Latin is read by its own model, and is no unsure Tibetan
    line to read again with its region. hand_over(readings of the Tibetan
    lines), when given, may stop at the first readings (None is returned)."""
    readings = TesseractReader().read([item.image for item in items], probe)
    if scripts:
        settled = settle_scripts([item.image for item in items], readings)
        entries = _entries(items, [(t, c) for t, c, _ in settled], [s for _, _, s in settled])
    else:
        entries = _entries(items, readings)
    # Lines of Chinese or Latin say nothing of the Tibetan print's kind.
    if hand_over is not None and hand_over([(e["text"], e["score"]) for e in entries if e.get("script", "bo") == "bo"]):
        return None
    if any(e["region"] for e in entries) and any(unsure_line(e, layout.pitch) for e in entries):
        entries = reread_unsure(layout, entries)
    return entries


def _read_by_model(reader, items, layout):
    """The lines read by the recognizer, each whole (vowel signs and stacks,
    fitted to its ink), a ruled block's frame edges left out: (entries, how
    many bands were left out). Tesseract's rereading of unsure bands with
    their regions is its way around its own failures, not needed here."""
    bands = [_band_of(layout, item) for item in items]
    kept = [i for i in range(len(items)) if not _frame_sliver(layout, bands, i)]
    images = [layout.crop(bands[i].reach) if bands[i] else items[i].image for i in kept]
    entries = _entries([items[i] for i in kept], reader.read(images))
    frame_bands = _frame_bands(entries, [bands[i] for i in kept], layout)
    entries = [e for n, e in enumerate(entries) if n not in frame_bands]
    return entries, len(items) - len(entries)


def _band_of(layout, item):
    """The layout's band of an item, matched by its box in the analysed page."""
    if item.region is None:
        return None
    for band in layout.bands:
        if tuple(band.box) == tuple(item.region):
            return band
    return None


# A first or last band of a ruled block lower than this share of the pitch
# is the strip between the frame's rules and the text, not a line.
FRAME_SLIVER = 0.6


def _frame_sliver(layout, bands, i):
    """Whether band i is a thin first or last band of a ruled block."""
    band = bands[i]
    if band is None:
        return False
    block = layout.blocks[band.block]
    same = [b for b in bands if b is not None and b.block == band.block]
    if not block.ruled or not block.pitch or len(same) < 3 or band not in (same[0], same[-1]):
        return False
    return band.box[3] - band.box[1] < FRAME_SLIVER * block.pitch


# A first or last band whose reading holds fewer letters than this share of
# the block's usual line is the frame's edge (its rules' remains, the
# streaks along them), not a line of text.
FRAME_BAND_LETTERS = 0.2


def _frame_bands(entries, bands, layout):
    """Indexes of the entries that are a ruled block's first or last band
    read as next to no letters."""
    out = set()
    for n, block in enumerate(layout.blocks):
        mine = [i for i, b in enumerate(bands) if b is not None and b.block == n]
        if not block.ruled or len(mine) < 3:
            continue
        counts = [_letters(entries[i]["text"]) for i in mine]
        usual = median([c for c in counts if c]) or 0
        for end in (0, len(mine) - 1):
            if counts[end] < FRAME_BAND_LETTERS * usual:
                out.add(mine[end])
    return out


def _letters(text):
    """Tibetan letters and vowel signs of a text (marks and punctuation left out)."""
    return sum(1 for c in text if "\u0f40" <= c <= "\u0fbc")


def _is_leaf(width, height):
    return width >= LEAF_ASPECT * height


def _is_box(value):
    return isinstance(value, dict) and all(
        isinstance(value.get(k), (int, float)) and not isinstance(value.get(k), bool)
        and math.isfinite(value[k]) for k in ("x", "y", "w", "h"))


def _has_ink(layout):
    return layout is not None and layout.mask.getbbox() is not None


def _crop_path(crops_dir, line):
    name = line.get("crop")
    if not isinstance(name, str) or not CROP_NAME.match(name):
        return None
    path = os.path.join(crops_dir, name)
    return path if os.path.isfile(path) else None


def _open_crop(path):
    try:
        img = Image.open(path)
        img.load()
        return img.convert("L")
    except Exception as e:
        raise bad_input("无法读取行图像：%s" % short(e))


def _document_lines(img, layout=None):
    return _blocks_out(group_paragraphs(shared_engine().read_document(img)), img.size, layout)


def _blocks_out(blocks, size, layout=None):
    """Paragraphs as page blocks: {"id", "tag", "kind", "text", "bbox", "score"}."""
    # Line heights, not paragraph heights per line: those include the gaps
    # between lines, which a one-line heading has none of.
    usual = median([b["lineHeight"] for b in blocks])
    out = []
    for n, b in enumerate(blocks, 1):
        x0, y0, x1, y1 = b["box"]
        tag = "heading" if usual and b["lineCount"] <= 2 and b["lineHeight"] > usual * 1.35 else "paragraph"
        if layout is not None:
            bbox = layout.page_box((x0, y0, x1, y1))
        else:
            bbox = clamped_box(x0, y0, x1, y1, size[0], size[1])
        block = {"id": "b%d" % n, "tag": tag, "kind": tag, "text": b["text"], "bbox": bbox, "score": b["score"]}
        if b.get("script"):
            block["script"] = b["script"]
        out.append(block)
    return out


# A document reading whose mean confidence stays below this, or that found
# no text, is checked against the line-by-line reading of the same page.
DOCUMENT_SURE = 0.6
# A line of Tesseract's layout this much taller than the band it lies in is
# a heading set larger than the page's pitch, or two lines run together: the
# band cuts it, so it is read as the layout cut it out.
TALLER_THAN_BAND = 1.6
# A band this many line pitches tall holding lines of the layout at least
# this share of the usual line high, one above the other, ran them together.
STACKED_BAND = 1.5
STACKED_LINE = 0.7
# Lines of the layout lower than this share of the page's usual line are
# specks, a stray vowel sign or a dot the layout took for a line.
SLIVER = 0.5
LOWER_SLIVER = 0.3


def m_ocr_document(params):
    path = param(params, "image", str)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    cap = pixel_cap(params)
    shared_engine().load()
    page_w, page_h = image_dimensions(path).values()
    if _is_leaf(page_w, page_h):
        # A pecha leaf sent as a book page: its long lines are read far
        # better one at a time than by a page layout meant for books.
        return _read_lines_page(path, cap, page_index)
    # An unsure page is also read whole. The layout of that reading is made
    # while the page is analysed (on one core, the readers waiting); a sure
    # page drops it.
    WHOLE_LAYOUTS.start(path, cap, page_w, page_h)
    try:
        layout = LAYOUTS.get(path, cap)
        blocks, method = [], "document"
        if _has_ink(layout):  # blank paper: whatever would be read there is its grain
            blocks, method = _book_blocks(layout, path, cap, page_w, page_h)
        if method is None:
            # Woodblock print on a page of any shape (a leaf on an A4 page, a
            # reprint in book format, a strip of lines) is read as a leaf is.
            WHOLE_LAYOUTS.drop()
            return _read_lines_page(path, cap, page_index)
    finally:
        WHOLE_LAYOUTS.drop()
    return {
        "pageIndex": page_index,
        "text": "\n\n".join(b["text"] for b in blocks),
        "lines": blocks,
        "segmentation": {"method": method, "reader": "tesseract", "blockCount": len(blocks)},
        "dimensions": {"width": page_w, "height": page_h},
    }


def _book_blocks(layout, path, cap, page_w, page_h):
    """A book page's paragraphs and how they were read.

    Tesseract's layout of the analysed page gives the structure (blocks,
    columns, headings); each of its lines is read from the band the line
    finding cut around it, the way woodblock lines are read, which reads
    worn, tilted and coarse print far better than the layout's own cut-outs.
    Where the page's reading stays unsure it is set against the bands read
    alone and, unless the paper is speckled, against the page read whole.
    Print Tesseract never saw (its first reading of the bands says so) is
    none of its to read: (None, None) hands the page to the recognizer.
    """
    # Tesseract's layout of the page takes one reader while the others read the bands.
    layout_lines = shared_engine().submit(_tesseract_layout, layout)
    lines = _read_bands(layout)
    if lines is None:
        layout_lines.cancel()
        return None, None
    found = _document_reading(layout, lines, layout_lines.result(), scripts=True)
    read = [l for l in found if l["text"]]
    if mean_score(read) < DOCUMENT_SURE:
        # Tesseract's layout found nothing, or little it is sure of: frames,
        # grain, blotches throw it off. The bands alone may say more.
        band_lines = [_page_line(layout, e) for e in lines]
        if reading_weight(band_lines) > reading_weight(read):
            if unsure_page(band_lines) and not layout.speckled:
                return _merged_blocks(band_lines, path, cap, page_w, page_h), "lines+page"
            return _line_blocks(lines, layout), "lines"
    if unsure_page(read) and not layout.speckled:
        ours = [dict(_page_line(layout, l), block=l["block"], script=l.get("script")) for l in read]
        return _merged_blocks(ours, path, cap, page_w, page_h), "document+page"
    return _blocks_out(group_paragraphs(found), layout.norm.size, layout), "document"


def _model_may_read(layout):
    """Whether the recognizer may read a page. Not a coarse scan of a page
    that is no leaf (a book page under 100 dpi, analysed at twice its size):
    grain and blur there make Tesseract unsure of modern type too, and its
    ways around that (the page's layout, the page read whole) read such a
    page far better than a recognizer of carved letters."""
    return not layout.coarse or _is_leaf(layout.page_width, layout.page_height)


def _read_bands(layout):
    """Every band of the line finding read in its script, unsure Tibetan ones
    again with their region: [{"id", "bbox", "region", "text", "score",
    "script"}], the region in the analysed page; None when the first reading
    says the print is one Tesseract never saw, for the recognizer to read."""
    def carved(readings):
        return _model_may_read(layout) and page_is_unfamiliar(readings)

    return _read_by_tesseract(_layout_items(layout), layout, scripts=True, hand_over=carved)


def _page_line(layout, entry):
    """A line of the analysed page as a line of the page: {"id", "text", "bbox", "score"}
    and its "script" when it was read in one."""
    line = {"id": entry.get("id", ""), "text": entry["text"], "score": entry["score"],
            "bbox": layout.page_box(entry.get("region") or entry["box"])}
    if "script" in entry:
        line["script"] = entry["script"]
    return line


def _tesseract_layout(layout):
    """Tesseract's layout of the analysed page, long rules painted out."""
    return shared_engine().find_text_lines(erase_long_rules(layout.norm))


def _document_reading(layout, bands, found=None, scripts=False):
    """The analysed page's lines as Tesseract's layout finds them, each read
    from the band it lies in where the two agree: [{"box", "block", "text",
    "score"}] in reading order, boxes in the analysed page.

    A band holding one line of the layout, or the pieces of a worn one,
    gives its reading; columns side by side in one band, a line much taller
    than its band and a line in no band are read as the layout cut them out.
    Slivers far lower than the page's lines (specks, a row of stray vowel
    signs) count only outside the bands and when read surely. A band in
    which the layout found no line keeps its reading, as on a woodblock
    leaf: the layout now and then drops a whole line, worn or not, of a page
    it reads well otherwise. found is Tesseract's layout of the page
    (`_tesseract_layout`) when it was made already. With scripts (book
    pages), the lines read as the layout cut them out are read in their
    script too, and every line carries its "script".
    """
    if found is None:
        found = _tesseract_layout(layout)
    if not found:
        return [dict(box=b["region"], block=0, text=b["text"], score=b["score"]) for b in bands if b["text"]]
    regions = [b["region"] for b in bands]
    usual = median([box[3] - box[1] for _, box, _ in found])
    lower = [scripts and _not_tibetan_print(b) for b in bands]
    members, cut_out, slivers = _lines_per_band(found, regions, usual, lower)
    taken = set()
    columns = False
    for i, ms in members.items():
        height = regions[i][3] - regions[i][1]
        if not ms:
            continue
        side_by_side = _columns(found, ms, height)
        columns = columns or side_by_side
        if (not bands[i]["text"] or side_by_side or _stacked(found, ms, height, layout.pitch or usual, usual)
                or any(found[n][1][3] - found[n][1][1] > TALLER_THAN_BAND * height for n in ms)
                or (scripts and _rows_of_another_script(found, ms, bands[i]))):
            cut_out.extend(ms)
        else:
            taken.add(i)
    out = []
    images = [found[n][0] for n in cut_out + slivers]
    readings = shared_engine().map(shared_engine().read_document_line, images)
    if scripts:
        readings = settle_scripts(images, readings)
    for k, (n, reading) in enumerate(zip(cut_out + slivers, readings)):
        text, score = reading[0], reading[1]
        if k < len(cut_out) or score >= REGION_FLOOR:
            out.append({"box": found[n][1], "block": found[n][2], "text": text, "score": score, "at": n,
                        "script": reading[2] if scripts else None})
    tall = [found[n][1] for n in cut_out]
    for i, b in enumerate(bands):
        ms = members[i]
        if i in taken:
            # The layout's boxes hug the print: paragraphs and headings are told by them.
            box = (min(found[n][1][0] for n in ms), min(found[n][1][1] for n in ms),
                   max(found[n][1][2] for n in ms), max(found[n][1][3] for n in ms))
            out.append({"box": box, "block": found[min(ms)][2], "text": b["text"], "score": b["score"],
                        "at": min(ms), "script": b.get("script")})
        elif not ms and b["text"]:
            middle = (b["region"][1] + b["region"][3]) / 2.0
            if not any(t[1] <= middle < t[3] for t in tall):
                out.append({"box": b["region"], "block": None, "text": b["text"], "score": b["score"], "at": None,
                            "script": b.get("script")})
    ordered = _in_reading_order(out, found) if columns else _top_to_bottom(out, found)
    keys = ("box", "block", "text", "score", "script") if scripts else ("box", "block", "text", "score")
    return [{k: l[k] for k in keys} for l in ordered]


def _lines_per_band(found, regions, usual, lower=None):
    """The layout's lines ({n: [index]} per band) and those in no band: lines
    to read as the layout cut them out, and slivers kept only when sure. In
    the bands marked `lower` (Chinese or Latin print, about half as high as
    Tibetan lines with their vowel signs and stacks) a line is a sliver only
    when lower than LOWER_SLIVER of the page's usual line."""
    members = {i: [] for i in range(len(regions))}
    cut_out, slivers = [], []
    for n, (_, box, _) in enumerate(found):
        i = line_at(regions, box)
        low = LOWER_SLIVER if i is not None and lower and lower[i] else SLIVER
        if box[3] - box[1] < low * usual:
            if i is None:
                slivers.append(n)
        elif i is None:
            cut_out.append(n)
        else:
            members[i].append(n)
    return members, cut_out, slivers


def _top_to_bottom(lines, found):
    """A page of one column read top to bottom, whatever blocks a blotch or a
    wide margin note made the layout open first; a line the layout did not
    find joins the block of the line above it."""
    lines = sorted(lines, key=lambda l: (l["box"][1] + l["box"][3]) / 2.0)
    for n, l in enumerate(lines):
        if l["block"] is None:
            l["block"] = lines[n - 1]["block"] if n else found[0][2]
    return lines


def _stacked(found, members, height, pitch, usual):
    """Whether a band ran two lines together (blur, small print): it is
    clearly taller than the page's line pitch and holds two of the layout's
    lines of about the usual height one above the other. Its reading is
    that of neither. On a grainy page the layout also splits one line into
    a top and a bottom half, or finds fragments; those are no lines."""
    if height < STACKED_BAND * pitch:
        return False
    boxes = sorted((found[n][1] for n in members if found[n][1][3] - found[n][1][1] >= STACKED_LINE * usual),
                   key=lambda b: b[1])
    return any(min(a[3], b[3]) - max(a[1], b[1]) < 0.3 * min(a[3] - a[1], b[3] - b[1])
               for a, b in zip(boxes, boxes[1:]))


def _not_tibetan_print(band):
    """Whether a band of a book page was read in another script, or read as
    nothing any model knows (lines of another script run together)."""
    if band.get("script", "bo") != "bo":
        return True
    x0, y0, x1, y1 = band["region"]
    return bool(band["text"]) and needs_other_readers(band["text"], band["score"], (x1 - x0) / float(max(1, y1 - y0)))


def _rows_of_another_script(found, members, band):
    """Whether a band of a book page ran lines of Chinese or Latin together:
    it holds lines of the layout one above the other, and was read in
    another script or as nothing any model knows. Such print is lower than
    Tibetan and has no vowel signs or stacks reaching into the next line, so
    lines of it one above the other are two lines, in a band no taller than
    a Tibetan line pitch and a half, which `_stacked` asks for."""
    if len(members) < 2 or not _not_tibetan_print(band):
        return False
    boxes = sorted((found[n][1] for n in members), key=lambda b: b[1])
    return any(min(a[3], b[3]) - max(a[1], b[1]) <= 0 for a, b in zip(boxes, boxes[1:]))


def _columns(found, members, height):
    """Whether the layout's lines in one band stand in columns: lines of
    different blocks with a gutter between them. The pieces a worn line is
    broken into lie close together, whatever blocks the layout put them in."""
    pieces = sorted((found[n][1], found[n][2]) for n in members)
    right, blocks = pieces[0][0][2], {pieces[0][1]}
    for box, block in pieces[1:]:
        # The gutter lies right of everything before it, small pieces included.
        if block not in blocks and box[0] - right >= height:
            return True
        right = max(right, box[2])
        blocks.add(block)
    return False


def _merged_blocks(lines, path, cap, page_w, page_h):
    """Lines (page pixels) merged with the page's whole reading, as paragraphs."""
    merged = merge_whole(lines, read_whole(path, cap, page_w, page_h), page_w, page_h)
    placed = [{"box": box_edges(l["bbox"]), "block": l.get("block", 0), "text": l["text"], "score": l["score"],
               "script": l.get("script")} for l in merged]
    return _blocks_out(group_paragraphs(placed), (page_w, page_h))


def _line_blocks(entries, layout):
    """Bands read one by one grouped into paragraphs, boxed on the page as given."""
    # Grouping works on boxes in the analysed page, where the lines were found.
    placed = [{"box": e["region"], "block": 0, "text": e["text"], "score": e["score"], "script": e.get("script")}
              for e in entries if e["text"]]
    return _blocks_out(group_paragraphs(placed), layout.norm.size, layout)


def _in_reading_order(lines, found):
    """Lines in Tesseract's reading order: by block in the order the layout
    gave them, within a block by the layout's order of its lines. A line it
    did not find joins the block of the line right above it."""
    rank = {}
    for n, (_, _, block) in enumerate(found):
        rank.setdefault(block, n)
    placed = sorted((l for l in lines if l["block"] is not None), key=lambda l: (rank[l["block"]], l["at"]))
    for extra in sorted((l for l in lines if l["block"] is None), key=lambda l: l["box"][1]):
        middle = (extra["box"][1] + extra["box"][3]) / 2.0
        above = [k for k, l in enumerate(placed) if l["box"][1] < middle]
        at = max(above, key=lambda k: placed[k]["box"][1]) + 1 if above else 0
        block = placed[at - 1]["block"] if at else (placed[0]["block"] if placed else 0)
        placed.insert(at, dict(extra, block=block))
    return placed
