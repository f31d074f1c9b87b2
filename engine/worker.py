#!/usr/bin/env python3
"""Kelsa OCR engine worker.

Spoken to over line-delimited JSON-RPC: one request object per line on
standard input ({"id", "method", "params"}), one reply object per line on
standard output ({"id", "ok", "result"} or {"id", "ok": false, "error":
{"code", "message"}}). Standard output carries nothing else: the protocol
writes to a private duplicate of fd 1 and fd 1 itself is pointed at standard
error, so stray prints of libraries (and of Tesseract's C++ code) end up with
the diagnostics.

Recognition is Tesseract's Tibetan model through tesserocr, loaded on first
use into a few instances that read a page's lines side by side. Rendering is
PyMuPDF for PDFs and Pillow for images.

Methods (params -> result):
  ping            null -> {"pong": true, "version", "pid"}
  ocr.status      null -> {"local": {"available", "model" | "reason"}}
  rasterize.info  {input} -> {"pages", "kind": "pdf" | "image"}
  rasterize       {input, outputDir, maxPagePixels?, maxPages?}
                  -> writes outputDir/page-001.jpg ...;
                  {"kind", "totalPages", "pages", "files": [{index, file, width, height}]}
  layout.auto     {image, outDir?, pageIndex?, maxPagePixels?}
                  -> writes outDir/line-001.png ... when outDir is given;
                  {"pageIndex", "method", "dimensions", "frame", "ruled", "skew",
                   "pitch", "maxPagePixels", "lines": [{id, bbox, region, crop?}]}
  ocr.page        {image, cropsDir?, pageIndex?, layout?} -> page result
  ocr.document    {image, pageIndex?, maxPagePixels?} -> page result
  export.text     {format, name, pages} -> {"content"}
  export.pdf      {images, texts, boxes, output} -> writes the searchable PDF
  export.book     {format, title, files, output, ...} -> writes the EPUB or PDF e-book
                  (the export methods are described in their own section)
A page result is {"pageIndex", "text", "lines", "segmentation", "dimensions":
{width, height}}; each line is {"id", "text", "bbox": {x, y, w, h} in page
pixels, "score": 0..1} (document blocks add "tag": "paragraph" | "heading", and the
same word as "kind", which the program's book table of contents reads).
Errors carry a code: BAD_REQUEST, UNKNOWN_METHOD, BAD_PARAMS, BAD_INPUT,
ENGINE_UNAVAILABLE, EXPORT_FONT_MISSING, INTERNAL. New methods go into METHODS.
"""

import contextlib
import json
import math
import os
import re
import sys
import threading
import traceback
import unicodedata
from concurrent.futures import ThreadPoolExecutor

# Take the protocol channel before anything can print to fd 1.
_PROTOCOL_FD = os.dup(1)
os.dup2(2, 1)
_PROTOCOL = os.fdopen(_PROTOCOL_FD, "w", encoding="utf-8", newline="\n", buffering=1)
sys.stdout = sys.stderr

# Tesseract's OpenMP threads busy-wait and barely speed up one line; the
# worker reads several lines side by side instead (see Tesseract below).
os.environ.setdefault("OMP_THREAD_LIMIT", "1")

# The desktop key is only handed on by the program; this worker has no use for
# it beyond keeping it out of everything it writes.
_SECRETS = [v for v in (os.environ.get("KELSA_OCR_DESKTOP_KEY", "").strip(),) if v]

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageMath, ImageOps, ImageStat  # noqa: E402

# Pages are capped by the caller's pixel limit, not by Pillow's bomb guard.
Image.MAX_IMAGE_PIXELS = None

try:  # PyMuPDF names its module pymupdf from 1.24; Debian's 1.21 has fitz.
    import pymupdf as fitz  # noqa: E402
except ImportError:  # pragma: no cover - depends on the installed version
    import fitz  # noqa: E402


def _read_version():
    # Written once for the whole program, in VERSION beside the engine folder:
    # the top of the source tree, or of the installed package.
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "VERSION")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


VERSION = _read_version()
DEFAULT_MAX_PAGE_PIXELS = 120_000_000
ANALYSIS_PIXELS = 16_000_000
# Width over height from which a page is taken for a loose-leaf pecha.
LEAF_ASPECT = 2.5
# Largest image decoded whole (an RGB copy of it takes three bytes a pixel).
MAX_DECODE_PIXELS = 250_000_000
# Share of inked pixels above which a row may be a ruled line (worn rules break up).
RULE_DENSITY = 0.5
# Share of the frame's first rule's density that the rules stepped over after it reach.
RULE_LIKENESS = 0.85
PDF_DPI = 300
JPEG_QUALITY = 90


def log(message):
    sys.stderr.write("[worker] %s\n" % _redact(message))
    sys.stderr.flush()


def _redact(text):
    for secret in _SECRETS:
        text = text.replace(secret, "***")
    return text


class EngineError(Exception):
    """A failure the caller reads: a machine code and a message for the user."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def bad_input(message):
    return EngineError("BAD_INPUT", message)


def bad_params(message):
    return EngineError("BAD_PARAMS", message)


# ---------------------------------------------------------------------------
# Parameters

def _param(params, name, kind, required=True, default=None):
    if not isinstance(params, dict):
        if required:
            raise bad_params("参数无效：需要一个对象")
        return default
    value = params.get(name)
    if value is None:
        if required:
            raise bad_params("缺少参数：%s" % name)
        return default
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise bad_params("参数类型错误：%s" % name)
        return int(value)
    if not isinstance(value, kind):
        raise bad_params("参数类型错误：%s" % name)
    if kind is str and "\x00" in value:
        raise bad_params("参数无效：%s" % name)
    return value


def _pixel_cap(params):
    cap = _param(params, "maxPagePixels", int, required=False, default=DEFAULT_MAX_PAGE_PIXELS)
    return cap if cap > 0 else DEFAULT_MAX_PAGE_PIXELS


# ---------------------------------------------------------------------------
# Input files

def _read_head(path):
    try:
        with open(path, "rb") as f:
            return f.read(1024)
    except FileNotFoundError:
        raise bad_input("文件不存在：%s" % path)
    except IsADirectoryError:
        raise bad_input("不是文件：%s" % path)
    except OSError as e:
        raise bad_input("无法读取文件：%s (%s)" % (path, e.strerror or e))


def is_pdf(path):
    """PDF or image is decided by content: stored originals carry no extension."""
    # Readers accept a PDF header a little way into the file; so do we.
    return b"%PDF-" in _read_head(path)


def open_pdf(path):
    try:
        doc = fitz.open(path, filetype="pdf")
    except Exception as e:
        raise bad_input("无法打开 PDF：%s" % _short(e))
    if doc.needs_pass:
        doc.close()
        raise bad_input("PDF 已加密，无法读取")
    if doc.page_count < 1:
        doc.close()
        raise bad_input("PDF 没有页面或已损坏")
    return doc


def open_image(path):
    try:
        img = Image.open(path)
        img.size  # noqa: B018 - header parsed
    except FileNotFoundError:
        raise bad_input("文件不存在：%s" % path)
    except Exception:
        raise bad_input("不支持的文件格式：既不是 PDF 也不是可读的图像")
    return img


def _image_frames(img):
    # Multi-page TIFFs are documents; animated formats are not.
    if (img.format or "").upper() == "TIFF":
        return max(1, getattr(img, "n_frames", 1))
    return 1


def _short(e):
    text = str(e).strip() or e.__class__.__name__
    return text.splitlines()[0][:300]


def _flatten_rgb(img):
    """An RGB copy of a decoded frame: orientation applied, transparency on white."""
    img = ImageOps.exif_transpose(img)
    if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
        rgba = img.convert("RGBA")
        base = Image.new("RGB", rgba.size, "white")
        base.paste(rgba, mask=rgba.getchannel("A"))
        return base
    if img.mode == "I;16" or img.mode == "I" or img.mode == "F":
        # 16-bit scans: scale to 8 bits instead of clipping to white.
        extrema = img.getextrema()
        hi = max(1, extrema[1])
        img = img.point(lambda v: v * 255.0 / hi).convert("L")
    return img.convert("RGB")


def _fit_pixels(img, cap):
    w, h = img.size
    if w * h <= cap:
        return img
    scale = math.sqrt(cap / float(w * h))
    size = (max(1, int(w * scale)), max(1, int(h * scale)))
    return img.resize(size, Image.LANCZOS)


def load_page_image(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    """A page image (RGB) from a file, scaled down to the pixel cap."""
    return load_frame(open_image(path), cap)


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
    try:
        turned = img.getexif().get(0x0112) in (5, 6, 7, 8)  # a quarter turn, mirrored or not
    except Exception:
        turned = False
    if turned:
        w, h, dx, dy = h, w, dy, dx
    return (dx * frame.size[0] / w, dy * frame.size[1] / h)


def _ensure_dir(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise bad_input("无法创建目录：%s (%s)" % (path, e.strerror or e))
    if not os.path.isdir(path):
        raise bad_input("不是目录：%s" % path)


def page_file_name(n):
    return "page-%03d.jpg" % n


# ---------------------------------------------------------------------------
# Methods

def m_ping(params):
    return {"pong": True, "version": VERSION, "pid": os.getpid()}


def m_rasterize_info(params):
    path = _param(params, "input", str)
    if is_pdf(path):
        doc = open_pdf(path)
        try:
            return {"pages": doc.page_count, "kind": "pdf"}
        finally:
            doc.close()
    img = open_image(path)
    return {"pages": _image_frames(img), "kind": "image"}


def m_rasterize(params):
    path = _param(params, "input", str)
    out_dir = _param(params, "outputDir", str)
    cap = _pixel_cap(params)
    max_pages = _param(params, "maxPages", int, required=False, default=0)
    _ensure_dir(out_dir)
    pages = []
    if is_pdf(path):
        doc = open_pdf(path)
        kind = "pdf"
        try:
            total = doc.page_count
            count = min(total, max_pages) if max_pages > 0 else total
            for i in range(count):
                img, dpi = _render_pdf_page(doc, i, cap)
                _save_jpeg(img, os.path.join(out_dir, page_file_name(i + 1)), dpi)
                pages.append({"index": i + 1, "file": page_file_name(i + 1),
                              "width": img.size[0], "height": img.size[1]})
        finally:
            doc.close()
    else:
        kind = "image"
        img = open_image(path)
        total = _image_frames(img)
        count = min(total, max_pages) if max_pages > 0 else total
        for i in range(count):
            try:
                img.seek(i)
            except EOFError:
                break
            frame = load_frame(img, cap)
            _save_jpeg(frame, os.path.join(out_dir, page_file_name(i + 1)), _frame_dpi(img, frame))
            pages.append({"index": i + 1, "file": page_file_name(i + 1),
                          "width": frame.size[0], "height": frame.size[1]})
    return {"kind": kind, "totalPages": total, "pages": len(pages), "files": pages}


def load_frame(img, cap):
    """The current frame of an opened image, decoded, upright, RGB and within the pixel cap."""
    pixels = img.size[0] * img.size[1]
    is_jpeg = (img.format or "").upper() == "JPEG"
    # Only JPEG can be decoded at a fraction of its size (down to an eighth
    # per side); anything else is decoded whole, so a header claiming an
    # absurd size is refused before it can take the machine's memory.
    limit = max(cap, MAX_DECODE_PIXELS) * (64 if is_jpeg else 1)
    if pixels > limit:
        raise bad_input("图像过大（%d × %d 像素），无法处理" % img.size)
    if is_jpeg and pixels > cap:
        scale = math.sqrt(cap / float(pixels))
        img.draft("RGB", (int(img.size[0] * scale) + 1, int(img.size[1] * scale) + 1))
    try:
        img.load()
        frame = _flatten_rgb(img)
    except Exception as e:
        raise bad_input("无法解码图像：%s" % _short(e))
    return _fit_pixels(frame, cap)


def _native_zoom(page):
    """A scanned page (one image covering it) renders at the scan's own resolution."""
    try:
        infos = page.get_image_info()
    except Exception:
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


def _render_pdf_page(doc, index, cap):
    """The page as an image, and the resolution it was rendered at."""
    try:
        page = doc.load_page(index)
        rect = page.rect
        zoom = _native_zoom(page) or PDF_DPI / 72.0
        area = max(1.0, rect.width * rect.height)
        if area * zoom * zoom > cap:
            zoom = math.sqrt(cap / area)
        # Also keep each side inside what JPEG can hold.
        zoom = min(zoom, 65000.0 / max(1.0, rect.width), 65000.0 / max(1.0, rect.height))
        pix = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csRGB, alpha=False)
        img = Image.frombytes("RGB", (pix.width, pix.height), pix.samples)
        # The pixmap's size is rounded up from the zoom: trim the overshoot.
        img = _fit_pixels(img, cap)
        return img, (img.size[0] * 72.0 / rect.width, img.size[1] * 72.0 / rect.height)
    except EngineError:
        raise
    except Exception as e:
        raise bad_input("无法渲染第 %d 页：%s" % (index + 1, _short(e)))


# ---------------------------------------------------------------------------
# Recognition engine: Tesseract's Tibetan model, loaded on first use into a
# few instances that read the lines of a page side by side.

def tessdata_dir():
    """KELSA_OCR_MODELS when it holds the Tibetan model, else the system's tessdata."""
    models = os.environ.get("KELSA_OCR_MODELS", "").strip()
    if models:
        for folder in (models, os.path.join(models, "tessdata")):
            if os.path.isfile(os.path.join(folder, "bod.traineddata")):
                return folder
    return None


def reader_count():
    """How many lines are read at once: the usable processors, at most four.

    Pages hold six to twenty lines; past four readers the gain is small and
    the rest of the desktop would feel it.
    """
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(4, cpus))


