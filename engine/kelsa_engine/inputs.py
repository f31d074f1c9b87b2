"""Input files: PDF or image told by content, opened, and a page image decoded
upright, in RGB and within the pixel cap."""

import math
import os

from PIL import Image, ImageOps, UnidentifiedImageError

from . import diagnostics
from .errors import STORAGE, TRANSIENT, EngineError, bad_input, damaged_input, out_of_memory, short
from .params import DEFAULT_MAX_PAGE_PIXELS
from .pdflib import fitz

# What the user is told of a file that is damaged or cut short. The
# decoder's own words (English, and about bytes) go to the log only.
DAMAGED = "文件已损坏或不完整"
DAMAGED_IMAGE = "图像文件已损坏或不完整"

# Largest image decoded whole (an RGB copy of it takes three bytes a pixel).
MAX_DECODE_PIXELS = 250_000_000

# Pillow's own guard is one figure for every format, and would refuse large
# JPEGs that decode at an eighth of their side. The guard that counts is
# refuse_oversized(), which every image of the user passes when it is opened.
Image.MAX_IMAGE_PIXELS = None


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


def open_image(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    """An image opened by its header, refused when the header names more
    pixels than the image may be decoded with: nothing of it is decoded yet,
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
        refuse_oversized(img, cap)
    except EngineError:
        img.close()
        raise
    return img


def refuse_oversized(img, cap):
    """Refuses a frame whose header names more pixels than it may be decoded
    with. Only JPEG can be decoded at a fraction of its size (down to an
    eighth per side); anything else is decoded whole, so a header claiming an
    absurd size (a few hundred kilobytes of PNG can claim billions of pixels)
    is refused before it can take the machine's memory."""
    is_jpeg = (img.format or "").upper() == "JPEG"
    limit = max(cap, MAX_DECODE_PIXELS) * (64 if is_jpeg else 1)
    if img.size[0] * img.size[1] > limit:
        raise bad_input("图像过大（%d × %d 像素），无法处理" % img.size)


def image_frames(img):
    # Multi-page TIFFs are documents; animated formats are not.
    if (img.format or "").upper() == "TIFF":
        return max(1, getattr(img, "n_frames", 1))
    return 1


def _flatten_rgb(img):
    """An RGB copy of a decoded frame: orientation applied, transparency on white."""
    if has_orientation(img):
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


def fit_pixels(img, cap):
    w, h = img.size
    if w * h <= cap:
        return img
    scale = math.sqrt(cap / float(w * h))
    size = (max(1, int(w * scale)), max(1, int(h * scale)))
    return img.resize(size, Image.LANCZOS)


def load_page_image(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    """A page image (RGB) from a file, scaled down to the pixel cap."""
    return load_frame(open_image(path, cap), cap)


def ensure_dir(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise bad_input("无法创建目录：%s (%s)" % (path, e.strerror or e), STORAGE)
    if not os.path.isdir(path):
        raise bad_input("不是目录：%s" % path, STORAGE)


def load_frame(img, cap):
    """The current frame of an opened image, decoded, upright, RGB and within the pixel cap."""
    # A frame of a multi-page file has a size of its own.
    refuse_oversized(img, cap)
    pixels = img.size[0] * img.size[1]
    is_jpeg = (img.format or "").upper() == "JPEG"
    if is_jpeg and pixels > cap:
        scale = math.sqrt(cap / float(pixels))
        img.draft("RGB", (int(img.size[0] * scale) + 1, int(img.size[1] * scale) + 1))
    try:
        img.load()
        frame = _flatten_rgb(img)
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
        diagnostics.log("cannot decode image: %s" % short(e))
        raise damaged_input(DAMAGED_IMAGE)
    return fit_pixels(frame, cap)


def image_dimensions(path, cap=DEFAULT_MAX_PAGE_PIXELS):
    img = open_image(path, cap)
    w, h = ImageOps.exif_transpose(img).size if has_orientation(img) else img.size
    return {"width": w, "height": h}


def has_orientation(img):
    try:
        return img.getexif().get(0x0112, 1) != 1
    except Exception:
        return False
