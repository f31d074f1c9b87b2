"""Input files: PDF or image told by content, opened, and a page image decoded
upright, in RGB and within the pixel cap."""

import ctypes
import math
import os
import struct
import threading

from PIL import Image, UnidentifiedImageError

from . import diagnostics
from .errors import STORAGE, TRANSIENT, EngineError, bad_input, damaged_input, out_of_memory, short
from .params import DEFAULT_MAX_PAGE_PIXELS
from .pdflib import fitz

# What the user is told of a file that is damaged or cut short. The
# decoder's own words (English, and about bytes) go to the log only.
DAMAGED = "文件已损坏或不完整"
DAMAGED_IMAGE = "图像文件已损坏或不完整"

# The most pixels an image's header may name, whatever its format: no format
# is decoded at a fraction of its size often enough to be let past it (JPEG's
# draft can reduce only so far, and a JPEG's header can claim any size), and
# a frame this large, decoded whole, still fits the worker's memory.
MAX_DECODE_PIXELS = DEFAULT_MAX_PAGE_PIXELS
# The page as recognition works on it: the analysis reads no more, and a page
# decoded larger only cost the memory of its copies.
WORKING_PIXELS = 16_000_000
TOO_LARGE = "图像过大（%d × %d 像素），无法处理"

# Pillow's own guard warns below it and refuses above it with words of its
# own; refuse_oversized() is the guard that counts, on every road that opens
# an image of the user.
Image.MAX_IMAGE_PIXELS = None

# The EXIF orientation tag: how the stored image is turned from the page.
UPRIGHT = 1
QUARTER_TURNS = (5, 6, 7, 8)
_TURNS = {2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180, 4: Image.Transpose.FLIP_TOP_BOTTOM,
          5: Image.Transpose.TRANSPOSE, 6: Image.Transpose.ROTATE_270, 7: Image.Transpose.TRANSVERSE,
          8: Image.Transpose.ROTATE_90}
# How metadata Pillow cannot parse fails: it is the file's damage, and the
# image itself may be sound.
_DAMAGED_METADATA = (OSError, SyntaxError, ValueError, EOFError, struct.error)

# One image decoded whole at a time: the whole reading's layout decodes the
# page beside the analysis, and two frames at the largest size would not fit.
_ONE_DECODE = threading.Lock()


def _missing(path):
    # A file the program handed over and no longer finds where it kept it.
    return bad_input("文件不存在：%s" % path, STORAGE)


def _unreadable(path, e):
    # The system could not read the file now (an input/output error): the
    # file may well be sound, and a second try read it.
    return bad_input("无法读取文件：%s (%s)" % (path, e.strerror or e), TRANSIENT)


def _read_head(path):
    try:
        with open(path, "rb") as f:
            return f.read(1024)
    except FileNotFoundError:
        raise _missing(path)
    except IsADirectoryError:
        raise bad_input("不是文件：%s" % path)
    except OSError as e:
        raise _unreadable(path, e)


def _read_through(path):
    """Reads the whole file, for nothing but to learn whether the system can."""
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


def is_pdf(path):
    """PDF or image is decided by content: stored originals carry no extension."""
    # Readers accept a PDF header a little way into the file; so do we.
    return b"%PDF-" in _read_head(path)


def open_pdf(path):
    try:
        doc = fitz.open(path, filetype="pdf")
    except MemoryError:
        raise out_of_memory()
    except Exception as e:
        diagnostics.log("cannot open PDF: %s" % short(e))
        raise _pdf_open_failure(path)
    if doc.needs_pass:
        doc.close()
        raise bad_input("PDF 已加密，无法读取")
    if doc.page_count < 1:
        doc.close()
        raise damaged_input("PDF 没有页面或已损坏")
    return doc


def _pdf_open_failure(path):
    """Why PyMuPDF could not open a PDF, whose words do not say: the file is
    damaged when the system reads all of it, else the read is what failed."""
    try:
        _read_through(path)
    except FileNotFoundError:
        return _missing(path)
    except OSError as e:
        return _unreadable(path, e)
    return damaged_input("无法打开 PDF：" + DAMAGED)