class Tesseract:
    """The loaded model and the readers that share a page's lines.

    Tesseract is safe across threads only with one API object per thread, and
    tesserocr lets go of the GIL while it recognises, so each reader thread
    borrows an instance of its own. Instances are made when first needed and
    kept for the life of the worker: the model is never loaded per page.
    """

    LANG = "bod"

    def __init__(self, readers=None):
        self.api = None  # the first instance; its loading decides availability
        self.model = None
        self.tesserocr = None
        self.readers = readers or reader_count()
        self._idle = []
        self._made = 0
        self._cond = threading.Condition()
        self._pool = None

    def _make_api(self):
        tesserocr = self.tesserocr
        kwargs = {"lang": self.LANG, "oem": tesserocr.OEM.LSTM_ONLY}
        folder = tessdata_dir()
        if folder:
            kwargs["path"] = os.path.join(folder, "")
        api = tesserocr.PyTessBaseAPI(**kwargs)
        # Scans seldom carry a usable resolution; without one Tesseract warns on every image.
        api.SetVariable("user_defined_dpi", "300")
        return api

    def load(self):
        """The first API, or an ENGINE_UNAVAILABLE error saying why not."""
        if self.api is not None:
            return self.api
        try:
            import tesserocr
        except Exception as e:
            raise EngineError("ENGINE_UNAVAILABLE", "本地识别引擎不可用：未安装 tesserocr（%s）" % _short(e))
        self.tesserocr = tesserocr
        folder = tessdata_dir()
        try:
            api = self._make_api()
        except Exception as e:
            where = folder or _default_tessdata(tesserocr)
            raise EngineError("ENGINE_UNAVAILABLE",
                              "本地识别引擎不可用：无法加载藏文模型 bod（%s）：%s" % (where, _short(e)))
        version = tesserocr.tesseract_version().split()[1] if tesserocr.tesseract_version() else ""
        self.model = ("tesseract %s bod" % version).strip()
        with self._cond:
            self.api = api
            self._idle.append(api)
            self._made = 1
        log("loaded Tesseract %s from %s (%d readers)"
            % (self.model, folder or _default_tessdata(tesserocr), self.readers))
        return api

    def status(self):
        try:
            self.load()
        except EngineError as e:
            return {"available": False, "reason": e.message}
        return {"available": True, "model": self.model}

    @contextlib.contextmanager
    def instance(self):
        """Borrow an idle instance, making one while fewer than `readers` exist."""
        self.load()
        with self._cond:
            while not self._idle and self._made >= self.readers:
                self._cond.wait()
            api = self._idle.pop() if self._idle else None
            if api is None:
                self._made += 1
        if api is None:
            try:
                api = self._make_api()
            except Exception as e:
                # Memory, most likely: go on with the instances there are.
                log("could not load another Tesseract instance: %s" % _short(e))
                with self._cond:
                    self._made -= 1
                    self.readers = max(1, self._made)
                    while not self._idle:
                        self._cond.wait()
                    api = self._idle.pop()
        try:
            yield api
        finally:
            with self._cond:
                self._idle.append(api)
                self._cond.notify()

    def map(self, fn, items):
        """fn over items in order, several at a time when there are readers for it."""
        items = list(items)
        self.load()  # here, so that a model that cannot load fails once, not per line
        if len(items) < 2 or self.readers < 2:
            return [fn(item) for item in items]
        if self._pool is None:
            self._pool = ThreadPoolExecutor(max_workers=self.readers, thread_name_prefix="reader")
        return list(self._pool.map(fn, items))

    # Tesseract's Tibetan model reads a line best when the band (vowel signs
    # above to subscripts below) is about this many pixels high; both much
    # larger and much smaller print lose accuracy, and a wide white margin
    # around a line can make it read nothing but noise.
    LINE_HEIGHT = 56
    # A second reading at a smaller scale rescues most lines the model
    # failed on; a third one, or re-reading lines it was only a little unsure
    # of, seldom wins (measured on worn leaves: re-reading below 0.5 at 64 and
    # then 48 bought under 0.1 point of error rate for half again the time).
    RETRY_HEIGHTS = (48,)
    RETRY_BELOW = 0.4

    def read_lines(self, images):
        """(text, confidence) of each line image, in order."""
        return self.map(self.read_line, images)

    def read_line(self, img):
        """Text and confidence (0..1) of one line image.

        The line is binarised on its own (Otsu over the band reads worn prints
        better than the page's threshold, plain gray or a local threshold). A
        line read with very low confidence is read again at another scale and
        the more confident reading wins: the model's failures on a line are
        often all-or-nothing and depend on the scale.
        """
        gray = img.convert("L")
        t = otsu(gray.histogram())
        binary = gray.point(lambda v: 0 if v <= t else 255)
        with self.instance() as api:
            best = self._read_scaled(api, binary, self.LINE_HEIGHT)
            for height in self.RETRY_HEIGHTS:
                if best[1] >= self.RETRY_BELOW:
                    break
                other = self._read_scaled(api, binary, height)
                if other[1] > best[1]:
                    best = other
        return best

    def _read_scaled(self, api, img, height):
        w, h = img.size
        if h < 1 or w < 1:
            return "", 0.0
        k = height / float(h)
        line = img.resize((max(1, int(round(w * k))), height), Image.LANCZOS)
        pad = max(2, height // 10)
        framed = Image.new("L", (line.size[0] + 2 * pad, height + 2 * pad), 255)
        framed.paste(line.convert("L"), (pad, pad))
        # These lines are dark on light by construction: Tesseract's second
        # reading of an inverted copy of every unsure line is time lost.
        api.SetVariable("invert_threshold", "0")
        return self._read_single_line(api, framed)

    def _read_single_line(self, api, img):
        api.SetPageSegMode(self.tesserocr.PSM.SINGLE_LINE)
        api.SetImage(img)
        text = api.GetUTF8Text() or ""
        conf = api.MeanTextConf()
        api.Clear()
        return clean_text(text), _score(conf)

    def find_text_lines(self, img):
        """Tesseract's page layout: [(binary line image, (x0, y0, x1, y1), block)] in reading order."""
        t = self.tesserocr
        with self.instance() as api:
            api.SetPageSegMode(t.PSM.AUTO)
            api.SetImage(img)
            found = api.GetComponentImages(t.RIL.TEXTLINE, True) or []
            api.Clear()
        lines = []
        for image, box, block, _ in found:
            x, y, w, h = box["x"], box["y"], box["w"], box["h"]
            if w > 0 and h > 0:
                lines.append((image, (x, y, x + w, y + h), block))
        return lines

    # White around a line that Tesseract's layout cut out tightly: without it
    # marks touching the edge are read badly.
    DOCUMENT_LINE_MARGIN = 10

    def read_document_line(self, img):
        """One line of a page as Tesseract's layout cut it out (already binarised)."""
        m = self.DOCUMENT_LINE_MARGIN
        framed = Image.new("L", (img.size[0] + 2 * m, img.size[1] + 2 * m), 255)
        framed.paste(img.convert("L"), (m, m))
        with self.instance() as api:
            # A light-on-dark heading inside a dark-on-light page is only read
            # by trying the line inverted.
            api.SetVariable("invert_threshold", "0.7")
            return self._read_single_line(api, framed)

    def read_blocks(self, img):
        """Paragraphs of a whole page: Tesseract's layout finds the lines, read side by side."""
        return group_paragraphs(self.read_document(img))

    def read_document(self, img):
        """Lines of a whole page as Tesseract's layout finds them: [{"box", "block", "text", "score"}]."""
        found = self.find_text_lines(img)
        readings = self.map(self.read_document_line, [image for image, _, _ in found])
        return [{"box": box, "block": block, "text": text, "score": score}
                for (_, box, block), (text, score) in zip(found, readings)]

    def read_page_whole(self, path=None, img=None):
        """The page read whole as the plain `tesseract IMG stdout` command reads it.

        Tesseract binarises and lays out the page itself and reads each line
        in its context. Given the file (path), it reads it as the command
        does, guessing the resolution from the print where the file gives
        none; given an image (img), at the resolution the line readings
        assume. Returns [(text, score, (x0, y0, x1, y1))] per text line in
        the page's pixels, in reading order.
        """
        t = self.tesserocr
        out = []
        with self.instance() as api:
            api.SetPageSegMode(t.PSM.AUTO)
            # As the command does: a light-on-dark line is tried inverted.
            api.SetVariable("invert_threshold", "0.7")
            if path is not None:
                api.SetVariable("user_defined_dpi", "0")
                api.SetImageFile(path)
            else:
                api.SetImage(img)
            try:
                api.Recognize()
                it = api.GetIterator()
                if it is not None:
                    level = t.RIL.TEXTLINE
                    for r in t.iterate_level(it, level):
                        box = r.BoundingBox(level)
                        if not box:
                            continue
                        text = clean_text(r.GetUTF8Text(level) or "")
                        if text:
                            out.append((text, _score(r.Confidence(level)), tuple(box)))
            finally:
                api.Clear()
                api.SetVariable("user_defined_dpi", "300")
        return out

    def read_regions(self, regions):
        """Each region image laid out by Tesseract and its lines read one by one, side by side.

        Returns, per region, [(text, score, (x0, y0, x1, y1))] for its text
        lines in the region's pixels. Tesseract's own binarisation and line
        finding on a region now and then succeed where a band cut out by
        projection failed (blur, a rule or a blotch in the band). Its lines
        are read like every other line, so that their confidence can be set
        against the band's own reading.
        """
        found = self.map(self.find_text_lines, regions)
        flat = [(n, image, box) for n, lines in enumerate(found) for image, box, _ in lines]
        readings = self.map(self.read_document_line, [image for _, image, _ in flat])
        out = [[] for _ in regions]
        for (n, _, box), (text, score) in zip(flat, readings):
            if text:
                out[n].append((text, score, box))
        return out


def group_paragraphs(lines):
    """Lines of a page ({"box", "block", "text", "score"}) grouped into paragraphs.

    Within one layout block a paragraph ends at a gap clearly wider than the
    page's usual one and at a marked change of line height (a heading over
    its text). In blocks whose lines mostly start at the left edge (flush or
    ragged-right prose, not centred verse) it also starts at a line indented
    from that edge, and after a line that left room for the first syllable
    of the next one, which the printer would otherwise have put there.
    Lines read as nothing are dropped but still close the gap they stand in.
    Returns [{"text", "box", "score", "lineCount", "lineHeight"}] in reading order.
    """
    if not any(l["text"] for l in lines):
        return []
    unit = max(1, _median([l["box"][3] - l["box"][1] for l in lines if l["text"]]))
    usual_gap = _median([b["box"][1] - a["box"][3] for a, b in zip(lines, lines[1:])
                         if a["block"] == b["block"] and b["box"][1] >= a["box"][1]])
    lines = _join_continued_blocks(lines, usual_gap, unit)
    # How far down the lines above each line reach within its block; a line
    # read as nothing still fills its place and opens no gap.
    bottoms = []
    for n, l in enumerate(lines):
        before = lines[n - 1] if n else None
        if before is None or before["block"] != l["block"]:
            bottoms.append(None)
        else:
            bottoms.append(max(before["box"][3], bottoms[-1] or 0))
    read = [(l, bottom) for l, bottom in zip(lines, bottoms) if l["text"]]
    lines = [l for l, _ in read]
    edges = {}
    for l in lines:
        x0, _, x1, _ = l["box"]
        left, right = edges.get(l["block"], (x0, x1))
        edges[l["block"]] = (min(left, x0), max(right, x1))
    aligned = {}
    for block, (left, _) in edges.items():
        starts = [l["box"][0] for l in lines if l["block"] == block]
        aligned[block] = sum(1 for x0 in starts if x0 <= left + 0.5 * unit) * 2 > len(starts)

    def starts_paragraph(prev, line, bottom):
        if prev is None or prev["block"] != line["block"]:
            return True
        left, right = edges[line["block"]]
        h0 = prev["box"][3] - prev["box"][1]
        h1 = line["box"][3] - line["box"][1]
        if line["box"][1] - bottom > usual_gap + 0.5 * unit:
            return True
        if max(h0, h1) > 1.45 * max(1, min(h0, h1)):
            return True
        if aligned[line["block"]]:
            if line["box"][0] > left + 0.8 * unit:
                return True
            if right - prev["box"][2] > _first_syllable_width(line) + 0.5 * unit:
                return True
        return False

    paragraphs = []
    prev = None
    for line, bottom in read:
        if starts_paragraph(prev, line, bottom):
            paragraphs.append([])
        paragraphs[-1].append(line)
        prev = line
    blocks = []
    for members in paragraphs:
        boxes = [l["box"] for l in members]
        blocks.append({
            "text": "\n".join(l["text"] for l in members),
            "box": (min(b[0] for b in boxes), min(b[1] for b in boxes),
                    max(b[2] for b in boxes), max(b[3] for b in boxes)),
            "score": round(sum(l["score"] for l in members) / len(members), 4),
            "lineCount": len(members),
            "lineHeight": _median([b[3] - b[1] for b in boxes]),
        })
    return blocks


def _join_continued_blocks(lines, usual_gap, unit):
    """Lines with the block of the line above when they carry on its column.

    Tesseract's layout now and then makes a block of a single line, most
    often the short last line of a paragraph: right below the line before it,
    at the usual spacing and the same left edge, it still belongs with it.
    """
    out = []
    left = None
    for line in lines:
        prev = out[-1] if out else None
        if prev is not None and line["block"] != prev["block"]:
            gap = line["box"][1] - prev["box"][3]
            if 0 <= gap <= usual_gap + 0.5 * unit and abs(line["box"][0] - left) <= 0.5 * unit:
                line = dict(line, block=prev["block"])
        if prev is None or line["block"] != prev["block"]:
            left = line["box"][0]
        else:
            left = min(left, line["box"][0])
        out.append(line)
    return out


_SYLLABLE_ENDS = "\u0f0b\u0f0d\u0f0e "


def _first_syllable_width(line):
    """About how wide the line's first syllable is printed, from its share of the text."""
    text = line["text"]
    # Leading shads and spaces belong to the syllable after them.
    start = 0
    while start < len(text) and text[start] in _SYLLABLE_ENDS:
        start += 1
    cut = len(text)
    for mark in _SYLLABLE_ENDS:
        at = text.find(mark, start)
        if at >= 0:
            cut = min(cut, at + 1)
    return (line["box"][2] - line["box"][0]) * cut / float(len(text))


def _median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0


def _default_tessdata(tesserocr):
    try:
        return tesserocr.get_languages()[0]
    except Exception:
        return "tessdata"


def _score(conf):
    try:
        conf = float(conf)
    except (TypeError, ValueError):
        return 0.0
    if not math.isfinite(conf) or conf < 0:
        return 0.0
    return round(min(conf, 100.0) / 100.0, 4)


def _is_tibetan(ch):
    return "\u0f00" <= ch <= "\u0fff"


def _is_mark(ch):
    """Punctuation or symbol outside the Tibetan block: what specks get read as."""
    return not _is_tibetan(ch) and unicodedata.category(ch)[0] in "PS"


_SHAD_LOOKALIKES = re.compile(r"[|\[\]¦]+")


def clean_text(text):
    """One recognised line: no line breaks, runs of spaces folded.

    On a Tibetan line, bars and brackets are worn shads, and other Latin
    punctuation standing alone or hanging at either end is dirt on the page
    read as a mark ('.', '"', '-', ':'), so it goes.
    """
    letters = [c for c in text if not c.isspace()]
    if letters and sum(1 for c in letters if _is_tibetan(c)) * 2 > len(letters):
        # A worn shad comes out as a bar or a bracket (or a run of them).
        text = _SHAD_LOOKALIKES.sub("\u0f0d", text)
        words = text.split()
        words = [w for w in words if not all(_is_mark(c) for c in w)]
        line = " ".join(words)
        start, end = 0, len(line)
        while start < end and (_is_mark(line[start]) or line[start] == " "):
            start += 1
        while end > start and (_is_mark(line[end - 1]) or line[end - 1] == " "):
            end -= 1
        return line[start:end]
    return " ".join(text.split())


ENGINE = Tesseract()


def m_ocr_status(params):
    return {"local": ENGINE.status()}


# ---------------------------------------------------------------------------
# Page analysis for woodblock leaves: illumination, binarisation, skew, frame,
# line bands. Pillow only: every step is a whole-image operation in C, and
# Python loops run over profiles (one number per row or column), never pixels.

def normalise_light(gray):
    """Divides out the paper's uneven brightness: paper becomes white, ink stays dark."""
    w, h = gray.size
    f = 8
    small = gray.resize((max(1, w // f), max(1, h // f)), Image.BOX)
    bg = small.filter(ImageFilter.MaxFilter(5)).filter(ImageFilter.GaussianBlur(3)).resize((w, h), Image.BILINEAR)
    return ImageMath.eval("convert(float(a)*255.0/(float(b)+1.0), 'L')", a=gray, b=bg)


# Mean difference between a page and its median-filtered copy above which
# the paper's grain is taken for noise: on clean print only stroke edges
# differ (about 2), on grainy paper every pixel does. Below it the filter
# costs more in thin strokes and tshegs than the grain does.
GRAIN = 15.0


def grain(gray):
    """How grainy a page is: mean absolute difference to its 3 × 3 median."""
    small = _fit_pixels(gray, 2_000_000)
    return ImageStat.Stat(ImageChops.difference(small, small.filter(ImageFilter.MedianFilter(3)))).mean[0]


def denoise(gray):
    """A grainy page median-filtered: the grain otherwise binarises into specks
    that drown the line profile and Tesseract's layout alike."""
    if grain(gray) <= GRAIN:
        return gray
    return gray.filter(ImageFilter.MedianFilter(3))


def otsu(hist):
    total = sum(hist)
    if total == 0:
        return 128
    sum_all = sum(i * v for i, v in enumerate(hist))
    w0 = 0
    sum0 = 0.0
    best, best_t = -1.0, 128
    for t in range(256):
        w0 += hist[t]
        if w0 == 0:
            continue
        w1 = total - w0
        if w1 == 0:
            break
        sum0 += t * hist[t]
        m0 = sum0 / w0
        m1 = (sum_all - sum0) / w1
        between = w0 * w1 * (m0 - m1) ** 2
        if between > best:
            best, best_t = between, t
    return best_t


def ink_mask(norm):
    """Ink as 255, paper as 0."""
    t = otsu(norm.histogram())
    # Faint paper texture never reaches a threshold this close to white.
    t = min(t, 200)
    return norm.point(lambda v: 255 if v <= t else 0)


# Long straight rules (a frame ruled around the text, a line across the
# page): runs of boxes this many pixels wide that are all ink, over at least
# this share of the page's width or height. A line of text is never inked
# solid that far: its headline breaks at every syllable's tsheg.
RULE_BOX = 8
RULE_SPAN = 0.25


def _rule_runs(mask, span):
    """Rows of mask (ink 255) holding a solid run of at least span pixels: {row: [(x0, x1)]}."""
    w, h = mask.size
    cells = max(1, w // RULE_BOX)
    boxes = mask.resize((cells, h), Image.BOX)
    data = boxes.tobytes()
    need = max(2, int(span / (w / float(cells))))
    found = {}
    for y in range(h):
        row = data[y * cells:(y + 1) * cells]
        if row.count(255) < need:
            continue
        start = None
        for x in range(cells + 1):
            solid = x < cells and row[x] >= 240
            if solid and start is None:
                start = x
            elif not solid and start is not None:
                if x - start >= need:
                    found.setdefault(y, []).append((start, x))
                start = None
    # The boxes at either end hold the rule's last pixels (a frame's corners) too.
    k = w / float(cells)
    return {y: [(max(0, int((a - 1) * k)), min(w - 1, int(math.ceil((b + 1) * k)))) for a, b in runs]
            for y, runs in found.items()}


def erase_long_rules(gray):
    """gray with long horizontal and vertical rules painted over in its paper's white.

    Tesseract's page layout takes a ruled frame for a picture, or reads its
    sides as shad marks and runs text lines into it; the text stays.
    """
    mask = ink_mask(gray)
    w, h = gray.size
    rows = _rule_runs(mask, RULE_SPAN * w)
    cols = _rule_runs(mask.transpose(Image.TRANSPOSE), RULE_SPAN * h)
    if not rows and not cols:
        return gray
    out = gray.copy()
    draw = ImageDraw.Draw(out)
    for y, runs in rows.items():
        for x0, x1 in runs:
            draw.line((x0, y, x1, y), fill=255)
    for x, runs in cols.items():
        for y0, y1 in runs:
            draw.line((x, y0, x, y1), fill=255)
    return out


def row_profile(mask):
    """Fraction of ink per row, 0..1."""
    w, h = mask.size
    return [v / 255.0 for v in mask.resize((1, h), Image.BOX).getdata()]


def col_profile(mask):
    w, h = mask.size
    return [v / 255.0 for v in mask.resize((w, 1), Image.BOX).getdata()]


def smooth(profile, radius):
    if radius < 1 or not profile:
        return list(profile)
    n = len(profile)
    acc = [0.0]
    for v in profile:
        acc.append(acc[-1] + v)
    out = []
    for i in range(n):
        a = max(0, i - radius)
        b = min(n, i + radius + 1)
        out.append((acc[b] - acc[a]) / (b - a))
    return out


def estimate_skew(mask, limit=3.0):
    """Angle (degrees) that makes the text rows sharpest in the row profile."""
    w, h = mask.size
    scale = min(1.0, 1200.0 / max(w, h))
    small = mask.resize((max(1, int(w * scale)), max(1, int(h * scale))), Image.BOX)

    def sharpness(angle):
        # Only row sums are compared: nearest-neighbour rotation picks the same
        # angle as bilinear on tilted leaves and costs a quarter as much.
        rot = small.rotate(angle, resample=Image.NEAREST, fillcolor=0)
        prof = rot.resize((1, rot.size[1]), Image.BOX).getdata()
        return sum(float(v) * v for v in prof)

    best = (sharpness(0.0), 0.0)
    step = 0.5
    a = -limit
    while a <= limit + 1e-9:
        if abs(a) > 1e-9:
            best = max(best, (sharpness(a), a))
        a += step
    centre = best[1]
    for k in range(-4, 5):
        a = centre + k * 0.125
        if abs(a) <= limit:
            best = max(best, (sharpness(a), a))
    return best[1]


def _runs(flags):
    """(start, end) pairs of consecutive True entries, end exclusive."""
    runs = []
    start = None
    for i, f in enumerate(flags):
        if f and start is None:
            start = i
        elif not f and start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(flags)))
    return runs


def find_frame(mask):
    """The text area inside a pecha's ruled frame, or the ink's extent without one.

    The vertical rules are the reliable sign of a frame: no column of text is
    inked over most of the page's height, while a dense headline row of a
    long line can look much like a horizontal rule. So the frame's sides come
    from the vertical rules, its top and bottom from their span, and the
    horizontal rules (single or double) are stepped over from there.
    Returns (x0, y0, x1, y1, ruled) with x1, y1 exclusive.
    """
    w, h = mask.size
    cols = col_profile(mask)
    thin_w = max(3, w // 60)
    vrules = [r for r in _runs([v > 0.5 for v in cols]) if r[1] - r[0] <= thin_w]
    left = [r for r in vrules if r[1] <= w * 0.3]
    right = [r for r in vrules if r[0] >= w * 0.7]
    if not left or not right:
        x0, y0, x1, y1 = ink_extent(mask)
        return (x0, y0, x1, y1, False)
    outer = min(left)
    strip = row_profile(mask.crop((outer[0], 0, outer[1], h)))
    # Worn rules are broken here and there: bridge short breaks.
    spans = _runs(_close_gaps([v > 0.4 for v in strip], max(3, h // 12)))
    if not spans:
        x0, y0, x1, y1 = ink_extent(mask)
        return (x0, y0, x1, y1, False)
    top, bottom = max(spans, key=lambda r: r[1] - r[0])
    x0 = max(r[1] for r in left)
    x1 = min(r[0] for r in right)
    if x1 - x0 < w * 0.2 or bottom - top < h * 0.2:
        x0, y0, x1, y1 = ink_extent(mask)
        return (x0, y0, x1, y1, False)
    rows = row_profile(mask.crop((x0, 0, x1, h)))
    gap = max(3, h // 40)
    reach = max(gap, (bottom - top) // 8)
    y0 = _past_rules(rows, top, 1, gap, reach)
    y1 = _past_rules(rows, bottom - 1, -1, gap, reach) + 1
    if y1 - y0 < h * 0.1:
        y0, y1 = top, bottom
    return (x0, y0, x1, y1, True)


def _close_gaps(flags, gap):
    out = list(flags)
    runs = _runs(flags)
    for (a0, a1), (b0, b1) in zip(runs, runs[1:]):
        if b0 - a1 <= gap:
            for i in range(a1, b0):
                out[i] = True
    return out


def _past_rules(rows, start, direction, gap, reach):
    """From the frame's edge inwards past its rules and the thin gaps between them.

    The rules' span may begin a little outside them (specks beside a rule),
    so the first rule row is looked for within reach of the edge.
    """
    n = len(rows)
    i = start
    while 0 <= i < n and abs(i - start) <= reach and rows[i] <= RULE_DENSITY:
        i += direction
    if not (0 <= i < n) or rows[i] <= RULE_DENSITY:
        return max(0, min(n - 1, start))
    # The rules of one frame are inked alike; a text line's headline beside
    # them is dense too, but far less than a rule drawn across the frame.
    peak = i
    while 0 <= peak + direction < n and rows[peak + direction] > RULE_DENSITY:
        peak += direction
    rule = max(RULE_DENSITY, RULE_LIKENESS * max(rows[min(i, peak):max(i, peak) + 1]))
    last_dense = i
    while 0 <= i < n:
        if rows[i] > rule:
            last_dense = i
        elif abs(i - last_dense) > gap:
            break
        i += direction
    return max(0, min(n - 1, last_dense + direction))


def ink_extent(mask, rows=None, cols=None):
    """Bounding box of the ink, ignoring sparse specks at the edges."""
    w, h = mask.size
    rows = rows if rows is not None else row_profile(mask)
    cols = cols if cols is not None else col_profile(mask)
    ys = [i for i, v in enumerate(smooth(rows, 2)) if v > 0.004]
    xs = [i for i, v in enumerate(smooth(cols, 2)) if v > 0.004]
    if not xs or not ys:
        return (0, 0, w, h)
    return (xs[0], ys[0], xs[-1] + 1, ys[-1] + 1)


def line_pitch(profile):
    """Distance between text lines, from the profile's autocorrelation."""
    n = len(profile)
    if n < 8:
        return None
    step = max(1, n // 400)
    p = [sum(profile[i:i + step]) / step for i in range(0, n - step + 1, step)]
    m = sum(p) / len(p)
    d = [v - m for v in p]
    var = sum(v * v for v in d)
    if var <= 0:
        return None
    corr = []
    for lag in range(len(d) // 2 + 1):
        corr.append(sum(d[i] * d[i + lag] for i in range(len(d) - lag)) / var)
    # The first clear maximum after the central peak has fallen away.
    lag = 1
    while lag < len(corr) - 1 and corr[lag] > 0.0:
        lag += 1
    best, best_lag = 0.15, None
    for k in range(lag, len(corr) - 1):
        if corr[k] > best and corr[k] >= corr[k - 1] and corr[k] >= corr[k + 1]:
            best, best_lag = corr[k], k
            # Stop at the first good peak: later ones are its multiples.
            if corr[k] > 0.3:
                break
    return best_lag * step if best_lag else None


def erase_rules(rows):
    """Rows of horizontal rules set to zero: the frame's own, or those between two leaves.

    A rule is a thin run of dense rows with little ink on either side; a
    text line's headline is as dense, but the letters hang below it.
    """
    out = list(rows)
    n = len(rows)
    for a, b in _runs([v > RULE_DENSITY for v in rows]):
        if b - a > max(3, n // 30):
            continue
        above = rows[max(0, a - 8):max(0, a - 2)]
        below = rows[min(n, b + 2):min(n, b + 8)]
        quiet = lambda seg: not seg or sum(seg) / len(seg) < 0.15  # noqa: E731
        if quiet(above) and quiet(below):
            for i in range(max(0, a - 2), min(n, b + 2)):
                out[i] = 0.0
    return out


def find_bands(mask, frame):
    """Line bands (top, bottom) inside the frame, in frame coordinates' y."""
    x0, y0, x1, y1, _ = frame
    region = mask.crop((x0, y0, x1, y1))
    prof = erase_rules(row_profile(region))
    n = len(prof)
    if n == 0 or max(prof) < 0.01:
        return [], None
    pitch = line_pitch(smooth(prof, 1))
    if not pitch or pitch < 8:
        pitch = None
    sm = smooth(prof, max(1, (pitch or 24) // 16))
    peak_max = max(sm)
    bands = []
    if pitch:
        # Headlines: the strongest rows at least ~0.6 pitch apart.
        order = sorted(range(n), key=lambda i: -sm[i])
        peaks = []
        for i in order:
            if sm[i] < peak_max * 0.25:
                break
            if all(abs(i - p) >= pitch * 0.6 for p in peaks):
                peaks.append(i)
        peaks.sort()
        cuts = []
        for a, b in zip(peaks, peaks[1:]):
            lo = a + int(pitch * 0.3)
            hi = max(lo + 1, b - int(pitch * 0.12))
            seg = range(lo, min(hi, n))
            cuts.append(min(seg, key=lambda i: sm[i]) if len(seg) else (a + b) // 2)
        quiet = peak_max * 0.02
        for k, p in enumerate(peaks):
            top = cuts[k - 1] if k > 0 else _walk(sm, p, -1, int(pitch * 0.55), quiet)
            bottom = cuts[k] if k < len(cuts) else _walk(sm, p, 1, int(pitch * 0.95), quiet)
            bands.append((top, bottom))
    else:
        quiet = peak_max * 0.05
        bands = _runs([v > quiet for v in sm])
    # Drop slivers: rules, specks, stray vowel marks.
    heights = sorted(b - a for a, b in bands)
    if heights:
        median = heights[len(heights) // 2]
        bands = [(a, b) for a, b in bands if b - a >= median * 0.35]
    return [(a + y0, b + y0) for a, b in bands], pitch


def _walk(profile, start, direction, limit, quiet):
    """From a headline outwards until the profile goes quiet or the limit is reached."""
    i = start
    n = len(profile)
    steps = 0
    while 0 < i < n - 1 and steps < limit:
        if profile[i] <= quiet:
            break
        i += direction
        steps += 1
    return max(0, min(n, i + (1 if direction > 0 else 0)))


def upright_contrast(gray):
    """Dark ink on light ground: light text on a dark ground (a screenshot, a
    negative) is inverted. The ground is the bulk of the pixels, so the median
    sits close to the ground's side of the histogram."""
    hist = gray.histogram()
    total = float(sum(hist)) or 1.0

    def percentile(q):
        acc = 0
        for v, n in enumerate(hist):
            acc += n
            if acc >= q * total:
                return v
        return 255

    p5, median, p95 = percentile(0.05), percentile(0.5), percentile(0.95)
    if p95 - median > 2 * (median - p5) and p95 - p5 > 40:
        return ImageOps.invert(gray)
    return gray


def content_box(gray):
    """The leaf inside a dark scanner background: trims near-black edge rows and columns.

    Returns (x0, y0, x1, y1) in gray's pixels; the whole image when there is
    no dark surround. Only runs that touch the image's edge and are far darker
    on average than the paper count: no column of text is that dark.
    """
    w, h = gray.size

    def trim(means, size):
        paper = sorted(means)[int(len(means) * 0.9)]
        dark = [v < paper * 0.45 for v in means]
        a = 0
        while a < size and dark[a]:
            a += 1
        b = size
        while b > a and dark[b - 1]:
            b -= 1
        if b - a < size * 0.3:
            return 0, size
        # A few pixels more: the blurred edge of the leaf.
        edge = max(2, size // 200)
        return (min(a + edge, b) if a else 0), (max(b - edge, a) if b < size else size)

    x0, x1 = trim(list(gray.resize((w, 1), Image.BOX).getdata()), w)
    y0, y1 = trim(list(gray.resize((1, h), Image.BOX).getdata()), h)
    return (x0, y0, x1, y1)


class Layout:
    """The analysed page: deskewed images, frame and line boxes."""

    def __init__(self, img, max_pixels=DEFAULT_MAX_PAGE_PIXELS):
        self.page_width, self.page_height = img.size
        # Lines are read at a few dozen pixels high: analysing a 100-megapixel
        # scan at full size would only cost memory and time.
        img = _fit_pixels(img, min(max_pixels, ANALYSIS_PIXELS))
        self.width, self.height = img.size
        self.scale = self.page_width / float(self.width)
        gray = img.convert("L")
        # Work inside the leaf only; boxes are shifted back by the offset.
        box = content_box(gray)
        self.offset = box[:2]
        gray = denoise(upright_contrast(gray.crop(box)))
        self.width, self.height = gray.size
        norm = normalise_light(gray)
        mask = ink_mask(norm)
        angle = estimate_skew(mask)
        if abs(angle) >= 0.1:
            norm = norm.rotate(angle, resample=Image.BICUBIC, fillcolor=255)
            mask = ink_mask(norm)
        self.angle = angle
        self.norm = norm
        self.mask = mask
        self.frame = find_frame(mask)
        bands, self.pitch = find_bands(mask, self.frame)
        self.lines = []
        fx0, _, fx1, _, _ = self.frame
        for top, bottom in bands:
            band = mask.crop((fx0, top, fx1, bottom))
            cols = smooth(col_profile(band), 3)
            xs = [i for i, v in enumerate(cols) if v > 0.01]
            if not xs:
                continue
            pad = max(4, (bottom - top) // 6)
            # Never past the frame: its rules read as shad marks.
            box = (max(fx0, fx0 + xs[0] - pad), max(0, top), min(fx1, fx0 + xs[-1] + 1 + pad),
                   min(self.height, bottom))
            self.lines.append(box)

    def crop(self, box):
        """One line image: the band of the normalised, deskewed page."""
        return self.norm.crop(box)

    def page_box(self, box):
        """A box of the deskewed image as an upright box of the original page."""
        x0, y0, x1, y1 = box
        k = self.scale
        ox, oy = self.offset
        if abs(self.angle) < 0.1:
            return _bbox((x0 + ox) * k, (y0 + oy) * k, (x1 + ox) * k, (y1 + oy) * k,
                         self.page_width, self.page_height)
        cx, cy = self.width / 2.0, self.height / 2.0
        # Image.rotate(angle) took (x, y) to (cx + dx cos a + dy sin a,
        # cy - dx sin a + dy cos a), y pointing down; this is its inverse.
        a = math.radians(self.angle)
        cos_a, sin_a = math.cos(a), math.sin(a)
        xs, ys = [], []
        for x, y in ((x0, y0), (x1, y0), (x0, y1), (x1, y1)):
            dx, dy = x - cx, y - cy
            xs.append(cx + dx * cos_a - dy * sin_a)
            ys.append(cy + dx * sin_a + dy * cos_a)
        return _bbox((min(xs) + ox) * k, (min(ys) + oy) * k, (max(xs) + ox) * k, (max(ys) + oy) * k,
                     self.page_width, self.page_height)

    def dimensions(self):
        return {"width": self.page_width, "height": self.page_height}

    def frame_box(self):
        x0, y0, x1, y1, _ = self.frame
        return self.page_box((x0, y0, x1, y1))


def _bbox(x0, y0, x1, y1, w, h):
    x0 = max(0, min(w, int(round(x0))))
    y0 = max(0, min(h, int(round(y0))))
    x1 = max(x0, min(w, int(round(x1))))
    y1 = max(y0, min(h, int(round(y1))))
    return {"x": x0, "y": y0, "w": x1 - x0, "h": y1 - y0}


# ---------------------------------------------------------------------------
# Page methods

CROP_NAME = re.compile(r"^line-[0-9]{3,6}\.png$")


class _LayoutCache:
    """The last analysed page, so "ocr.page" right after "layout.auto" skips the analysis."""

    def __init__(self):
        self.key = None
        self.layout = None

    @staticmethod
    def _key(path, cap):
        try:
            st = os.stat(path)
        except OSError:
            return None
        return (os.path.abspath(path), st.st_mtime_ns, st.st_size, st.st_ino, cap)

    def get(self, path, cap):
        key = self._key(path, cap)
        if key is not None and key == self.key:
            return self.layout
        layout = Layout(load_page_image(path, cap), cap)
        self.key = self._key(path, cap)
        self.layout = layout
        return layout


LAYOUTS = _LayoutCache()


def m_layout_auto(params):
    path = _param(params, "image", str)
    out_dir = _param(params, "outDir", str, required=False)
    page_index = _param(params, "pageIndex", int, required=False, default=1)
    cap = _pixel_cap(params)
    layout = LAYOUTS.get(path, cap)
    if out_dir:
        _ensure_dir(out_dir)
    lines = []
    for n, box in enumerate(layout.lines, 1):
        entry = {"id": "l%d" % n, "bbox": layout.page_box(box), "region": list(box)}
        if out_dir:
            name = "line-%03d.png" % n
            # Crops live only until "ocr.page" reads them: fast compression
            # beats small files here (lossless either way).
            layout.crop(box).save(os.path.join(out_dir, name), compress_level=1)
            entry["crop"] = name
        lines.append(entry)
    return {
        "pageIndex": page_index,
        "method": "projection",
        "dimensions": layout.dimensions(),
        "frame": layout.frame_box(),
        "ruled": layout.frame[4],
        "skew": round(layout.angle, 3),
        "pitch": layout.pitch,
        "maxPagePixels": cap,
        "lines": lines,
    }


def _layout_lines(layout_param):
    if isinstance(layout_param, dict) and isinstance(layout_param.get("lines"), list):
        return [l for l in layout_param["lines"] if isinstance(l, dict)]
    return None


def m_ocr_page(params):
    path = _param(params, "image", str)
    crops_dir = _param(params, "cropsDir", str, required=False)
    page_index = _param(params, "pageIndex", int, required=False, default=1)
    given = _layout_lines(params.get("layout") if isinstance(params, dict) else None)
    cap = DEFAULT_MAX_PAGE_PIXELS
    if isinstance(params, dict) and isinstance(params.get("layout"), dict):
        cap = _pixel_cap(params["layout"])
    ENGINE.load()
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
        dims = _image_dimensions(path)
    lines = _read_items(items, lambda: layout or LAYOUTS.get(path, cap))
    method = "lines"
    if not lines and not items and _has_ink(layout):
        # No line bands found on a page with ink: let Tesseract lay it out.
        lines = _document_lines(layout.norm, layout)
        method = "page"
    elif _unsure_page(lines) and (items or _has_ink(layout)) and not _is_leaf(dims["width"], dims["height"]):
        # A woodblock leaf is not read whole: Tesseract's page layout, made
        # for books, reads its long lines far worse than the line finding
        # does, clean (7 % of the characters wrong against 1 %) or worn.
        whole = _read_whole(path, cap, dims["width"], dims["height"])
        lines = [{k: l[k] for k in ("id", "text", "bbox", "score")}
                 for l in _merge_whole(lines, whole, dims["width"], dims["height"])]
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


# A line read with less confidence than this is read again as part of its
# region, by Tesseract's own layout, and takes the region's reading only when
# that is surer by a clear margin. Clean print reads at 0.6 to 0.9 and worn
# woodblock lines that read well at 0.37 to 0.7: re-reading those doubled a
# worn leaf's time and changed no character.
UNSURE = 0.35
REGION_MARGIN = 0.1
# Least confidence of a line found in a region for it to count at all.
REGION_FLOOR = 0.5


def _read_items(items, get_layout):
    """Reads line images; unsure lines are read again whole with their region.

    Returns the page's lines ({"id", "text", "bbox", "score"}) that hold text.
    """
    readings = ENGINE.read_lines([item["image"] for item in items])
    entries = [dict(id=item["id"], bbox=item["bbox"], region=item["region"], text=text, score=score)
               for item, (text, score) in zip(items, readings)]
    if any(e["region"] for e in entries) and any(_unsure(e, None) for e in entries):
        layout = get_layout()
        if any(_unsure(e, layout.pitch) for e in entries):
            entries = _reread_unsure(layout, entries)
    return [{"id": e["id"], "text": e["text"], "bbox": e["bbox"], "score": e["score"]}
            for e in entries if e["text"]]


def _unsure(entry, pitch):
    """A line to read again: read with little confidence, or a band as tall as
    two lines (blur or long descenders ran two lines into one band)."""
    region = entry["region"]
    if not region:
        return False
    if entry["score"] < UNSURE:
        return True
    return pitch is not None and region[3] - region[1] > 1.6 * pitch


def _reread_unsure(layout, entries):
    """Runs of unsure lines read again as one region each; per band the more confident reading wins.

    A region spans its bands from halfway to the band above to halfway to
    the band below, across the text area. Each text line Tesseract finds in
    it goes to the band its middle lies in; the lines of one band that lie
    side by side make one row (of pieces overlapping each other the surer
    stays), and a band may hold several rows when it had run lines
    together. A band takes the region's rows when they are surer by a
    margin and say more. Returns the new list of entries.
    """
    pitch = layout.pitch
    x0, _, x1, _, _ = layout.frame
    runs = []
    for i, e in enumerate(entries):
        if _unsure(e, pitch):
            if runs and runs[-1][-1] == i - 1:
                runs[-1].append(i)
            else:
                runs.append([i])
    boxes = []
    for run in runs:
        first, last = entries[run[0]]["region"], entries[run[-1]]["region"]
        above = entries[run[0] - 1]["region"] if run[0] > 0 else None
        below = entries[run[-1] + 1]["region"] if run[-1] + 1 < len(entries) else None
        top = (above[3] + first[1]) // 2 if above and above[3] < first[1] else first[1]
        bottom = (last[3] + below[1]) // 2 if below and below[1] > last[3] else last[3]
        pad = max(4, (pitch or (last[3] - last[1])) // 3)
        boxes.append((max(0, min(x0, first[0]) - pad), max(0, top - pad),
                      min(layout.norm.size[0], max(x1, last[2]) + pad), min(layout.norm.size[1], bottom + pad)))
    found = ENGINE.read_regions([layout.norm.crop(box) for box in boxes])
    replaced = {}
    for run, box, region_lines in zip(runs, boxes, found):
        pieces = {i: [] for i in run}
        for text, score, (rx0, ry0, rx1, ry1) in region_lines:
            if score < REGION_FLOOR:
                continue  # specks and stains the region's layout took for a line
            top, bottom = ry0 + box[1], ry1 + box[1]
            middle = (top + bottom) / 2.0
            for i in run:
                r = entries[i]["region"]
                # Not a sliver: a row of specks or a neighbour's vowel signs
                # are no reading of a line.
                tall = 0.5 * min(r[3] - r[1], pitch or (r[3] - r[1]))
                if r[1] <= middle < r[3] and bottom - top >= tall:
                    pieces[i].append((rx0 + box[0], top, rx1 + box[0], bottom, text, score))
                    break
        for i, parts in pieces.items():
            rows = _rows(parts)
            if not rows:
                continue
            texts = [" ".join(p[4] for p in row) for row in rows]
            chars = [sum(len(p[4]) for p in row) for row in rows]
            weight = sum(len(p[4]) * p[5] for row in rows for p in row)
            score = weight / float(sum(chars))
            own = entries[i]
            # Surer, and not merely a surer piece of the band: a region's
            # layout may find only part of a band's text.
            if score > own["score"] + REGION_MARGIN and \
                    _reading_weight([{"text": "".join(texts), "score": score}]) > _reading_weight([own]):
                out = []
                for n, (row, text) in enumerate(zip(rows, texts)):
                    rbox = (min(p[0] for p in row), min(p[1] for p in row),
                            max(p[2] for p in row), max(p[3] for p in row))
                    row_score = sum(len(p[4]) * p[5] for p in row) / float(sum(len(p[4]) for p in row))
                    out.append(dict(id=own["id"] if n == 0 else "%s-%d" % (own["id"], n + 1),
                                    bbox=own["bbox"] if len(rows) == 1 else layout.page_box(rbox),
                                    region=rbox, text=text, score=round(row_score, 4)))
                replaced[i] = out
    result = []
    for i, e in enumerate(entries):
        result.extend(replaced.get(i, [e]))
    return result


# A page whose lines read with less confidence than this (weighted by their
# characters) is read whole as well, as the plain tesseract command reads it,
# and each line keeps the surer of the two readings; so is a page a little
# surer than that with a line it is quite unsure of. Clean print reads at
# 0.72 to 0.79 (no line below 0.55) and pays nothing; worn pages pay one more
# Tesseract page reading.
WHOLE_BELOW = 0.6
WHOLE_BELOW_WITH_UNSURE_LINE = (0.7, 0.5)


def _unsure_page(lines):
    mean = _mean_score(lines)
    page, line = WHOLE_BELOW_WITH_UNSURE_LINE
    return mean < WHOLE_BELOW or (mean < page and any(l["score"] < line for l in lines if l["text"]))


def _is_leaf(width, height):
    return width >= LEAF_ASPECT * height


def _read_whole(path, cap, page_w, page_h):
    """The whole-page reading of the page at path, its boxes in page pixels.

    The file itself as the command reads it, unless what Tesseract would
    see differs from the page as we give it out: a photo turned by its
    orientation tag, or one beyond the pixel cap, is read as we decoded it.
    """
    img = open_image(path)
    if not _has_orientation(img) and img.size[0] * img.size[1] <= cap and img.size == (page_w, page_h):
        try:
            return ENGINE.read_page_whole(path=path)
        except RuntimeError as e:
            # A format Tesseract's own image reader does not know.
            log("whole-page reading from the file failed: %s" % _short(e))
    page = load_page_image(path, cap)
    kx, ky = page_w / float(page.size[0]), page_h / float(page.size[1])
    return [(text, score, (x0 * kx, y0 * ky, x1 * kx, y1 * ky))
            for text, score, (x0, y0, x1, y1) in ENGINE.read_page_whole(img=page)]


def _box_edges(bbox):
    return bbox["x"], bbox["y"], bbox["x"] + bbox["w"], bbox["y"] + bbox["h"]


def _merge_whole(lines, whole, page_w, page_h):
    """Our lines ({"id", "text", "bbox", "score"}, page pixels) merged with the
    whole-page reading ([(text, score, (x0, y0, x1, y1))], page pixels).

    Each line of the whole reading goes to the line of ours its middle lies
    in and that it overlaps across. A line of ours takes what went to it when
    that is surer (weighted by characters) and not a mere piece of it: the
    whole reading now and then splits a worn line or finds only part of it.
    Lines of the whole reading that meet none of ours (a line our line
    finding missed) are added where they stand when sure enough to count.
    """
    spans = [_box_edges(l["bbox"]) for l in lines]
    matched = {n: [] for n in range(len(lines))}
    extra = []
    for text, score, (x0, y0, x1, y1) in whole:
        middle = (y0 + y1) / 2.0
        home = None
        for n, (lx0, ly0, lx1, ly1) in enumerate(spans):
            if ly0 <= middle < ly1 and min(x1, lx1) - max(x0, lx0) > 0:
                home = n
                break
        if home is None:
            if score >= REGION_FLOOR:
                extra.append((text, score, (x0, y0, x1, y1)))
        else:
            matched[home].append((x0, y0, x1, y1, text, score))
    out = []
    for n, line in enumerate(lines):
        rows = _rows(matched[n])
        chars = sum(len("".join(p[4].split())) for row in rows for p in row)
        if chars:
            weight = sum(len("".join(p[4].split())) * p[5] for row in rows for p in row)
            own = len("".join(line["text"].split()))
            if weight / chars > line["score"] and chars >= 0.8 * own:
                # A band that ran two lines together comes back as two lines.
                for k, row in enumerate(rows):
                    row_chars = sum(len("".join(p[4].split())) for p in row)
                    row_weight = sum(len("".join(p[4].split())) * p[5] for p in row)
                    box = (min(p[0] for p in row), min(p[1] for p in row),
                           max(p[2] for p in row), max(p[3] for p in row))
                    out.append(dict(line, id=line["id"] if k == 0 else "%s-%d" % (line["id"], k + 1),
                                    text=" ".join(p[4] for p in row),
                                    bbox=line["bbox"] if len(rows) == 1 else _bbox(*box, page_w, page_h),
                                    score=round(row_weight / max(1, row_chars), 4)))
                continue
        out.append(line)
    for k, (text, score, (x0, y0, x1, y1)) in enumerate(extra, 1):
        middle = (y0 + y1) / 2.0
        at = sum(1 for l in out if _box_edges(l["bbox"])[1] < middle)
        block = out[at - 1].get("block", 0) if at else 0
        out.insert(at, {"id": "w%d" % k, "block": block, "text": text,
                        "bbox": _bbox(x0, y0, x1, y1, page_w, page_h), "score": score})
    return out


def _rows(parts):
    """Pieces (x0, y0, x1, y1, text, score) as rows top to bottom, each left to right."""
    rows = []
    for p in sorted(parts, key=lambda p: (p[1] + p[3]) / 2.0):
        row = rows[-1] if rows else None
        if row is not None:
            top, bottom = min(q[1] for q in row), max(q[3] for q in row)
            if min(bottom, p[3]) - max(top, p[1]) >= 0.5 * min(bottom - top, p[3] - p[1]):
                row.append(p)
                continue
        rows.append([p])
    out = []
    for row in rows:
        # Pieces overlapping one another are readings of the same words: the surer one stays.
        kept = []
        for p in sorted(row, key=lambda p: -p[5]):
            if all(min(p[2], q[2]) - max(p[0], q[0]) < 0.3 * min(p[2] - p[0], q[2] - q[0]) for q in kept):
                kept.append(p)
        out.append(sorted(kept))
    return out


def _reading_weight(lines):
    """How much a reading says: its characters weighted by their confidence.

    Two readings of the same page are compared by it; specks read as
    letters come with low confidence and weigh little.
    """
    return sum(len("".join(l["text"].split())) * l["score"] for l in lines)


def _mean_score(lines):
    chars = sum(len(l["text"]) for l in lines)
    return _reading_weight(lines) / float(chars) if chars else 0.0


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
        raise bad_input("无法读取行图像：%s" % _short(e))


def _image_dimensions(path):
    img = open_image(path)
    w, h = ImageOps.exif_transpose(img).size if _has_orientation(img) else img.size
    return {"width": w, "height": h}


def _has_orientation(img):
    try:
        return img.getexif().get(0x0112, 1) != 1
    except Exception:
        return False


def _document_lines(img, layout=None):
    return _blocks_out(ENGINE.read_blocks(img), img.size, layout)


def _blocks_out(blocks, size, layout=None):
    """Paragraphs as page blocks: {"id", "tag", "kind", "text", "bbox", "score"}."""
    # Line heights, not paragraph heights per line: those include the gaps
    # between lines, which a one-line heading has none of.
    median = _median([b["lineHeight"] for b in blocks])
    out = []
    for n, b in enumerate(blocks, 1):
        x0, y0, x1, y1 = b["box"]
        tag = "heading" if median and b["lineCount"] <= 2 and b["lineHeight"] > median * 1.35 else "paragraph"
        if layout is not None:
            bbox = layout.page_box((x0, y0, x1, y1))
        else:
            bbox = _bbox(x0, y0, x1, y1, size[0], size[1])
        out.append({"id": "b%d" % n, "tag": tag, "kind": tag, "text": b["text"], "bbox": bbox,
                    "score": b["score"]})
    return out


# A document reading whose mean confidence stays below this, or that found
# no text, is checked against the line-by-line reading of the same page.
DOCUMENT_SURE = 0.6


def m_ocr_document(params):
    path = _param(params, "image", str)
    page_index = _param(params, "pageIndex", int, required=False, default=1)
    cap = _pixel_cap(params)
    ENGINE.load()
    page_w, page_h = _image_dimensions(path).values()
    if _is_leaf(page_w, page_h):
        # A pecha leaf sent as a book page: its long lines are read far
        # better one at a time than by a page layout meant for books.
        return m_ocr_page({"image": path, "pageIndex": page_index, "layout": {"maxPagePixels": cap}})
    img = load_page_image(path, cap)
    gray = erase_long_rules(normalise_light(denoise(upright_contrast(img.convert("L")))))
    found = _with_missed_lines(gray, ENGINE.read_document(gray))
    method = "document"
    blocks = None
    read = [l for l in found if l["text"]]
    ink = True
    if _mean_score(read) < DOCUMENT_SURE:
        # Tesseract's layout found nothing, or little it is sure of: frames,
        # grain, blotches, a tilt or a coarse scan throw it off. The line
        # finding of woodblock pages copes with most of these; the reading
        # that says more wins, the layout's blocks when it is its own.
        layout = LAYOUTS.get(path, cap)
        ink = _has_ink(layout)
        if not ink:
            found = read = []  # blank paper: whatever was read there is its grain
        lines = _read_items(_layout_items(layout), lambda: layout)
        if _reading_weight(lines) > _reading_weight(read):
            if _unsure_page(lines):
                blocks = _merged_blocks(lines, path, cap, page_w, page_h)
                method = "lines+page"
            else:
                blocks = _line_blocks(lines, layout)
                method = "lines"
    if blocks is None and ink and _unsure_page(read):
        k = page_w / float(img.size[0])
        ours = [{"id": "d%d" % n, "block": l["block"], "text": l["text"], "score": l["score"],
                 "bbox": _bbox(*(v * k for v in l["box"]), page_w, page_h)}
                for n, l in enumerate(read, 1)]
        blocks = _merged_blocks(ours, path, cap, page_w, page_h)
        method = "document+page"
    if blocks is None:
        blocks = _blocks_out(group_paragraphs(found), gray.size)
        k = page_w / float(img.size[0])
        if abs(k - 1.0) > 1e-6:
            for b in blocks:
                bb = b["bbox"]
                b["bbox"] = _bbox(bb["x"] * k, bb["y"] * k, (bb["x"] + bb["w"]) * k, (bb["y"] + bb["h"]) * k,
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
    line_h = _median(heights)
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
    bands = [(a, b) for a, b in _runs(_close_gaps([v > 0.01 and not c for v, c in zip(rows, covered)],
                                                  max(2, line_h // 4)))
             if 0.6 * line_h <= b - a <= 2 * line_h and first - line_h <= a and b <= last + line_h]
    if not bands:
        return found
    pad = max(4, line_h // 6)
    crops = [gray.crop((max(0, x0 - pad), max(0, a - pad), min(gray.size[0], x1 + pad), min(h, b + pad)))
             for a, b in bands]
    out = list(found)
    for (a, b), (text, score) in zip(bands, ENGINE.read_lines(crops)):
        if not text or score < REGION_FLOOR:
            continue
        at = sum(1 for l in out if l["box"][1] < a)
        block = out[at - 1]["block"] if at else out[0]["block"]
        out.insert(at, {"box": (x0, a, x1, b), "block": block, "text": text, "score": score})
    return out


def _merged_blocks(lines, path, cap, page_w, page_h):
    """Lines (page pixels) merged with the page's whole reading, as paragraphs."""
    merged = _merge_whole(lines, _read_whole(path, cap, page_w, page_h), page_w, page_h)
    placed = [{"box": _box_edges(l["bbox"]), "block": l.get("block", 0), "text": l["text"], "score": l["score"]}
              for l in merged]
    return _blocks_out(group_paragraphs(placed), (page_w, page_h))


def _line_blocks(lines, layout):
    """Lines read one by one grouped into paragraphs, boxed on the page as given."""
    # Grouping works on boxes in the analysed page, where the lines were found.
    regions = {"l%d" % n: box for n, box in enumerate(layout.lines, 1)}
    placed = [{"box": regions[l["id"]], "block": 0, "text": l["text"], "score": l["score"]} for l in lines]
    return _blocks_out(group_paragraphs(placed), layout.norm.size, layout)


# ---------------------------------------------------------------------------
# Export: the files the program asks the engine to write or to fill.
#
#   export.text  {format: txt | txtPlain | md | jsonl | csv, name, pages: [{index, text, lines}]}
#                -> {"content": the whole file as text}
#   export.pdf   {images, texts, boxes, output} -> writes a searchable PDF at
#                output: each page image with an invisible text layer, one
#                run per line box ({x, y, w, h, text} in page-image pixels);
#                a page without boxes carries its text over the whole page.
#                -> {"output", "pages", "bytes"}
# A missing Tibetan font is EXPORT_FONT_MISSING.

EXPORT_TEXT_FORMATS = ("txt", "txtPlain", "md", "jsonl", "csv")
# Where the Tibetan font is looked for: the engine's own copy first.
TIBETAN_FONT_FILES = (
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts", "NotoSerifTibetan-Regular.ttf"),
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
)
# Resolution assumed for a page image whose file names none (the rasterizer's).
EXPORT_DEFAULT_DPI = 300


def _export_list(params, name, item_kind=None):
    value = _param(params, name, list)
    if item_kind is not None:
        for item in value:
            if not isinstance(item, item_kind) or isinstance(item, bool):
                raise bad_params("参数类型错误：%s" % name)
    return value


def _export_pages(params):
    pages = []
    for page in _export_list(params, "pages", dict):
        index = page.get("index")
        text = page.get("text")
        if isinstance(index, bool) or not isinstance(index, int) or not isinstance(text, str):
            raise bad_params("参数类型错误：pages")
        pages.append({"index": index, "text": text, "lines": page.get("lines")})
    return pages


def _page_lines(lines):
    """The page's line objects as stored: only dicts, anything else dropped."""
    if not isinstance(lines, list):
        return []
    return [line for line in lines if isinstance(line, dict)]


def _export_txt(name, pages, headed):
    parts = []
    for page in pages:
        body = page["text"].strip("\n")
        if headed:
            parts.append("—— 第 %d 页 ——\n%s" % (page["index"], body) if body else "—— 第 %d 页 ——" % page["index"])
        elif body.strip():
            parts.append(body)
    return "\n\n".join(parts) + "\n" if parts else ""


def _export_md(name, pages):
    out = ["# %s\n" % name.replace("\n", " ")]
    for page in pages:
        out.append("\n## 第 %d 页\n\n" % page["index"])
        body = page["text"].strip("\n")
        if body:
            out.append(body + "\n")
    return "".join(out)


def _export_jsonl(name, pages):
    rows = []
    for page in pages:
        lines = []
        for line in _page_lines(page["lines"]):
            entry = {"text": line.get("text") if isinstance(line.get("text"), str) else ""}
            if "bbox" in line:
                entry["bbox"] = line["bbox"]
            if "score" in line:
                entry["score"] = line["score"]
            if "id" in line:
                entry["id"] = line["id"]
            lines.append(entry)
        row = {"name": name, "page": page["index"], "text": page["text"], "lines": lines}
        rows.append(json.dumps(_sanitize(row), ensure_ascii=False, allow_nan=False) + "\n")
    return "".join(rows)


def _export_csv(name, pages):
    import csv
    import io
    buf = io.StringIO()
    # A byte-order mark so that spreadsheet programs read the Tibetan as UTF-8.
    buf.write("\ufeff")
    writer = csv.writer(buf, lineterminator="\r\n")
    writer.writerow(["page", "text"])
    for page in pages:
        writer.writerow([page["index"], page["text"]])
    return buf.getvalue()


def m_export_text(params):
    fmt = _param(params, "format", str)
    if fmt not in EXPORT_TEXT_FORMATS:
        raise bad_params("不支持的导出格式：%s" % fmt)
    name = _param(params, "name", str, required=False, default="")
    pages = _export_pages(params)
    if fmt in ("txt", "txtPlain"):
        content = _export_txt(name, pages, headed=(fmt == "txt"))
    elif fmt == "md":
        content = _export_md(name, pages)
    elif fmt == "jsonl":
        content = _export_jsonl(name, pages)
    else:
        content = _export_csv(name, pages)
    return {"content": content}


def tibetan_font_file():
    # KELSA_OCR_TIBETAN_FONT names the one font file to use instead.
    chosen = os.environ.get("KELSA_OCR_TIBETAN_FONT", "").strip()
    for path in (chosen,) if chosen else TIBETAN_FONT_FILES:
        if os.path.isfile(path):
            return path
    raise EngineError("EXPORT_FONT_MISSING", "未找到藏文字体（NotoSerifTibetan-Regular.ttf）")


def _export_output(params):
    output = _param(params, "output", str)
    if not output.strip():
        raise bad_params("参数无效：output")
    folder = os.path.dirname(os.path.abspath(output))
    _ensure_dir(folder)
    return output


def _save_pdf(doc, output):
    """Writes next to the target and renames, so a failure never leaves half a PDF."""
    folder = os.path.dirname(os.path.abspath(output))
    tmp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(output), os.getpid()))
    try:
        # Level 4 also merges equal streams: the fonts of pages set one by one.
        doc.save(tmp, garbage=4, deflate=True)
        os.replace(tmp, output)
    except Exception as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise bad_input("无法写入 PDF：%s" % _short(e))
    return os.path.getsize(output)


def _image_scale(img):
    """Points per image pixel across and down, from the resolution the file
    names (the rasterizer writes the page's own), else the rasterizer's default."""
    scales = []
    for value in (img.info.get("dpi") or (0, 0))[:2]:
        try:
            value = float(value)
        except (TypeError, ValueError):
            value = 0.0
        if not math.isfinite(value) or value < 50 or value > 2400:
            value = EXPORT_DEFAULT_DPI
        scales.append(72.0 / value)
    return scales if len(scales) == 2 else [72.0 / EXPORT_DEFAULT_DPI] * 2


def _box_number(box, key):
    value = box.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return 0.0
    return float(value)


# Characters XML 1.0 cannot carry (C0 controls but tab, line feed and
# carriage return; surrogates; U+FFFE and U+FFFF): one of them makes a reader
# refuse the whole EPUB. A PDF has no use for them either.
_NOT_XML_CHARS = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _clean_text(text):
    return _NOT_XML_CHARS.sub("", text)


# ---------------------------------------------------------------------------
# Fonts of the PDFs: the Tibetan font for what it covers, one face of a CJK
# collection (which carries Latin too) for every other character, so that
# each character is drawn from a font embedded in the file. A collection is
# 20 MB and more: a PDF carries only the glyphs it uses of it.

CJK_FONT_FILES = (
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
)
# The face taken from a collection: simplified Chinese, the program's own.
CJK_FACE = "SC"


class _HarfBuzz:
    """The calls of HarfBuzz the PDF exports make, through ctypes: shaping
    (libharfbuzz, which PyMuPDF itself links) and font subsetting
    (libharfbuzz-subset). Loaded once; `_harfbuzz()` is None without them."""

    def __init__(self):
        import ctypes
        self.c = ctypes
        hb = ctypes.CDLL("libharfbuzz.so.0")
        sub = ctypes.CDLL("libharfbuzz-subset.so.0")
        ptr, uint, text = ctypes.c_void_p, ctypes.c_uint, ctypes.c_char_p

        class Position(ctypes.Structure):
            _fields_ = [(name, ctypes.c_int32) for name in ("x_advance", "y_advance", "x_offset", "y_offset", "var")]

        def fn(lib, name, result, *args):
            f = getattr(lib, name)
            f.restype, f.argtypes = result, list(args)
            return f
        self.blob_create = fn(hb, "hb_blob_create", ptr, ptr, uint, ctypes.c_int, ptr, ptr)
        self.blob_from_file = fn(hb, "hb_blob_create_from_file_or_fail", ptr, text)
        self.blob_destroy = fn(hb, "hb_blob_destroy", None, ptr)
        self.blob_data = fn(hb, "hb_blob_get_data", ctypes.POINTER(ctypes.c_char), ptr, ctypes.POINTER(uint))
        self.face_count = fn(hb, "hb_face_count", uint, ptr)
        self.face_create = fn(hb, "hb_face_create", ptr, ptr, uint)
        self.face_destroy = fn(hb, "hb_face_destroy", None, ptr)
        self.face_blob = fn(hb, "hb_face_reference_blob", ptr, ptr)
        self.face_upem = fn(hb, "hb_face_get_upem", uint, ptr)
        self.name = fn(hb, "hb_ot_name_get_utf8", uint, ptr, uint, ptr, ctypes.POINTER(uint), text)
        self.language = fn(hb, "hb_language_from_string", ptr, text, ctypes.c_int)
        self.set_add = fn(hb, "hb_set_add", None, ptr, ctypes.c_uint32)
        self.font_create = fn(hb, "hb_font_create", ptr, ptr)
        self.font_scale = fn(hb, "hb_font_set_scale", None, ptr, ctypes.c_int, ctypes.c_int)
        self.font_destroy = fn(hb, "hb_font_destroy", None, ptr)
        self.buffer_create = fn(hb, "hb_buffer_create", ptr)
        self.buffer_destroy = fn(hb, "hb_buffer_destroy", None, ptr)
        self.buffer_clear = fn(hb, "hb_buffer_clear_contents", None, ptr)
        self.buffer_add = fn(hb, "hb_buffer_add_utf8", None, ptr, text, ctypes.c_int, uint, ctypes.c_int)
        self.buffer_guess = fn(hb, "hb_buffer_guess_segment_properties", None, ptr)
        self.shape = fn(hb, "hb_shape", None, ptr, ptr, ptr, uint)
        self.positions = fn(hb, "hb_buffer_get_glyph_positions", ctypes.POINTER(Position), ptr, ctypes.POINTER(uint))
        self.input_create = fn(sub, "hb_subset_input_create_or_fail", ptr)
        self.input_destroy = fn(sub, "hb_subset_input_destroy", None, ptr)
        self.input_unicodes = fn(sub, "hb_subset_input_unicode_set", ptr, ptr)
        self.input_flags = fn(sub, "hb_subset_input_set_flags", None, ptr, uint)
        self.subset = fn(sub, "hb_subset_or_fail", ptr, ptr, ptr)

    def _family(self, face):
        size = self.c.c_uint(256)
        buf = self.c.create_string_buffer(256)
        self.name(face, 1, self.language(b"en", -1), self.c.byref(size), buf)
        return buf.value.decode("utf-8", "replace")

    def cut(self, path, codepoints, face_name):
        """The font file at `path` (of a collection, the face whose family name
        ends in `face_name`, else the first) cut to `codepoints`, with the
        layout tables that shape them; None on failure.

        A CID-keyed CFF font keeps its glyphs' old CIDs when they are
        renumbered, but PDF writers (MuPDF among them) write glyph ids where
        CIDs go: its charset is set to map each glyph to its own id, and where
        that cannot be done, the glyphs keep their ids (a larger file)."""
        data = self._cut(path, codepoints, face_name, retain_gids=False)
        data = _cids_as_glyph_ids(data) if data else None
        return data or self._cut(path, codepoints, face_name, retain_gids=True)

    def _cut(self, path, codepoints, face_name, retain_gids):
        blob = self.blob_from_file(os.fsencode(path))
        if not blob:
            return None
        faces = [self.face_create(blob, i) for i in range(max(1, self.face_count(blob)))]
        try:
            face = next((f for f in faces if self._family(f).endswith(" " + face_name)), faces[0])
            request = self.input_create()
            if not request:
                return None
            try:
                unicodes = self.input_unicodes(request)
                for cp in codepoints:
                    self.set_add(unicodes, cp)
                self.input_flags(request, 0x2 if retain_gids else 0)  # HB_SUBSET_FLAGS_RETAIN_GIDS
                cut = self.subset(face, request)
            finally:
                self.input_destroy(request)
            if not cut:
                return None
            out = self.face_blob(cut)
            try:
                length = self.c.c_uint(0)
                data = self.blob_data(out, self.c.byref(length))
                return self.c.string_at(data, length.value) if length.value else None
            finally:
                self.blob_destroy(out)
                self.face_destroy(cut)
        finally:
            for f in faces:
                self.face_destroy(f)
            self.blob_destroy(blob)


_HARFBUZZ = []


def _harfbuzz():
    if not _HARFBUZZ:
        try:
            _HARFBUZZ.append(_HarfBuzz())
        except (OSError, AttributeError) as e:
            log("HarfBuzz unavailable (no shaping, no font subsets): %s" % _short(e))
            _HARFBUZZ.append(None)
    return _HARFBUZZ[0]


def _cids_as_glyph_ids(font):
    """An OpenType CFF font whose CID-keyed charset maps each glyph to its own
    id (see _HarfBuzz.cut); the font itself when it is not CID-keyed; None
    when the charset cannot be rewritten in its place."""
    import struct
    data = bytearray(font)

    def u16(at):
        return struct.unpack_from(">H", data, at)[0]

    def u32(at):
        return struct.unpack_from(">I", data, at)[0]

    def index_end(at):
        """Where an INDEX that starts at `at` ends, and its first item."""
        count = u16(at)
        if count == 0:
            return at + 2, None
        size = data[at + 2]
        offsets = [int.from_bytes(data[at + 3 + i * size:at + 3 + (i + 1) * size], "big") for i in (0, 1, count)]
        base = at + 3 + (count + 1) * size - 1
        return base + offsets[2], (base + offsets[0], base + offsets[1])

    try:
        if data[:4] != b"OTTO":
            return font
        tables = {bytes(data[12 + 16 * i:16 + 16 * i]): u32(20 + 16 * i) for i in range(u16(4))}
        if b"CFF " not in tables or b"maxp" not in tables:
            return font
        cff = tables[b"CFF "]
        glyphs = u16(tables[b"maxp"] + 4)
        after_names, _ = index_end(cff + data[cff + 2])
        _, (at, end) = index_end(after_names)
        # The Top DICT's operators and their operands.
        ops, operands = {}, []
        while at < end:
            b0 = data[at]
            if b0 <= 21:
                op = (12, data[at + 1]) if b0 == 12 else b0
                at += 2 if b0 == 12 else 1
                ops[op], operands = operands, []
            elif b0 == 28:
                operands.append(struct.unpack_from(">h", data, at + 1)[0])
                at += 3
            elif b0 == 29:
                operands.append(struct.unpack_from(">i", data, at + 1)[0])
                at += 5
            elif b0 == 30:  # a real number, never an offset: skipped
                at += 1
                while data[at] & 0x0F != 0x0F and data[at] >> 4 != 0x0F:
                    at += 1
                at += 1
                operands.append(0)
            elif 32 <= b0 <= 246:
                operands.append(b0 - 139)
                at += 1
            elif b0 <= 250:
                operands.append((b0 - 247) * 256 + data[at + 1] + 108)
                at += 2
            else:
                operands.append(-(b0 - 251) * 256 - data[at + 1] - 108)
                at += 2
        if (12, 30) not in ops or glyphs < 2:
            return font
        charset = cff + ops[15][0]
        kind = data[charset]
        if kind == 0:
            room = 1 + 2 * (glyphs - 1)
        elif kind in (1, 2):
            at, covered = charset + 1, 1
            while covered < glyphs:
                covered += 1 + (data[at + 2] if kind == 1 else u16(at + 2))
                at += 3 if kind == 1 else 4
            room = at - charset
        else:
            return None
        for identity in (struct.pack(">BHH", 2, 1, glyphs - 2),
                         struct.pack(">BHB", 1, 1, glyphs - 2) if glyphs - 2 <= 255 else b""):
            if identity and len(identity) <= room:
                data[charset:charset + len(identity)] = identity
                return bytes(data)
        return None
    except (IndexError, KeyError, struct.error):
        return None


def _cjk_font(codepoints):
    """The CJK font cut to `codepoints`, as font file bytes; None without a
    CJK font or HarfBuzz (MuPDF's fallback fonts then draw those characters,
    and the text layer has none)."""
    hb = _harfbuzz()
    if hb is None:
        return None
    for path in CJK_FONT_FILES:
        if os.path.isfile(path):
            data = hb.cut(path, codepoints, CJK_FACE)
            if data:
                return data
    log("no CJK font found: Chinese in PDFs comes from fallback fonts")
    return None


def _char_class(codepoints):
    """The body of a regular-expression character class of these code points."""
    spans = []
    for cp in sorted(codepoints):
        if spans and cp == spans[-1][1] + 1:
            spans[-1][1] = cp
        else:
            spans.append([cp, cp])
    return "".join(re.escape(chr(a)) if a == b else "%s-%s" % (re.escape(chr(a)), re.escape(chr(b)))
                   for a, b in spans)


class _ExportFonts:
    """The fonts of one PDF export, made for the texts it holds."""

    def __init__(self, texts):
        self.tibetan_path = tibetan_font_file()
        with open(self.tibetan_path, "rb") as f:
            self.tibetan_data = f.read()
        self.tibetan = fitz.Font(fontbuffer=self.tibetan_data)
        covered = set(self.tibetan.valid_codepoints())
        chars = set()
        for text in texts:
            chars.update(text)
        codepoints = set(map(ord, chars))
        rest = [cp for cp in codepoints if cp not in covered and cp >= 0x20]
        # The spaces and signs the Tibetan font has besides may fall inside a
        # run of the other font. Only those the text holds: a glyph that two
        # characters share (space and no-break space) extracts as one of them.
        shared = [cp for cp in covered & codepoints if cp >= 0x20 and not 0x0F00 <= cp <= 0x0FFF]
        self.other_data = _cjk_font(sorted(rest + shared)) if rest else None
        self.other = fitz.Font(fontbuffer=self.other_data) if self.other_data else None
        # Runs of what the Tibetan font lacks, spaces between them included.
        lacking = "[^%s]" % _char_class(covered)
        self._other_runs = re.compile("%s+(?:\\s+%s+)*" % (lacking, lacking))
        self._widths = None

    def runs(self, text):
        """`text` as [(piece, font)] in order, each piece in the font that has it."""
        if self.other is None:
            return [(text, self.tibetan)] if text else []
        out, at = [], 0
        for m in self._other_runs.finditer(text):
            if m.start() > at:
                out.append((text[at:m.start()], self.tibetan))
            out.append((m.group(), self.other))
            at = m.end()
        if at < len(text):
            out.append((text[at:], self.tibetan))
        return out

    def archive(self):
        """The font files under the names the typesetter's style sheet gives them."""
        archive = fitz.Archive()
        archive.add(self.tibetan_data, "tibetan.ttf")
        if self.other_data:
            archive.add(self.other_data, "other.otf")
        return archive

    def widths(self):
        if self._widths is None:
            self._widths = _Widths(self)
        return self._widths


class _Shaper:
    """One font shaped by HarfBuzz: the advance width of a piece of text as
    MuPDF's HTML layout sets it, which shapes with HarfBuzz too."""

    def __init__(self, hb, data):
        self.hb = hb
        self.data = hb.c.create_string_buffer(data, len(data))  # HarfBuzz reads it in place
        self.blob = hb.blob_create(self.data, len(data), 1, None, None)  # HB_MEMORY_MODE_READONLY
        self.face = hb.face_create(self.blob, 0)
        self.upem = hb.face_upem(self.face) or 1000
        self.font = hb.font_create(self.face)
        hb.font_scale(self.font, self.upem, self.upem)
        self.buffer = hb.buffer_create()

    def em(self, text):
        hb, encoded = self.hb, text.encode("utf-8")
        hb.buffer_clear(self.buffer)
        hb.buffer_add(self.buffer, encoded, len(encoded), 0, len(encoded))
        hb.buffer_guess(self.buffer)
        hb.shape(self.font, self.buffer, None, 0)
        count = hb.c.c_uint(0)
        positions = hb.positions(self.buffer, hb.c.byref(count))
        return sum(positions[i].x_advance for i in range(count.value)) / float(self.upem)

    def __del__(self):
        self.hb.buffer_destroy(self.buffer)
        self.hb.font_destroy(self.font)
        self.hb.face_destroy(self.face)
        self.hb.blob_destroy(self.blob)


class _Widths:
    """Advance widths of pieces of text in ems, cached, shaped as the HTML
    layout shapes them (so a line measured here fits there); the fonts'
    plain advances where HarfBuzz cannot be reached."""

    def __init__(self, fonts):
        self.fonts = fonts
        self.cache = {}
        self.shapers = {}
        hb = _harfbuzz()
        if hb is not None:
            for font, data in ((fonts.tibetan, fonts.tibetan_data), (fonts.other, fonts.other_data)):
                if font is not None:
                    self.shapers[id(font)] = _Shaper(hb, data)

    def em(self, piece):
        width = self.cache.get(piece)
        if width is None:
            width = 0.0
            for run, font in self.fonts.runs(piece):
                shaper = self.shapers.get(id(font))
                width += shaper.em(run) if shaper else font.text_length(run, fontsize=1.0)
            self.cache[piece] = width
        return width


# ---------------------------------------------------------------------------
# Invisible text: what readers extract, copy and search.

def _font_height(font):
    """The font's full height (ascender to descender) in ems: text extraction
    drops glyphs whose box leaves the page, so a line is sized by this."""
    height = font.ascender - font.descender
    return height if height > 0 else 1.0


def _add_font_resource(page, name, xref):
    """Names an embedded font object in the page's font resources, following
    the resources and font dictionaries where they are objects of their own."""
    doc = page.parent
    holder, path = page.xref, []
    for key in ("Resources", "Font"):
        kind, value = doc.xref_get_key(holder, "/".join(path + [key]))
        if kind == "xref":
            holder, path = int(value.split()[0]), []
        else:
            path.append(key)
    doc.xref_set_key(holder, "/".join(path + [name]), "%d 0 R" % xref)


class _TextLayer:
    """The invisible text of one page, in reading order: one line at a time,
    each line's glyph boxes filling its band and, with a width, stretched over
    it, so that a selection covers the whole line; each run of a line is set
    in the font that has its characters. Written as PDF text operators (text
    render mode 3) at the end of the page's content. `shared` holds the font
    objects a document's pages share."""

    def __init__(self, page, fonts, shared):
        self.page = page
        self.fonts = fonts
        self.shared = shared
        self.to_pdf = ~page.transformation_matrix
        self.names = {}
        self.ops = []

    def _name(self, font):
        """The page's resource name of a font, embedding it in the document once."""
        name = self.names.get(id(font))
        if name is None:
            name = self.names[id(font)] = "KI%d" % len(self.names)
            xref = self.shared.get(id(font))
            if xref is None:
                data = self.fonts.tibetan_data if font is self.fonts.tibetan else self.fonts.other_data
                self.shared[id(font)] = self.page.insert_font(fontname=name, fontbuffer=data)
            else:
                _add_font_resource(self.page, name, xref)
        return name

    def _hex(self, font, run):
        """The run as glyph ids, four hexadecimal digits each (Identity-H)."""
        table = self.shared.setdefault(("hex", id(font)), {})
        out = run.translate(table)
        if len(out) != 4 * len(run):  # characters not seen yet
            for ch in set(run):
                table.setdefault(ord(ch), "%04x" % font.has_glyph(ord(ch)))
            out = run.translate(table)
        return out

    def line(self, text, top, height, left, width=None):
        runs = self.fonts.runs(text)
        if not runs:
            return
        font = self.fonts.tibetan
        # A little inside the band: text extraction drops a glyph whose box
        # leaves the page, and boxes reach the font's full height.
        size = max(height * 0.98 / _font_height(font), 0.5)
        top += height * 0.01
        # The same holds on the left, where the font's box reaches past the origin.
        inset = max(0.0, -font.bbox.x0 * size - left + 0.01 * size)
        left += inset
        natural = sum(f.text_length(run, fontsize=size) for run, f in runs)
        stretch = max(width - inset, 1.0) / natural if width and natural > 0 else 1.0
        origin = fitz.Point(left, top + font.ascender * size) * self.to_pdf
        ops = ["%.4f 0 0 1 %.3f %.3f Tm" % (stretch, origin.x, origin.y)]
        for run, f in runs:
            ops.append("/%s %.3f Tf <%s> Tj" % (self._name(f), size, self._hex(f, run)))
        self.ops.append("\n".join(ops))

    def page_text(self, text):
        """A page without line boxes: its text, line by line, down the whole page."""
        lines = [line for line in text.split("\n") if line.strip()]
        if not lines:
            return
        step = self.page.rect.height / len(lines)
        height = min(step, 24.0 * _font_height(self.fonts.tibetan))
        for i, line in enumerate(lines):
            self.line(line, i * step, height, 0.0)

    def write(self):
        if not self.ops:
            return
        doc = self.page.parent
        ops = ("\nq BT 3 Tr\n%s\nET Q\n" % "\n".join(self.ops)).encode("ascii")
        contents = self.page.get_contents()
        if contents:
            doc.update_stream(contents[-1], doc.xref_stream(contents[-1]) + ops)
        else:
            xref = doc.get_new_xref()
            doc.update_object(xref, "<<>>")
            doc.update_stream(xref, ops, new=True)
            self.page.set_contents(xref)


def _image_page(doc, fonts, shared, image_path, text, boxes):
    """Appends one page: the image over the whole page, each line box's text
    invisible over it; the page's text down the page when no box has any."""
    try:
        with Image.open(image_path) as img:
            width, height = img.size
            sx, sy = _image_scale(img)
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise bad_input("无法读取页面图片：%s（%s）" % (image_path, _short(e)))
    page = doc.new_page(width=width * sx, height=height * sy)
    page.insert_image(page.rect, filename=image_path)
    layer = _TextLayer(page, fonts, shared)
    placed = 0
    for box in boxes:
        if not isinstance(box, dict) or not isinstance(box.get("text"), str) or not box["text"].strip():
            continue
        x, y = _box_number(box, "x"), _box_number(box, "y")
        w, h = _box_number(box, "w"), _box_number(box, "h")
        if w <= 0 or h <= 0:
            continue
        # A book page's box is a whole paragraph: each of its lines gets its
        # own slice of the box, or one giant squeezed line would overlap
        # itself and text extraction would scramble its letters.
        rows = [row for row in _clean_text(box["text"]).split("\n") if row.strip()]
        if not rows:
            continue
        step = h / len(rows)
        for i, row in enumerate(rows):
            layer.line(row, (y + i * step) * sy, step * sy, x * sx, w * sx)
        placed += 1
    if not placed:
        layer.page_text(_clean_text(text))
    layer.write()


def m_export_pdf(params):
    images = _export_list(params, "images", str)
    texts = _export_list(params, "texts", str)
    boxes = _export_list(params, "boxes", list)
    if not (len(images) == len(texts) == len(boxes)):
        raise bad_params("参数无效：images、texts 与 boxes 的页数不一致")
    if not images:
        raise bad_params("参数无效：没有页面")
    output = _export_output(params)
    fonts = _ExportFonts(texts + [b["text"] for page in boxes for b in page
                                  if isinstance(b, dict) and isinstance(b.get("text"), str)])
    doc = fitz.open()
    try:
        shared = {}
        for image_path, text, page_boxes in zip(images, texts, boxes):
            _image_page(doc, fonts, shared, image_path, text, page_boxes)
        size = _save_pdf(doc, output)
        return {"output": output, "pages": len(images), "bytes": size}
    finally:
        doc.close()


# ---------------------------------------------------------------------------
# Typesetting reflowed text on A4.
#
# MuPDF's HTML layout shapes Tibetan stacks right, but the glyphs it lays
# out carry no text a reader can use: stacked letters extract as U+FFFD or in
# pieces. So the lines are broken here, from the shaped width of each piece,
# and the layout draws them one line per element; each line's text and place
# are then known, and an invisible copy of it in reading order goes over it.
# The drawn glyphs are marked an artifact and their fonts map every glyph to
# a space, which poppler skips and MuPDF keeps apart from the copy: what
# readers extract, copy and search is the text itself.

# Per kind of block: size in points, line height in ems, space above its
# first line in points, centred.
REFLOW_STYLES = {
    "title": (22.0, 1.7, 0.0, True),
    "meta": (14.0, 1.8, 0.0, True),
    "chapter": (17.0, 1.8, 18.0, False),
    "heading": (15.5, 1.8, 10.0, False),
    "para": (14.0, 1.9, 6.0, False),
}
# Lines break after spaces, tshegs and shads, and around ideographs (an
# ideograph keeps the punctuation that follows it).
_BREAKS = "\\s\u0f0b\u0f0d-\u0f12\u0f14"
_IDEOGRAPHS = "\u2e80-\u2fdf\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0003134f"
_LINE_PIECES = re.compile("[{i}][{b}\u3000-\u303f\uff00-\uffef]*|[^{b}{i}]*[{b}]+|[^{b}{i}]+".format(
    i=_IDEOGRAPHS, b=_BREAKS))


def _clusters(text):
    """Letters with their marks (vowel signs, subjoined letters), which never part."""
    out = []
    for ch in text:
        if out and unicodedata.category(ch).startswith("M"):
            out[-1] += ch
        else:
            out.append(ch)
    return out


def _break_lines(text, size, width, widths):
    """The lines of one paragraph at `size` points within `width` points; a
    piece wider than a line by itself is broken between its letters."""
    lines, line, used = [], "", 0.0
    for piece in _LINE_PIECES.findall(text):
        body = piece.rstrip()  # spaces at the end of a line take no room
        need = widths.em(body) * size
        if line and used + need > width:
            lines.append(line.rstrip())
            line, used = "", 0.0
        if not line and need > width:
            for cluster in _clusters(body):
                step = widths.em(cluster) * size
                if line and used + step > width:
                    lines.append(line)
                    line, used = "", 0.0
                line += cluster
                used += step
            piece = piece[len(body):]
        line += piece
        used += widths.em(piece) * size
    if line.strip():
        lines.append(line.rstrip())
    return lines


def _runs_on(ch):
    """Tibetan marks its own breaks (tsheg, shad) and Chinese has none: lines
    of either join without a space."""
    return "\u0f00" <= ch <= "\u0fff" or unicodedata.east_asian_width(ch) in "WF"


def _joined(lines):
    out = lines[0]
    for line in lines[1:]:
        if not (_runs_on(out[-1]) or _runs_on(line[0])):
            out += " "
        out += line
    return out


def _squeezed(text):
    return "".join(text.split())


def _page_paragraphs(page):
    """A page's text for reading: [(kind, text)], kind "heading" or "para".
    Blank lines part its blocks; the lines of a block, the scan's line
    breaks, join into one paragraph. A block the engine found to be a
    heading (its kind in the page's blocks) stays one."""
    text = _clean_text(page.get("text") if isinstance(page.get("text"), str) else "")
    blocks = page.get("blocks") if "blocks" in page else page.get("lines")
    headings = {_squeezed(b["text"]) for b in _page_lines(blocks)
                if "heading" in (b.get("kind"), b.get("tag")) and isinstance(b.get("text"), str)}
    out, block = [], []
    for line in text.split("\n") + [""]:
        if line.strip():
            block.append(line.strip())
        elif block:
            out.append(("heading" if _squeezed("".join(block)) in headings else "para", _joined(block)))
            block = []
    return out


def _spaces_cmap():
    """A ToUnicode map of every two-byte code to a space."""
    spaces = " ".join(["<0020>"] * 256)
    ranges = ["<%04x> <%04x> [%s]" % (start, start + 255, spaces) for start in range(0, 0x10000, 256)]
    body = "".join("%d beginbfrange\n%s\nendbfrange\n" % (len(ranges[i:i + 100]), "\n".join(ranges[i:i + 100]))
                   for i in range(0, len(ranges), 100))
    return ("/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo <</Registry(Adobe)/Ordering(UCS)/Supplement 0>> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n%s"
            "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n" % body).encode("ascii")


def _hide_drawn_text(doc):
    """Keeps the laid-out glyphs out of text extraction (see above)."""
    fonts = set()
    for page in doc:
        contents = page.get_contents()
        if contents:
            first, last = contents[0], contents[-1]
            doc.update_stream(first, b"q /Artifact BMC\n" + doc.xref_stream(first))
            doc.update_stream(last, doc.xref_stream(last) + b"\nEMC Q\n")
        fonts.update(f[0] for f in doc.get_page_fonts(page.number))
    cmap = _spaces_cmap()
    for xref in fonts:
        kind, value = doc.xref_get_key(xref, "ToUnicode")
        if kind == "xref":
            doc.update_stream(int(value.split()[0]), cmap)


def _line_html(fonts, text):
    other = fonts.other
    return "".join("<span class=\"o\">%s</span>" % _html(run) if font is other else _html(run)
                   for run, font in fonts.runs(text))


def _typeset(blocks, fonts):
    """A4 pages of `blocks`, [(kind, text, anchors)], as an open PDF document,
    and the page (from 1) where each anchor's block begins. A block without
    text only places its anchors on the next block that has some."""
    widths = fonts.widths()
    width = A4[0] - 2 * REFLOW_MARGIN - 1.0
    lines, anchor_line, pending = [], {}, []
    for kind, text, anchors in blocks:
        pending.extend(anchors)
        broken = _break_lines(text, REFLOW_STYLES[kind][0], width, widths) if text.strip() else []
        if not broken:
            continue
        for anchor in pending:
            anchor_line[anchor] = len(lines)
        pending = []
        lines.extend((kind, line, i == 0) for i, line in enumerate(broken))
    for anchor in pending:
        anchor_line[anchor] = max(len(lines) - 1, 0)

    css = ["@font-face {font-family: tib; src: url(tibetan.ttf);}",
           "@font-face {font-family: oth; src: url(other.otf);}" if fonts.other_data else "",
           "body {margin: 0; font-family: tib;} div {white-space: pre; margin: 0; padding: 0;}",
           "span.o {font-family: oth;}"]
    for kind, (size, leading, above, centred) in REFLOW_STYLES.items():
        rule = "font-size: %gpt; line-height: %g; text-align: %s;" % (size, leading, "center" if centred else "left")
        css.append("div.%s {%s} div.%s1 {%s margin-top: %gpt;}" % (kind, rule, kind, rule, above))
    html = "".join("<div id=\"l%d\" class=\"%s%s\">%s</div>" % (n, kind, "1" if first else "", _line_html(fonts, text))
                   for n, (kind, text, first) in enumerate(lines)) or "<div></div>"
    story = fitz.Story(html=html, user_css=" ".join(css), archive=fonts.archive())

    import io
    buf = io.BytesIO()
    writer = fitz.DocumentWriter(buf)
    mediabox = fitz.Rect(0, 0, *A4)
    where = mediabox + (REFLOW_MARGIN, REFLOW_MARGIN, -REFLOW_MARGIN, -REFLOW_MARGIN)
    placed = {}
    more, number = 1, 0
    while more:
        device = writer.begin_page(mediabox)
        more, _ = story.place(where)
        number += 1

        def note(position):
            if position.open_close & 1 and position.id and position.id.startswith("l"):
                placed[int(position.id[1:])] = (position.pdf_page, fitz.Rect(position.rect))
        story.element_positions(note, {"pdf_page": number})
        story.draw(device)
        writer.end_page()
    writer.close()

    doc = fitz.open("pdf", buf.getvalue())
    _hide_drawn_text(doc)
    shared = {}
    layers = [_TextLayer(page, fonts, shared) for page in doc]
    for n, (kind, text, _) in enumerate(lines):
        if n not in placed:
            continue
        number, rect = placed[n]
        size, _, _, centred = REFLOW_STYLES[kind]
        natural = widths.em(text) * size
        left = rect.x0 + max(0.0, rect.width - natural) / 2 if centred else rect.x0
        layers[number - 1].line(text, rect.y0, rect.height, left, natural)
    for layer in layers:
        layer.write()
    starts = {anchor: placed.get(n, (1, None))[0] for anchor, n in anchor_line.items()}
    return doc, starts


def _reading_blocks(title, meta, pages):
    """The blocks of a reflowed book: its title and author, then each file's
    name over its pages' paragraphs, each page's first block anchored "p<book page>"."""
    blocks = [("title", _clean_text(title), [])]
    if meta.get("author"):
        blocks.append(("meta", _clean_text(meta["author"]), []))
    for f, file_pages in _group_by_file(pages):
        blocks.append(("chapter", _clean_text(f.get("name") if isinstance(f.get("name"), str) else ""), []))
        for number, page in file_pages:
            anchors = ["p%d" % number]
            paragraphs = _page_paragraphs(page) or [("para", "")]
            for i, (kind, text) in enumerate(paragraphs):
                blocks.append((kind, text, anchors if i == 0 else []))
    return blocks


def _block_texts(blocks):
    return [text for _, text, _ in blocks]


# export.book  {format: epub | pdfLayered | pdf-layered | pdfReflow | pdf-reflow,
#               title, id?, author?, publisher?, publishedAt?, language?, toc?, cover?,
#               files: [{id, mode, name, text, pages: [{index, text, lines, blocks, image}]}],
#               output}
#              -> writes the e-book at output; {"output", "pages", "bytes"}
# Book pages are numbered through all files from 1; a table-of-contents
# node's pageNumber counts in that numbering. Pages without an image
# ("" in `image`) are set as text in the layered PDF. `id` (the book's)
# names the EPUB for readers; without it, the first file's id does.

BOOK_FORMATS = {"epub": "epub", "pdfLayered": "layered", "pdf-layered": "layered",
                "pdfReflow": "reflow", "pdf-reflow": "reflow"}
# A4 in points, and the reflowed text's margin (20 mm).
A4 = (595.0, 842.0)
REFLOW_MARGIN = 56.7


def _opt_text(params, name):
    value = params.get(name) if isinstance(params, dict) else None
    if value is None:
        return ""
    if not isinstance(value, str):
        raise bad_params("参数类型错误：%s" % name)
    return _clean_text(value).strip()


def _book_pages(files):
    """Every page of the book in reading order: (book page number, file, page)."""
    out = []
    for f in files:
        if not isinstance(f, dict) or not isinstance(f.get("pages"), list):
            raise bad_params("参数类型错误：files")
        for page in f["pages"]:
            if not isinstance(page, dict):
                raise bad_params("参数类型错误：files")
            out.append((len(out) + 1, f, page))
    return out


def _book_toc(params, page_count, offset=0):
    """The saved table of contents as [level, title, page] rows for a PDF
    outline: levels that jump are flattened, pages clamped into the book."""
    toc = params.get("toc") if isinstance(params, dict) else None
    if toc is None:
        return []
    if not isinstance(toc, list):
        raise bad_params("参数类型错误：toc")
    rows = []
    last = 0
    for node in toc:
        if not isinstance(node, dict):
            raise bad_params("参数类型错误：toc")
        title = node.get("title")
        level = node.get("level")
        number = node.get("pageNumber")
        if not isinstance(title, str) or not _clean_text(title).strip() or isinstance(level, bool) \
                or not isinstance(level, int) or isinstance(number, bool) or not isinstance(number, int):
            raise bad_params("参数类型错误：toc")
        level = max(1, min(level, last + 1))
        last = level
        rows.append([level, _clean_text(title).strip(), max(1, min(number, max(page_count, 1))) + offset])
    return rows


def _book_metadata(params, title):
    meta = {"title": title, "producer": "Kelsa OCR %s" % VERSION, "creator": "Kelsa OCR"}
    author = _opt_text(params, "author")
    if author:
        meta["author"] = author
    publisher = _opt_text(params, "publisher")
    published = _opt_text(params, "publishedAt")
    subject = " ".join(v for v in (publisher, published) if v)
    if subject:
        meta["subject"] = subject
    return meta


def _cover(params):
    """The cover as (path, "jpeg" | "png"), its kind read from its content
    (whatever its name says); None without one, or for a file that is
    neither, which is left out."""
    cover = params.get("cover") if isinstance(params, dict) else None
    if cover is None or cover == "":
        return None
    if not isinstance(cover, str):
        raise bad_params("参数类型错误：cover")
    if not os.path.isfile(cover):
        return None
    try:
        with Image.open(cover) as img:
            kind = (img.format or "").lower()
            img.verify()
    except Exception as e:
        log("cover left out: %s" % _short(e))
        return None
    if kind not in ("jpeg", "png"):
        log("cover left out: a %s image" % (kind or "unknown"))
        return None
    return cover, kind


def _html(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def _xml_text(text):
    """Text for XML, without the characters XML cannot carry."""
    return _html(_clean_text(text))


def _group_by_file(pages):
    entries = []
    for number, f, page in pages:
        if not entries or entries[-1][0] is not f:
            entries.append((f, []))
        entries[-1][1].append((number, page))
    return entries


def _cover_page(doc, cover, size=None):
    """Puts the cover first: a page of the image's own size, or of `size`
    with the image fitted in it."""
    path, _ = cover
    with Image.open(path) as img:
        width, height = img.size
        sx, sy = _image_scale(img)
    page = doc.new_page(0, *(size or (width * sx, height * sy)))
    page.insert_image(page.rect, filename=path)


def _reflow_pdf(title, meta, pages, params, cover, output):
    blocks = _reading_blocks(title, meta, pages)
    fonts = _ExportFonts(_block_texts(blocks))
    doc, starts = _typeset(blocks, fonts)
    try:
        offset = 0
        if cover:
            _cover_page(doc, cover, A4)
            offset = 1
        rows = _book_toc(params, len(pages))
        for row in rows:
            row[2] = starts.get("p%d" % row[2], 1) + offset
        doc.set_metadata(meta)
        if rows:
            doc.set_toc(rows)
        return doc.page_count, _save_pdf(doc, output)
    finally:
        doc.close()


def _layered_pdf(meta, pages, params, cover, output):
    texts = []
    for _, _, p in pages:
        texts.append(p.get("text") if isinstance(p.get("text"), str) else "")
        texts.extend(box["text"] for box in _line_boxes(p.get("lines")))
    fonts = _ExportFonts(texts)
    doc = fitz.open()
    shared = {}
    try:
        if cover:
            _cover_page(doc, cover)
        # Where each book page starts: a page set as text may take several.
        starts = {}
        for number, _, p in pages:
            starts[number] = doc.page_count + 1
            text = p.get("text") if isinstance(p.get("text"), str) else ""
            image = p.get("image") if isinstance(p.get("image"), str) else ""
            if image and os.path.isfile(image):
                _image_page(doc, fonts, shared, image, text, _line_boxes(p.get("lines")))
            else:
                _text_page(doc, fonts, p)
        doc.set_metadata(meta)
        rows = _book_toc(params, len(pages))
        for row in rows:
            row[2] = starts.get(row[2], 1)
        if rows:
            doc.set_toc(rows)
        return doc.page_count, _save_pdf(doc, output)
    finally:
        doc.close()


def _line_boxes(lines):
    """The boxes of a page's stored lines, as the program sends them to export.pdf."""
    boxes = []
    for line in _page_lines(lines):
        bbox = line.get("bbox")
        text = line.get("text") if isinstance(line.get("text"), str) else ""
        if bbox is None or not text.strip():
            continue
        bbox = bbox if isinstance(bbox, dict) else {}
        boxes.append({"x": _box_number(bbox, "x"), "y": _box_number(bbox, "y"),
                      "w": _box_number(bbox, "w"), "h": _box_number(bbox, "h"), "text": text})
    return boxes


def _text_page(doc, fonts, page):
    """A page that has no image: its paragraphs set on A4 like the reflowed book."""
    blocks = [(kind, text, []) for kind, text in _page_paragraphs(page)]
    part, _ = _typeset(blocks, fonts)
    with part:
        doc.insert_pdf(part)


def _book_identifier(params, files):
    """The EPUB's identifier: the same for every export of one book (or of one
    job's e-book), so that readers take a new export for a new edition of it."""
    import uuid
    source = params.get("id") if isinstance(params.get("id"), str) and params.get("id") else None
    if source is None:
        source = next((f["id"] for f in files if isinstance(f.get("id"), str) and f["id"]), None)
    return "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "kelsa-ocr:%s" % (source or params.get("title")))


def _toc_tree(rows):
    """[level, title, target] rows (levels never jump) as nested [title, target, children]."""
    root = []
    stack = [(0, root)]
    for level, title, target in rows:
        while stack[-1][0] >= level:
            stack.pop()
        node = [title, target, []]
        stack[-1][1].append(node)
        stack.append((level, node[2]))
    return root


def _nav_list(nodes):
    items = ("<li><a href=\"%s\">%s</a>%s</li>\n" % (_xml_text(target), _xml_text(title),
                                                      _nav_list(children) if children else "")
             for title, target, children in nodes)
    return "<ol>\n%s</ol>\n" % "".join(items)


def _ncx_points(nodes, order, ids):
    """NCX navigation points. Entries at one target share its place in the
    reading order: `order` maps each target to it as they come; `ids` counts
    the points."""
    out = []
    for title, target, children in nodes:
        ids.append(target)
        play = order.setdefault(target, len(order) + 1)
        out.append("<navPoint id=\"nav-%d\" playOrder=\"%d\"><navLabel><text>%s</text></navLabel>"
                   "<content src=\"%s\"/>\n" % (len(ids), play, _xml_text(title), _xml_text(target)))
        out.append(_ncx_points(children, order, ids) + "</navPoint>\n")
    return "".join(out)


def _tree_depth(nodes):
    return 1 + max((_tree_depth(children) for _, _, children in nodes), default=0) if nodes else 0


def _epub(title, meta, params, pages, cover, output, font_path):
    import zipfile
    language = _opt_text(params, "language") or "bo"
    entries = _group_by_file(pages)
    toc_rows = _book_toc(params, len(pages))
    chapter_of = {}
    chapters = []
    for i, (f, file_pages) in enumerate(entries, 1):
        name = "chapter-%03d.xhtml" % i
        file_name = f.get("name") if isinstance(f.get("name"), str) else ""
        body = ["<h2>%s</h2>\n" % _xml_text(file_name)]
        for number, page in file_pages:
            chapter_of[number] = name
            paragraphs = "".join("<%s>%s</%s>\n" % (tag, _xml_text(text), tag) for tag, text in
                                 (("h3" if kind == "heading" else "p", text) for kind, text in _page_paragraphs(page)))
            body.append("<div id=\"p%d\" class=\"page\">\n%s</div>\n" % (number, paragraphs))
        chapters.append((name, file_name or name, "".join(body)))

    def xhtml(head_title, body):
        return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                "xml:lang=\"%s\" lang=\"%s\">\n<head><meta charset=\"UTF-8\"/><title>%s</title>"
                "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>\n<body>\n%s</body>\n</html>\n"
                % (_xml_text(language), _xml_text(language), _xml_text(head_title), body))

    # Entries point at their page's anchor; one whose page the book does not
    # have (a book without pages) at the title page.
    if toc_rows:
        contents = _toc_tree([[level, t, "%s#p%d" % (chapter_of[page], page) if page in chapter_of else "title.xhtml"]
                              for level, t, page in toc_rows])
    else:
        contents = [[t, n, []] for n, t, _ in chapters] or [[title, "title.xhtml", []]]
    nav = xhtml(title, "<nav epub:type=\"toc\" id=\"toc\"><h1>%s</h1>\n%s</nav>\n" % (_xml_text(title),
                                                                                  _nav_list(contents)))
    title_page = "<h1>%s</h1>\n" % _xml_text(title)
    for key in ("author", "subject"):
        if meta.get(key):
            title_page += "<p class=\"meta\">%s</p>\n" % _xml_text(meta[key])

    book_id = _book_identifier(params, params["files"])
    ncx = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"%s\">\n"
           "<head>\n<meta name=\"dtb:uid\" content=\"%s\"/>\n<meta name=\"dtb:depth\" content=\"%d\"/>\n"
           "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
           "</head>\n<docTitle><text>%s</text></docTitle>\n<navMap>\n%s</navMap>\n</ncx>\n"
           % (_xml_text(language), book_id, _tree_depth(contents), _xml_text(title), _ncx_points(contents, {}, [])))
    font_name = os.path.basename(font_path)
    manifest = ["<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>",
                "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>",
                "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>",
                "<item id=\"font\" href=\"%s\" media-type=\"font/ttf\"/>" % font_name,
                "<item id=\"title\" href=\"title.xhtml\" media-type=\"application/xhtml+xml\"/>"]
    spine = ["<itemref idref=\"title\"/>"]
    cover_name = None
    if cover:
        cover_name = "cover.png" if cover[1] == "png" else "cover.jpg"
        manifest.append("<item id=\"cover-image\" href=\"%s\" media-type=\"image/%s\" properties=\"cover-image\"/>"
                        % (cover_name, cover[1]))
        title_page = "<div class=\"cover\"><img src=\"%s\" alt=\"\"/></div>\n" % cover_name + title_page
    for i, (name, _, _) in enumerate(chapters, 1):
        manifest.append("<item id=\"c%d\" href=\"%s\" media-type=\"application/xhtml+xml\"/>" % (i, name))
        spine.append("<itemref idref=\"c%d\"/>" % i)
    modified = __import__("time").strftime("%Y-%m-%dT%H:%M:%SZ", __import__("time").gmtime())
    opf_meta = ["<dc:identifier id=\"book-id\">%s</dc:identifier>" % book_id,
                "<dc:title>%s</dc:title>" % _xml_text(title),
                "<dc:language>%s</dc:language>" % _xml_text(language),
                "<meta property=\"dcterms:modified\">%s</meta>" % modified]
    if meta.get("author"):
        opf_meta.append("<dc:creator>%s</dc:creator>" % _xml_text(meta["author"]))
    publisher = _opt_text(params, "publisher")
    if publisher:
        opf_meta.append("<dc:publisher>%s</dc:publisher>" % _xml_text(publisher))
    published = _opt_text(params, "publishedAt")
    if published:
        opf_meta.append("<dc:description>%s</dc:description>" % _xml_text(published))
    if cover_name:
        opf_meta.append("<meta name=\"cover\" content=\"cover-image\"/>")
    opf = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"book-id\">\n"
           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n%s\n</metadata>\n"
           "<manifest>\n%s\n</manifest>\n<spine toc=\"ncx\">\n%s\n</spine>\n</package>\n"
           % ("\n".join(opf_meta), "\n".join(manifest), "\n".join(spine)))
    css = ("@font-face { font-family: \"Noto Serif Tibetan\"; src: url(%s); }\n"
           "body { font-family: \"Noto Serif Tibetan\", serif; line-height: 1.9; }\n"
           "h1, p.meta { text-align: center; }\n.cover img { max-width: 100%%; }\n"
           "nav ol ol { margin-left: 1em; }\n" % font_name)
    container = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
                 "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
                 "media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>\n")

    folder = os.path.dirname(os.path.abspath(output))
    tmp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(output), os.getpid()))
    try:
        with zipfile.ZipFile(tmp, "w") as z:
            # The mimetype comes first and uncompressed, as readers identify the file by it.
            z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
            z.writestr("META-INF/container.xml", container, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/content.opf", opf, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/nav.xhtml", nav, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/toc.ncx", ncx, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/style.css", css, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("OEBPS/title.xhtml", xhtml(title, title_page), compress_type=zipfile.ZIP_DEFLATED)
            for name, head, body in chapters:
                z.writestr("OEBPS/" + name, xhtml(head, body), compress_type=zipfile.ZIP_DEFLATED)
            z.write(font_path, "OEBPS/" + font_name, compress_type=zipfile.ZIP_DEFLATED)
            if cover_name:
                z.write(cover[0], "OEBPS/" + cover_name, compress_type=zipfile.ZIP_STORED)
        os.replace(tmp, output)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise bad_input("无法写入电子书：%s" % _short(e))
    return len(chapters), os.path.getsize(output)


def m_export_book(params):
    fmt = _param(params, "format", str)
    kind = BOOK_FORMATS.get(fmt)
    if kind is None:
        raise bad_params("不支持的电子书格式：%s" % fmt)
    title = _clean_text(_param(params, "title", str)).strip() or "未命名"
    files = _export_list(params, "files", dict)
    output = _export_output(params)
    pages = _book_pages(files)
    meta = _book_metadata(params, title)
    cover = _cover(params)
    if kind == "epub":
        count, size = _epub(title, meta, params, pages, cover, output, tibetan_font_file())
    elif kind == "layered":
        if not pages:
            raise bad_input("书中没有页面")
        count, size = _layered_pdf(meta, pages, params, cover, output)
    else:
        count, size = _reflow_pdf(title, meta, pages, params, cover, output)
    return {"output": output, "pages": count, "bytes": size}


METHODS = {
    "ping": m_ping,
    "rasterize.info": m_rasterize_info,
    "rasterize": m_rasterize,
    "ocr.status": m_ocr_status,
    "layout.auto": m_layout_auto,
    "ocr.page": m_ocr_page,
    "ocr.document": m_ocr_document,
    "export.text": m_export_text,
    "export.pdf": m_export_pdf,
    "export.book": m_export_book,
}


# ---------------------------------------------------------------------------
# Protocol

def _sanitize(value):
    """JSON has no NaN or infinity: Tesseract's confidences can be either."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): _sanitize(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_sanitize(v) for v in value]
    return value


def _encode(reply):
    return json.dumps(_sanitize(reply), ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def error_reply(rid, code, message):
    return {"id": rid, "ok": False, "error": {"code": code, "message": _redact(message)}}


def handle(line):
    """One request line in, one reply object out."""
    try:
        request = json.loads(line)
    except ValueError as e:
        return error_reply(None, "BAD_REQUEST", "无法解析的请求：%s" % _short(e))
    if not isinstance(request, dict):
        return error_reply(None, "BAD_REQUEST", "请求必须是一个对象")
    rid = request.get("id")
    method = request.get("method")
    if not isinstance(method, str):
        return error_reply(rid, "BAD_REQUEST", "请求缺少方法名")
    fn = METHODS.get(method)
    if fn is None:
        return error_reply(rid, "UNKNOWN_METHOD", "未知的引擎方法：%s" % method)
    try:
        result = fn(request.get("params"))
        return {"id": rid, "ok": True, "result": result}
    except EngineError as e:
        return error_reply(rid, e.code, e.message)
    except MemoryError:
        return error_reply(rid, "INTERNAL", "引擎内存不足")
    except Exception as e:
        log("%s failed:\n%s" % (method, traceback.format_exc()))
        return error_reply(rid, "INTERNAL", "引擎内部错误：%s" % _short(e))


def write_reply(reply):
    try:
        text = _encode(reply)
    except (TypeError, ValueError) as e:
        text = _encode(error_reply(reply.get("id"), "INTERNAL", "引擎内部错误：%s" % _short(e)))
    _PROTOCOL.write(text + "\n")
    _PROTOCOL.flush()


def serve(stream):
    for raw in stream:
        line = raw.decode("utf-8", errors="replace")
        if not line.strip():
            continue
        write_reply(handle(line))


def main(argv):
    # "--unbuffered" is what the bridge passes; every write here flushes anyway.
    try:
        serve(sys.stdin.buffer)
    except (BrokenPipeError, KeyboardInterrupt):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
