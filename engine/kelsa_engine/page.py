""""layout.auto" and "ocr.page", woodblock mode: a leaf analysed, then read
line by line by a reader chosen for each of its blocks, with Tesseract's ways
around its own failures where Tesseract read (an unsure page that is no
leaf set against its document reading and against the page read whole)."""

import math
import os
import re

from .book_layout import document_reading
from .errors import TRANSIENT, EngineError, bad_input, short
from .inputs import image_dimensions, open_image
from .layout import LAYOUTS, describe
from .line import Line, reading_weight, replies
from .merge import WHOLE_LAYOUTS, merge_whole, read_whole, unsure_page
from .params import DEFAULT_MAX_PAGE_PIXELS, param, pixel_cap
from .plausibility import read_widths, reading_lost
from .readers import LineModelReader, choose_reader
from .road import (Method, Outcome, band_lines, block_runs, has_ink, is_leaf, model_may_read, on_page,
                   read_by_model, read_by_tesseract, tesseract_page_blocks)
from .tesseract import shared_engine

CROP_NAME = re.compile(r"^line-[0-9]{3,6}\.png$")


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
        page_w, page_h = image_dimensions(path, cap).values()
        if is_leaf(page_w, page_h):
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
    layout = params.get("layout") if isinstance(params, dict) else None
    cap = pixel_cap(layout) if isinstance(layout, dict) else DEFAULT_MAX_PAGE_PIXELS
    shared_engine().load()
    return read_lines_page(path, cap, page_index, _crop_lines(layout, crops_dir))


def _crop_lines(layout, crops_dir):
    """The crops that "layout.auto" wrote, as lines to read: recognition needs
    no second analysis. None unless every line of the layout has its crop."""
    given = _layout_lines(layout)
    if not (given and crops_dir and all(_crop_path(crops_dir, l) and _is_box(l.get("bbox")) for l in given)):
        return None
    return [Line(id=str(l.get("id") or "l%d" % n), bbox={k: l["bbox"][k] for k in ("x", "y", "w", "h")},
                 image=_open_crop(_crop_path(crops_dir, l)), box=_region(l.get("region")))
            for n, l in enumerate(given, 1)]


def read_lines_page(path, cap, page_index, lines=None):
    """A page read line by line: its blocks' bands (or the crops given for
    them), a reader chosen for each block (two leaves in one image may be of
    different print), then Tesseract's ways around its own failures where
    Tesseract read."""
    layout = LAYOUTS.get(path, cap)
    lines = lines or band_lines(layout)
    read, dropped, names = [], 0, []
    for block, run in block_runs(layout, lines):
        block_read, block_dropped, name = _read_block(layout, block, run)
        read += block_read
        dropped += block_dropped
        names += [name] * len(run)
    reader = max(set(names), key=names.count) if names else "tesseract"
    outcome = _lines_outcome(path, cap, layout, lines, read, set(names) <= {"tesseract"})
    expected = max(0, sum(b.expected_lines for b in layout.blocks) - dropped)
    count = len(outcome.entries)
    missing = count < expected or layout.doubtful or reading_lost(read_widths(read))
    return {
        "pageIndex": page_index,
        "text": "\n".join(l["text"] for l in outcome.entries),
        "lines": outcome.entries,
        "segmentation": {"method": outcome.method.value, "reader": reader, "lineCount": count,
                         "expectedLines": expected, "missingLines": bool(missing),
                         "blockCount": len(layout.blocks), "skew": round(layout.angle, 3)},
        "dimensions": layout.dimensions(),
    }


def _read_block(layout, block, lines):
    """A block's lines read by the reader chosen for them: (lines read, how
    many bands were left out, the reader's name)."""
    dims = layout.dimensions()
    reader = choose_reader([line.image for line in lines], model_may_read(layout, block),
                           leaf=is_leaf(dims["width"], dims["height"]))
    if isinstance(reader, LineModelReader):
        read, dropped = read_by_model(reader, lines, layout)
        return read, dropped, reader.name
    return read_by_tesseract(reader, lines, layout, block=block), 0, reader.name


def _lines_outcome(path, cap, layout, lines, read, by_tesseract):
    """The page's lines, or the way around a reading that found none or is weak."""
    dims = layout.dimensions()
    found = [line for line in read if line.text]
    if not found and not lines and has_ink(layout):
        # No line bands found on a page with ink: let Tesseract lay it out.
        return Outcome(tesseract_page_blocks(layout), Method.PAGE)
    if (by_tesseract and unsure_page(found) and (lines or has_ink(layout))
            and not is_leaf(dims["width"], dims["height"])):
        return _read_whole_too(path, cap, dims, layout, read, found)
    return Outcome(replies(found), Method.LINES)


def _read_whole_too(path, cap, dims, layout, read, found):
    """An unsure page that is no leaf, read by Tesseract, set against its
    reading whole. A woodblock leaf is not read whole: Tesseract's page
    layout, made for books, reads its long lines far worse than the line
    finding does, clean (7 % of the characters wrong against 1 %) or worn.
    Nor is a page of speckled paper: read as the file stands, specks and
    all, they come back as letters read with confidence."""
    rows = None
    if read and all(line.box for line in read):
        # Made beside the whole reading: Tesseract lays out the analysed
        # page on one reader while the others read the whole reading's lines.
        rows = shared_engine().submit(_with_layout_rows, layout, read, found)
    whole = None
    if not layout.speckled:
        whole = read_whole(path, cap, dims["width"], dims["height"])
    if rows is not None:
        found = rows.result()
    if whole is None:
        return Outcome(replies(found), Method.LINES)
    return Outcome(replies(merge_whole(found, whole, dims["width"], dims["height"])), Method.LINES_AND_PAGE)


def _with_layout_rows(layout, read, found):
    """An unsure page's lines, or its document reading (bands where they agree
    with Tesseract's layout, the layout's own lines where a band ran two of
    them together) when that says more."""
    document = [line for line in document_reading(layout, read) if line.text]
    if reading_weight(document) <= reading_weight(found):
        return found
    return [on_page(layout, line, id="d%d" % n) for n, line in enumerate(document, 1)]


def _layout_lines(layout_param):
    if isinstance(layout_param, dict) and isinstance(layout_param.get("lines"), list):
        return [l for l in layout_param["lines"] if isinstance(l, dict)]
    return None


def _region(value):
    """A line's box in the analysed page, as "layout.auto" handed it out, or None."""
    if (isinstance(value, list) and len(value) == 4
            and all(isinstance(v, int) and not isinstance(v, bool) for v in value)
            and value[0] < value[2] and value[1] < value[3]):
        return tuple(value)
    return None


def _is_box(value):
    return isinstance(value, dict) and all(
        isinstance(value.get(k), (int, float)) and not isinstance(value.get(k), bool)
        and math.isfinite(value[k]) for k in ("x", "y", "w", "h"))


def _crop_path(crops_dir, line):
    name = line.get("crop")
    if not isinstance(name, str) or not CROP_NAME.match(name):
        return None
    path = os.path.join(crops_dir, name)
    return path if os.path.isfile(path) else None


def _open_crop(path):
    try:
        img = open_image(path)
        img.load()
        return img.convert("L")
    except Exception as e:
        raise bad_input("无法读取行图像：%s" % short(e), TRANSIENT)
