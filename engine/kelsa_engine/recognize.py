"""The page methods: "ocr.page" reads a woodblock leaf line by line, and
"ocr.document" a book page by Tesseract's layout, each falling back on the
other way (and on the page read whole) where its own reading is weak."""

import math
import os
import re

from PIL import Image

from .analysis import (close_gaps, denoise, erase_long_rules, flag_runs, ink_mask, normalise_light, row_profile,
                       smooth, upright_contrast)
from .errors import bad_input, short
from .inputs import image_dimensions, load_page_image
from .layout import LAYOUTS, clamped_box
from .merge import (REGION_FLOOR, box_edges, mean_score, merge_whole, read_whole, reading_weight, reread_unsure,
                    unsure_line, unsure_page)
from .paragraphs import group_paragraphs, median
from .params import DEFAULT_MAX_PAGE_PIXELS, param, pixel_cap
from .tesseract import shared_engine

# Width over height from which a page is taken for a loose-leaf pecha.
LEAF_ASPECT = 2.5

CROP_NAME = re.compile(r"^line-[0-9]{3,6}\.png$")


def _layout_lines(layout_param):
    if isinstance(layout_param, dict) and isinstance(layout_param.get("lines"), list):
        return [l for l in layout_param["lines"] if isinstance(l, dict)]
    return None


def m_ocr_page(params):
    path = param(params, "image", str)
    crops_dir = param(params, "cropsDir", str, required=False)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    given = _layout_lines(params.get("layout") if isinstance(params, dict) else None)
    cap = DEFAULT_MAX_PAGE_PIXELS
    if isinstance(params, dict) and isinstance(params.get("layout"), dict):
        cap = pixel_cap(params["layout"])
    shared_engine().load()
    layout = None
    items = []  # {"id", "bbox", "image", "region"}
    if given and crops_dir and all(_crop_path(crops_dir, l) and _is_box(l.get("bbox")) for l in given):
        # The crops that "layout.auto" wrote: recognition needs no second analysis.
        for n, l in enumerate(given, 1):
            items.append({"id": str(l.get("id") or "l%d" % n),
                          "bbox": {k: l["bbox"][k] for k in ("x", "y", "w", "h")},
                          "image": _open_crop(_crop_path(crops_dir, l)),
                          "region": _region(l.get("region"))})
    if not items:
        layout = LAYOUTS.get(path, cap)
        items = _layout_items(layout)
        dims = layout.dimensions()
    else:
        dims = image_dimensions(path)
    lines = _read_items(items, lambda: layout or LAYOUTS.get(path, cap))
    method = "lines"
    if not lines and not items and _has_ink(layout):
        # No line bands found on a page with ink: let Tesseract lay it out.
        lines = _document_lines(layout.norm, layout)
        method = "page"
    elif unsure_page(lines) and (items or _has_ink(layout)) and not _is_leaf(dims["width"], dims["height"]):
        # A woodblock leaf is not read whole: Tesseract's page layout, made
        # for books, reads its long lines far worse than the line finding
        # does, clean (7 % of the characters wrong against 1 %) or worn.
        whole = read_whole(path, cap, dims["width"], dims["height"])
        lines = [{k: l[k] for k in ("id", "text", "bbox", "score")}
                 for l in merge_whole(lines, whole, dims["width"], dims["height"])]
        method = "lines+page"
    return {
        "pageIndex": page_index,
        "text": "\n".join(l["text"] for l in lines),
        "lines": lines,
        "segmentation": {"method": method, "lineCount": len(lines),
                         "skew": round(layout.angle, 3) if layout else None},
        "dimensions": dims,
    }


def _layout_items(layout):
    return [{"id": "l%d" % n, "bbox": layout.page_box(box), "image": layout.crop(box), "region": box}
            for n, box in enumerate(layout.lines, 1)]


def _region(value):
    """A line's box in the analysed page, as "layout.auto" handed it out, or None."""
    if (isinstance(value, list) and len(value) == 4
            and all(isinstance(v, int) and not isinstance(v, bool) for v in value)
            and value[0] < value[2] and value[1] < value[3]):
        return tuple(value)
    return None


def _read_items(items, get_layout):
    """Reads line images; unsure lines are read again whole with their region.

    Returns the page's lines ({"id", "text", "bbox", "score"}) that hold text.
    """
    readings = shared_engine().read_lines([item["image"] for item in items])
    entries = [dict(id=item["id"], bbox=item["bbox"], region=item["region"], text=text, score=score)
               for item, (text, score) in zip(items, readings)]
    if any(e["region"] for e in entries) and any(unsure_line(e, None) for e in entries):
        layout = get_layout()
        if any(unsure_line(e, layout.pitch) for e in entries):
            entries = reread_unsure(layout, entries)
    return [{"id": e["id"], "text": e["text"], "bbox": e["bbox"], "score": e["score"]}
            for e in entries if e["text"]]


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
        out.append({"id": "b%d" % n, "tag": tag, "kind": tag, "text": b["text"], "bbox": bbox,
                    "score": b["score"]})
    return out


# A document reading whose mean confidence stays below this, or that found
# no text, is checked against the line-by-line reading of the same page.
DOCUMENT_SURE = 0.6


