"""Documents into page images: "rasterize.info" and "rasterize", which write a
PDF's pages or an image's frames as numbered JPEGs."""

import math
import os

from PIL import Image

from . import diagnostics
from .errors import ENGINE, EngineError, bad_input, damaged_input, out_of_memory, short
from .inputs import (DAMAGED, MAX_DECODE_PIXELS, QUARTER_TURNS, ensure_dir, hand_back_freed_memory, image_frames,
                     is_pdf, load_frame, open_image, open_pdf, orientation)
from .params import param, pixel_cap
from .pdflib import fitz

PDF_DPI = 300
JPEG_QUALITY = 90

LOST_PAGE = DAMAGED + "，无法读取第 %d 页"
NOTHING_READABLE = "PDF " + DAMAGED + "，没有可读取的页面"


def _save_jpeg(img, path, dpi=None):
    """Writes a page image so that a reader never sees a half-written file.
    The resolution goes into the file, so that exports size the page as it was
    printed; a page whose source named none is written without one."""
    tmp = os.path.join(os.path.dirname(path), ".%s.tmp" % os.path.basename(path))
    extra = {"dpi": tuple(int(round(v)) for v in dpi)} if dpi else {}
    img.save(tmp, "JPEG", quality=JPEG_QUALITY, **extra)
    os.replace(tmp, path)


def _frame_dpi(img, frame):
    """The resolution of a decoded frame: what its file names, scaled as the
    frame was, turned with it; None when the file names none."""
    try:
        dx, dy = (float(v) for v in img.info["dpi"])
    except (KeyError, TypeError, ValueError):
        return None
    if not (math.isfinite(dx) and math.isfinite(dy) and dx >= 1 and dy >= 1):
        return None
    w, h = img.size
    if orientation(img) in QUARTER_TURNS:
        w, h, dx, dy = h, w, dy, dx
    return (dx * frame.size[0] / w, dy * frame.size[1] / h)


def page_file_name(n):
    return "page-%03d.jpg" % n


def m_rasterize_info(params):
    path = param(params, "input", str)
    if is_pdf(path):
        doc = open_pdf(path)
        try:
            return {"pages": doc.page_count, "kind": "pdf"}
        finally:
            doc.close()
    with open_image(path) as img:
        return {"pages": image_frames(img), "kind": "image"}


class _Rendering:
    """What a rendering made so far: the pages written, those that failed,
    and whether the file showed itself damaged."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.pages = []
        self.failed = []
        self.damaged = False

    def write(self, index, img, dpi):
        _save_jpeg(img, os.path.join(self.out_dir, page_file_name(index)), dpi)
        self.pages.append({"index": index, "file": page_file_name(index),
                           "width": img.size[0], "height": img.size[1]})

    def fail(self, index, error):
        self.failed.append({"index": index, "error": error.message, "kind": error.kind})
        self.damaged = self.damaged or error.damaged


def m_rasterize(params):
    """Every page that renders is written; a page that does not is listed in
    "failed" with its error, so that it fails alone. Only a document of which
    no page renders at all is an error. A document of more pages than
    "refuseAbove" (when given) is not rendered: the answer gives its
    "totalPages" and no files, for the caller to refuse.

    "damaged" tells that the file is damaged or cut short: a PDF that needed
    repair, or a page that could not be read from it. A page lost so (one that
    draws as a flat sheet where the file held more) is listed in "failed",
    never handed on as a blank page to be read."""
    path = param(params, "input", str)
    out_dir = param(params, "outputDir", str)
    cap = pixel_cap(params)
    max_pages = param(params, "maxPages", int, required=False, default=0)
    refuse_above = param(params, "refuseAbove", int, required=False, default=0)
    ensure_dir(out_dir)
    done = _Rendering(out_dir)
    kind = "pdf" if is_pdf(path) else "image"
    render = _render_pdf if kind == "pdf" else _render_image
    try:
        total = render(path, cap, lambda total: _page_count(total, max_pages, refuse_above), done)
    finally:
        hand_back_freed_memory()
    if done.failed and not done.pages:
        # Nothing of the document renders: the document is the fault, not a page.
        if kind == "pdf" and done.damaged:
            raise damaged_input(NOTHING_READABLE)
        raise EngineError("BAD_INPUT", done.failed[0]["error"], done.failed[0]["kind"])
    return {"kind": kind, "totalPages": total, "pages": len(done.pages), "files": done.pages,
            "failed": done.failed, "damaged": done.damaged}


def _render_pdf(path, cap, page_count, done):
    """A PDF's pages into `done`; the document's page count."""
    doc = open_pdf(path)
    try:
        done.damaged = bool(doc.is_repaired)
        for i in range(page_count(doc.page_count)):
            try:
                img, dpi = _render_pdf_page(doc, i, cap)
            except EngineError as e:
                done.fail(i + 1, e)
                continue
            done.write(i + 1, img, dpi)
        return doc.page_count
    finally:
        doc.close()


def _render_image(path, cap, page_count, done):
    """An image's frames into `done`; its frame count."""
    img = open_image(path)
    total = image_frames(img)
    for i in range(page_count(total)):
        try:
            img.seek(i)
            frame = load_frame(img, cap)
        except EOFError:
            done.fail(i + 1, damaged_input("无法读取第 %d 帧：文件在此之前已结束" % (i + 1)))
            continue
        except EngineError as e:
            done.fail(i + 1, e)
            continue
        done.write(i + 1, frame, _frame_dpi(img, frame))
    return total


