"""The searchable PDF.

  export.pdf   {images, texts, boxes, output} -> writes a searchable PDF at
               output: each page image with an invisible text layer, one
               run per line box ({x, y, w, h, text} in page-image pixels);
               a page without boxes carries its text over the whole page.
               -> {"output", "pages", "bytes"}
"""

from PIL import Image

from ..errors import bad_input, bad_params, short
from ..params import param_list
from ..pdflib import fitz
from .common import box_number, image_scale, output_path, save_pdf, xml_safe
from .fonts import ExportFonts
from .text_layer import TextLayer

def image_page(doc, fonts, shared, image_path, text, boxes):
    """Appends one page: the image over the whole page, each line box's text
    invisible over it; the page's text down the page when no box has any."""
    try:
        with Image.open(image_path) as img:
            width, height = img.size
            sx, sy = image_scale(img)
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise bad_input("无法读取页面图片：%s（%s）" % (image_path, short(e)))
    page = doc.new_page(width=width * sx, height=height * sy)
    page.insert_image(page.rect, filename=image_path)
    layer = TextLayer(page, fonts, shared)
    placed = 0
    for box in boxes:
        if not isinstance(box, dict) or not isinstance(box.get("text"), str) or not box["text"].strip():
            continue
        x, y = box_number(box, "x"), box_number(box, "y")
        w, h = box_number(box, "w"), box_number(box, "h")
        if w <= 0 or h <= 0:
            continue
        # A book page's box is a whole paragraph: each of its lines gets its
        # own slice of the box, or one giant squeezed line would overlap
        # itself and text extraction would scramble its letters.
        rows = [row for row in xml_safe(box["text"]).split("\n") if row.strip()]
        if not rows:
            continue
        step = h / len(rows)
        for i, row in enumerate(rows):
            layer.line(row, (y + i * step) * sy, step * sy, x * sx, w * sx)
        placed += 1
    if not placed:
        layer.page_text(xml_safe(text))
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