def m_ocr_document(params):
    path = param(params, "image", str)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    cap = pixel_cap(params)
    shared_engine().load()
    page_w, page_h = image_dimensions(path).values()
    if _is_leaf(page_w, page_h):
        # A pecha leaf sent as a book page: its long lines are read far
        # better one at a time than by a page layout meant for books.
        return m_ocr_page({"image": path, "pageIndex": page_index, "layout": {"maxPagePixels": cap}})
    img = load_page_image(path, cap)
    gray = erase_long_rules(normalise_light(denoise(upright_contrast(img.convert("L")))))
    found = _with_missed_lines(gray, shared_engine().read_document(gray))
    method = "document"
    blocks = None
    read = [l for l in found if l["text"]]
    ink = True
    if mean_score(read) < DOCUMENT_SURE:
        # Tesseract's layout found nothing, or little it is sure of: frames,
        # grain, blotches, a tilt or a coarse scan throw it off. The line
        # finding of woodblock pages copes with most of these; the reading
        # that says more wins, the layout's blocks when it is its own.
        layout = LAYOUTS.get(path, cap)
        ink = _has_ink(layout)
        if not ink:
            found = read = []  # blank paper: whatever was read there is its grain
        lines = _read_items(_layout_items(layout), lambda: layout)
        if reading_weight(lines) > reading_weight(read):
            if unsure_page(lines):
                blocks = _merged_blocks(lines, path, cap, page_w, page_h)
                method = "lines+page"
            else:
                blocks = _line_blocks(lines, layout)
                method = "lines"
    if blocks is None and ink and unsure_page(read):
        k = page_w / float(img.size[0])
        ours = [{"id": "d%d" % n, "block": l["block"], "text": l["text"], "score": l["score"],
                 "bbox": clamped_box(*(v * k for v in l["box"]), page_w, page_h)}
                for n, l in enumerate(read, 1)]
        blocks = _merged_blocks(ours, path, cap, page_w, page_h)
        method = "document+page"
    if blocks is None:
        blocks = _blocks_out(group_paragraphs(found), gray.size)
        k = page_w / float(img.size[0])
        if abs(k - 1.0) > 1e-6:
            for b in blocks:
                bb = b["bbox"]
                b["bbox"] = clamped_box(bb["x"] * k, bb["y"] * k, (bb["x"] + bb["w"]) * k, (bb["y"] + bb["h"]) * k,
                                  page_w, page_h)
    return {
        "pageIndex": page_index,
        "text": "\n\n".join(b["text"] for b in blocks),
        "lines": blocks,
        "segmentation": {"method": method, "blockCount": len(blocks)},
        "dimensions": {"width": page_w, "height": page_h},
    }


def _with_missed_lines(gray, found):
    """found ({"box", "block", "text", "score"}, Tesseract's layout of gray)
    with the lines of ink that layout passed over read one by one.

    Now and then the layout drops a whole line between two paragraphs of a
    page it reads well otherwise. A band of ink across the text column that
    no found line covers, about a line high, is read as a line and kept when
    the reading is sure enough to count.
    """
    boxes = [l["box"] for l in found]
    if len(boxes) < 2:
        return found
    heights = [y1 - y0 for _, y0, _, y1 in boxes]
    line_h = median(heights)
    x0, x1 = min(b[0] for b in boxes), max(b[2] for b in boxes)
    if line_h < 8 or x1 - x0 < 8:
        return found
    h = gray.size[1]
    rows = smooth(row_profile(ink_mask(gray).crop((x0, 0, x1, h))), 2)
    covered = [False] * h
    for _, y0, _, y1 in boxes:
        for y in range(max(0, y0), min(h, y1)):
            covered[y] = True
    first, last = min(b[1] for b in boxes), max(b[3] for b in boxes)
    bands = [(a, b) for a, b in flag_runs(close_gaps([v > 0.01 and not c for v, c in zip(rows, covered)],
                                                  max(2, line_h // 4)))
             if 0.6 * line_h <= b - a <= 2 * line_h and first - line_h <= a and b <= last + line_h]
    if not bands:
        return found
    pad = max(4, line_h // 6)
    crops = [gray.crop((max(0, x0 - pad), max(0, a - pad), min(gray.size[0], x1 + pad), min(h, b + pad)))
             for a, b in bands]
    out = list(found)
    for (a, b), (text, score) in zip(bands, shared_engine().read_lines(crops)):
        if not text or score < REGION_FLOOR:
            continue
        at = sum(1 for l in out if l["box"][1] < a)
        block = out[at - 1]["block"] if at else out[0]["block"]
        out.insert(at, {"box": (x0, a, x1, b), "block": block, "text": text, "score": score})
    return out


def _merged_blocks(lines, path, cap, page_w, page_h):
    """Lines (page pixels) merged with the page's whole reading, as paragraphs."""
    merged = merge_whole(lines, read_whole(path, cap, page_w, page_h), page_w, page_h)
    placed = [{"box": box_edges(l["bbox"]), "block": l.get("block", 0), "text": l["text"], "score": l["score"]}
              for l in merged]
    return _blocks_out(group_paragraphs(placed), (page_w, page_h))


def _line_blocks(lines, layout):
    """Lines read one by one grouped into paragraphs, boxed on the page as given."""
    # Grouping works on boxes in the analysed page, where the lines were found.
    regions = {"l%d" % n: box for n, box in enumerate(layout.lines, 1)}
    placed = [{"box": regions[l["id"]], "block": 0, "text": l["text"], "score": l["score"]} for l in lines]
    return _blocks_out(group_paragraphs(placed), layout.norm.size, layout)