def _page_count(total, max_pages, refuse_above):
    """How many pages to render: none of a document past `refuse_above`,
    else at most `max_pages` (0: no limit)."""
    if refuse_above > 0 and total > refuse_above:
        return 0
    return min(total, max_pages) if max_pages > 0 else total


def _native_zoom(page):
    """A scanned page (one image covering it) renders at the scan's own resolution."""
    try:
        infos = page.get_image_info()
    except RuntimeError as e:
        # MuPDF's failure on a damaged page: rendered at the usual resolution.
        diagnostics.log("page images unreadable: %s" % short(e))
        return None
    area = page.rect.width * page.rect.height
    if len(infos) != 1 or area <= 0:
        return None
    info = infos[0]
    bbox = fitz.Rect(info.get("bbox", (0, 0, 0, 0)))
    # Image boxes are in the unrotated page's space.
    if bbox.width <= 0 or bbox.height <= 0 or (bbox & page.cropbox).get_area() < 0.9 * area:
        return None
    # By area, so that an image placed turned (a rotated page) gives the same zoom.
    zoom = math.sqrt(info.get("width", 0) * info.get("height", 0) / (bbox.width * bbox.height))
    # Keep within 100 to 600 dpi: tiny thumbnails and absurd scans alike.
    return min(max(zoom, 100 / 72.0), 600 / 72.0)


def _is_flat(img):
    """One colour all over: nothing of the page was drawn."""
    return all(low == high for low, high in img.getextrema())


def _held_more_than_drawn(doc, page):
    """Whether the file says the page held something: a page whose object or
    contents are gone (a file cut off, which PyMuPDF repairs into empty
    pages), or one whose contents place images (an image that does not
    decode draws nothing). A page that is blank in the file holds none of
    these; images its resources merely name (shared with other pages) do
    not count."""
    try:
        if doc.xref_get_key(page.xref, "Type")[1] != "/Page":
            return True
        page.read_contents()
        return bool(page.get_image_info())
    except (RuntimeError, ValueError) as e:
        # MuPDF's failure on a damaged page object or its contents.
        diagnostics.log("page contents unreadable: %s" % short(e))
        return True


def _render_pdf_page(doc, index, cap):
    """The page as an image, and the resolution it was rendered at."""
    try:
        cap = min(cap, MAX_DECODE_PIXELS)
        page = doc.load_page(index)
        rect = page.rect
        zoom = _native_zoom(page) or PDF_DPI / 72.0
        area = max(1.0, rect.width * rect.height)
        if area * zoom * zoom > cap:
            zoom = _zoom_within(page.rect, math.sqrt(cap / area), cap)
        # Also keep each side inside what JPEG can hold.
        zoom = min(zoom, 65000.0 / max(1.0, rect.width), 65000.0 / max(1.0, rect.height))
        pix = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csRGB, alpha=False)
        img = _pixmap_image(pix)
        del pix
        if _is_flat(img) and _held_more_than_drawn(doc, page):
            raise damaged_input(LOST_PAGE % (index + 1))
        return img, (img.size[0] * 72.0 / rect.width, img.size[1] * 72.0 / rect.height)
    except EngineError:
        raise
    except MemoryError:
        raise out_of_memory()
    except Exception as e:
        diagnostics.log("cannot render page %d: %s" % (index + 1, short(e)))
        raise bad_input("无法渲染第 %d 页：%s" % (index + 1, short(e)), ENGINE)


def _zoom_within(rect, zoom, cap):
    """A zoom at which the page renders within the pixel cap: its pixmap's
    size is rounded out from the zoom, and a page scaled down afterwards
    would take a second copy of it."""
    while True:
        box = (rect * fitz.Matrix(zoom, zoom)).irect
        if box.width * box.height <= cap:
            return zoom
        zoom *= math.sqrt(cap / float(box.width * box.height)) * 0.99999


# Rows of a rendered page copied at a time: the page's bytes whole would be a
# third copy of it beside the pixmap and the image.
_COPIED_ROWS = 256


def _pixmap_image(pix):
    """The RGB image of a rendered page, copied from the pixmap a band of rows
    at a time."""
    img = Image.new("RGB", (pix.width, pix.height))
    row = pix.stride
    samples = pix.samples_mv
    for top in range(0, pix.height, _COPIED_ROWS):
        rows = min(_COPIED_ROWS, pix.height - top)
        band = Image.frombytes("RGB", (pix.width, rows), bytes(samples[top * row:(top + rows) * row]),
                               "raw", "RGB", row)
        img.paste(band, (0, top))
    return img
