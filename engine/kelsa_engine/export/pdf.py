"""The searchable PDF.

  export.pdf   {images, texts, boxes, output} -> writes a searchable PDF at
               output: each page image with an invisible text layer, one
               run per line box ({x, y, w, h, text} in page-image pixels),
               or the page's text over the boxes where it no longer matches
               them (saved over the lines); a page without boxes carries its
               text over the whole page.
               -> {"output", "pages", "bytes"}
"""

import re

from PIL import Image

from ..errors import bad_input, bad_params, short
from ..params import param_list
from ..pdflib import fitz
from .common import box_number, image_scale, output_path, save_pdf, xml_safe
from .fonts import ExportFonts
from .text_layer import TextLayer

def _rows(text):
    return [row for row in text.split("\n") if row.strip()]


def _squeezed(text):
    return "".join(text.split())


def _text_boxes(text, boxes):
    """What the page's text layer lays, as [(text, x, y, w, h)] in image
    pixels, and whether that is the page's text saved over the lines: each
    line box with its own text while the boxes hold the page's text. A page
    text saved over the lines since (the lines keep the old reading) is laid
    over them instead: paragraph for box or row for box where the counts
    agree, else all its rows down the area the boxes cover. Empty when no
    box has a size and a text."""
    placed = []
    for box in boxes:
        if not isinstance(box, dict) or not isinstance(box.get("text"), str):
            continue
        box_text = xml_safe(box["text"])
        x, y = box_number(box, "x"), box_number(box, "y")
        w, h = box_number(box, "w"), box_number(box, "h")
        if w > 0 and h > 0 and box_text.strip():
            placed.append((box_text, x, y, w, h))
    if not placed or _squeezed("".join(t for t, *_ in placed)) == _squeezed(text):
        return placed, False
    paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
    rows = _rows(text)
    for parts in (paragraphs, rows):
        if len(parts) == len(placed):
            return [(part,) + tuple(box[1:]) for part, box in zip(parts, placed)], True
    if not rows:
        return [], True
    left = min(x for _, x, _, _, _ in placed)
    top = min(y for _, _, y, _, _ in placed)
    right = max(x + w for _, x, _, w, _ in placed)
    bottom = max(y + h for _, _, y, _, h in placed)
    return [("\n".join(rows), left, top, right - left, bottom - top)], True


def image_page(doc, fonts, shared, image_path, text, boxes):
    """Appends one page: the image over the whole page, each line box's text
    invisible over it (or the page's text, where it was saved over the
    lines); the page's text down the page when no box has any."""
    try:
        with Image.open(image_path) as img:
            width, height = img.size
            sx, sy = image_scale(img)
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise bad_input("无法读取页面图片：%s（%s）" % (image_path, short(e)))
    page = doc.new_page(width=width * sx, height=height * sy)
    page.insert_image(page.rect, filename=image_path)
    layer = TextLayer(page, fonts, shared)
    text = xml_safe(text)
    placed, saved = _text_boxes(text, boxes)
    # A text saved over a few small lines may be far longer than they hold
    # (20,000 characters over one short line): it goes over the whole page,
    # where its glyphs can be large enough for readers to keep them all.
    if saved and not all(layer.holds(_rows(t), h * sy, w * sx) for t, x, y, w, h in placed):
        placed = []
    for box_text, x, y, w, h in placed:
        # A book page's box is a whole paragraph: each of its lines gets its
        # own slice of the box, or one giant squeezed line would overlap
        # itself and text extraction would scramble its letters.
        layer.rows(_rows(box_text), y * sy, h * sy, x * sx, w * sx)
    if not placed:
        layer.page_text(text)
    layer.write()


def m_export_pdf(params):
    images = param_list(params, "images", str)
    texts = param_list(params, "texts", str)
    boxes = param_list(params, "boxes", list)
    if not (len(images) == len(texts) == len(boxes)):
        raise bad_params("参数无效：images、texts 与 boxes 的页数不一致")
    if not images:
        raise bad_params("参数无效：没有页面")
    output = output_path(params)
    fonts = ExportFonts(texts + [b["text"] for page in boxes for b in page
                                  if isinstance(b, dict) and isinstance(b.get("text"), str)])
    doc = fitz.open()
    try:
        shared = {}
        for image_path, text, page_boxes in zip(images, texts, boxes):
            image_page(doc, fonts, shared, image_path, text, page_boxes)
        size = save_pdf(doc, output)
        return {"output": output, "pages": len(images), "bytes": size}
    finally:
        doc.close()