def open_image(path):
    """An image opened by its header, refused when the header names more
    pixels than any image may be decoded with: nothing of it is decoded yet,
    and nothing read later (its orientation tag, in a PNG found only by
    decoding) may decode it first."""
    try:
        img = Image.open(path)
        img.size  # noqa: B018 - header parsed
    except FileNotFoundError:
        raise _missing(path)
    except MemoryError:
        raise out_of_memory()
    except UnidentifiedImageError:
        raise bad_input("不支持的文件格式：既不是 PDF 也不是可读的图像")
    except OSError as e:
        if e.errno:
            raise _unreadable(path, e)
        raise bad_input("不支持的文件格式：既不是 PDF 也不是可读的图像")
    except Exception as e:
        diagnostics.log("cannot open image: %s" % short(e))
        raise bad_input("不支持的文件格式：既不是 PDF 也不是可读的图像")
    try:
        refuse_oversized(img.size)
    except EngineError:
        img.close()
        raise
    return img


def refuse_oversized(size):
    """Refuses an image whose header names more pixels than any image may be
    decoded with, before it can take the machine's memory: a few hundred
    bytes of JPEG or PNG can claim billions of pixels."""
    if size[0] * size[1] > MAX_DECODE_PIXELS:
        raise bad_input(TOO_LARGE % size)


def image_frames(img):
    # Multi-page TIFFs are documents; animated formats are not.
    if (img.format or "").upper() == "TIFF":
        return max(1, getattr(img, "n_frames", 1))
    return 1


def orientation(img):
    """The image's EXIF orientation: how its pixels are turned from the page.
    UPRIGHT when it has none, names none Pillow knows, or its metadata is
    damaged. Nothing is decoded for it: a PNG's tag stored after its pixels
    is found only by decoding them all, and is not read."""
    if (img.format or "").upper() == "PNG" and "exif" not in img.info:
        return UPRIGHT
    try:
        value = img.getexif().get(0x0112, UPRIGHT)
    except _DAMAGED_METADATA as e:
        diagnostics.log("orientation unreadable, taken as upright: %s" % short(e))
        return UPRIGHT
    return value if value in _TURNS else UPRIGHT


def upright_size(img):
    """The image's size as the page stands, its orientation applied."""
    w, h = img.size
    return (h, w) if orientation(img) in QUARTER_TURNS else (w, h)


def fitted_size(size, cap):
    """A size scaled down, its proportions kept, to at most `cap` pixels."""
    w, h = size
    if w * h <= cap:
        return (w, h)
    scale = math.sqrt(cap / float(w * h))
    return (max(1, int(w * scale)), max(1, int(h * scale)))


# A reduction by whole factors, box-averaged, before the last resampling:
# far less work and memory on a large image, and as sharp.
_REDUCING_GAP = 3.0


def fit_pixels(img, cap):
    return resized(img, fitted_size(img.size, cap))


def resized(img, size):
    """The image at `size`, resampled; the image itself when it has that size."""
    if size == img.size:
        return img
    if img.mode in ("1", "P") or img.mode.startswith("I;16"):
        # Modes resampled only by taking the nearest pixel, or not at all.
        img = img.convert("RGBA" if img.mode == "P" else "L" if img.mode == "1" else "I")
    return img.resize(size, Image.LANCZOS, reducing_gap=_REDUCING_GAP)


def _flatten_rgb(img):
    """A decoded frame in RGB: transparency on white, 16 bits scaled to 8."""
    if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
        rgba = img if img.mode == "RGBA" else img.convert("RGBA")
        base = Image.new("RGB", rgba.size, "white")
        base.paste(rgba, mask=rgba)
        return base
    if img.mode.startswith("I") or img.mode == "F":
        # 16-bit scans: scale to 8 bits instead of clipping to white.
        extrema = img.getextrema()
        hi = max(1, extrema[1])
        img = img.point(lambda v: v * 255.0 / hi).convert("L")
    return img if img.mode == "RGB" else img.convert("RGB")


class _LastWorkingPage:
    """The working page last made, shared: the analysis and the whole
    reading's layout, made beside it, both ask for it, and decoding a large
    page twice would cost its memory twice."""

    def __init__(self):
        self._lock = threading.Lock()
        self._key = None
        self._page = None

    def get(self, path, cap):
        with self._lock:
            key = _file_key(path, cap)
            if key is None or key != self._key:
                self._page = None  # let the last page go before the next is decoded
                self._page = _decoded_working_page(path, cap)
                self._key = key
            return self._page


def _file_key(path, cap):
    """What names one file as it is now: None when it cannot be read."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (os.path.abspath(path), st.st_mtime_ns, st.st_size, st.st_ino, cap)


def _decoded_working_page(path, cap):
    # Not closed here: a frame that needed no change is the opened image
    # itself, and closing it would take its pixels.
    img = open_image(path)
    try:
        size = fitted_size(upright_size(img), min(cap, MAX_DECODE_PIXELS))
        frame = load_frame(img, min(cap, WORKING_PIXELS))
    except BaseException:
        img.close()
        raise
    if frame is not img:
        img.close()
        hand_back_freed_memory()
    return frame, size


def hand_back_freed_memory():
    """The memory of a page decoded large, handed back to the system once
    it is freed: the worker keeps freed memory for reuse (main.py),
    but what one thread freed the analysis's and the readers' threads,
    which allocate elsewhere, would not reuse, and it would stay held beside
    theirs."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass  # another C library: its own ways


_WORKING_PAGES = _LastWorkingPage()


def working_page(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    """The page that recognition works on, and the size of the page it
    stands for: the image upright within the pixel cap, whose pixels every
    box is given in. The image is that page at most WORKING_PIXELS large,
    decoded no larger than it needs where the format allows. Callers share
    it and must not change it."""
    return _WORKING_PAGES.get(path, cap)


def ensure_dir(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise bad_input("无法创建目录：%s (%s)" % (path, e.strerror or e), STORAGE)
    if not os.path.isdir(path):
        raise bad_input("不是目录：%s" % path, STORAGE)


def load_frame(img, cap):
    """The current frame of an opened image, decoded, upright, RGB and
    within the pixel cap. A JPEG is decoded at the smallest fraction of its
    size that still holds the cap; a frame decoded larger is scaled down
    before anything else copies it."""
    # A frame of a multi-page file has a size of its own.
    refuse_oversized(img.size)
    turn = orientation(img)
    size = fitted_size(img.size, min(cap, MAX_DECODE_PIXELS))
    with _ONE_DECODE:
        try:
            if (img.format or "").upper() == "JPEG" and size != img.size:
                img.draft("RGB", size)
            img.load()
            frame = _flatten_rgb(resized(img, size))
        except MemoryError:
            raise out_of_memory()
        except OSError as e:
            # The system's own failure carries its number; the decoder's words
            # on a broken stream carry none.
            if e.errno:
                raise _unreadable(getattr(img, "filename", "") or "", e)
            diagnostics.log("cannot decode image: %s" % short(e))
            raise damaged_input(DAMAGED_IMAGE)
        except Exception as e:
            # Whatever the decoder makes of bytes it cannot read.
            diagnostics.log("cannot decode image: %s" % short(e))
            raise damaged_input(DAMAGED_IMAGE)
    return frame.transpose(_TURNS[turn]) if turn != UPRIGHT else frame


def image_dimensions(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    """The size of the page an image stands for (as working_page() gives it),
    read from its header alone."""
    with open_image(path) as img:
        w, h = fitted_size(upright_size(img), min(cap, MAX_DECODE_PIXELS))
    return {"width": w, "height": h}
